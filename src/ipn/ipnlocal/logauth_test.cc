// The log-upload tokens of the maps and the flow logger's node source: the
// cache, the stripping of the capability, what the uploader is told as maps
// come and go, that no watcher, status or cache file ever holds a token,
// and the source's answers from the current node view.

#include "ipn/ipnlocal/logauth.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ipn/ipnlocal/node_backend.h"
#include "platform/fmt/fmt.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/ipnlocal/watcher.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::ipnlocal {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

const veldcfg::NodeCapability kCap(kNodeAttrLogUploadAuth);
const std::string kAuditCap = "veldrosin.net/data-plane-audit-logs";
const std::string kNodeLogID(64, 'a');
// Upper case on purpose: the flow source answers with the parsed ID's own text, so 64 times B must
// come back as 64 times b. An answer that merely echoed the map's string would fail the flow log
// test.
const std::string kDomainLogID(64, 'B');

// An uploader that keeps what it was told.
class FakeUploader final : public LogUploadAuthTarget {
 public:
  // Appends even when the ID equals the last one, so a test sees how often and in which order the
  // uploader was told, not just the final value.
  void SetAuthID(std::string id) override {
    platform::MutexLock lock(mu_);
    ids_.push_back(std::move(id));
  }
  // Keeps only the latest registration, and stores the provider without calling it. SetAuthID
  // leaves both fields alone, so a provider stays in place after the auth ID is cleared.
  void RegisterAuthToken(std::string id, std::function<std::string()> token) override {
    platform::MutexLock lock(mu_);
    registered_ = std::move(id);
    token_ = std::move(token);
  }
  std::vector<std::string> IDs() {
    platform::MutexLock lock(mu_);
    return ids_;
  }
  // The token an upload would carry now: the provider's answer.
  std::string Token() {
    platform::MutexLock lock(mu_);
    // The provider runs with mu_ held, so it must not call back into this uploader. Before any
    // registration the answer is the empty string.
    return token_ ? token_() : "";
  }
  std::string Registered() {
    platform::MutexLock lock(mu_);
    return registered_;
  }

 private:
  platform::Mutex mu_;
  std::vector<std::string> ids_ GUARDED_BY(mu_);
  std::string registered_ GUARDED_BY(mu_);
  std::function<std::string()> token_ GUARDED_BY(mu_);
};

// The raw JSON values of a capability.
json::List<veldcfg::RawMessage> Raw(std::initializer_list<const char*> values) {
  // Raw({}) gives a capability that is present without values, which is enough for code that only
  // asks whether the map contains it.
  json::List<veldcfg::RawMessage> out = json::List<veldcfg::RawMessage>::Empty();
  for (const char* v : values) out.push_back(veldcfg::RawMessage(v));
  return out;
}

// A self node of ID id with the given capability values and names.
veldcfg::Node Self(int64_t id, std::optional<json::List<veldcfg::RawMessage>> tokens, bool named = false) {
  veldcfg::Node self;
  self.ID = veldcfg::NodeID(id);
  self.StableID = veldcfg::StableNodeID(platform::Sprintf("nSelf%d", id));
  self.Key = key::NewNode().Public();
  self.MachineAuthorized = true;
  self.User = veldcfg::UserID(7);
  self.Addresses.push_back(MustParsePrefix("100.64.0.1/32"));
  // A capability that has to survive: it shows that stripping takes out kCap and not the whole
  // map.
  self.CapMap["other"] = Raw({});
  if (tokens) self.CapMap[kCap] = *tokens;
  if (named) self.Capabilities = {kCap, "other"};
  return self;
}

TEST(LogAuthCacheTest, StoresNonEmptyTokensAndNeverForgets) {
  logAuthCache c;
  c.storeToken("nodeid:1", "t1");
  // Neither an empty ID nor an empty token makes an entry, so both lookups below give the empty
  // string, the same answer as for an ID never stored.
  c.storeToken("", "t0");
  c.storeToken("nodeid:2", "");
  EXPECT_EQ(c.loadToken("nodeid:1"), "t1");
  EXPECT_EQ(c.loadToken(""), "");
  EXPECT_EQ(c.loadToken("nodeid:2"), "");
  c.storeToken("nodeid:1", "t2");
  EXPECT_EQ(c.loadToken("nodeid:1"), "t2");
  c.storeToken("nodeid:1", "");
  EXPECT_EQ(c.loadToken("nodeid:1"), "t2") << "an empty token replaces nothing";
  EXPECT_EQ(logAuthID(veldcfg::NodeID(42)), "nodeid:42");
}

TEST(StripLogUploadAuthTest, TheCapabilityLeavesTheMapButNotTheSharedRecords) {
  struct Case {
    const char* name;
    bool self, in_capmap, in_names, in_allcaps;
  };
  // The columns are independent places the capability can sit in: the self node's map, its list of
  // names, and the network map's own set. No row has it in the names alone, which the check on
  // replacement below relies on.
  const Case cases[] = {
      {"no self node", false, false, false, true},
      {"nowhere", true, false, false, false},
      {"in the capability map", true, true, false, false},
      {"in the names too", true, true, true, false},
      {"only in the map's set", true, false, false, true},
      {"everywhere", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netmap::NetworkMap nm;
    if (c.self) {
      nm.SelfNode = json::NewView(Self(1, c.in_capmap ? std::optional(Raw({"\"tok\""})) : std::nullopt, c.in_names));
    }
    nm.AllCaps.Add("other");
    if (c.in_allcaps) nm.AllCaps.Add(kCap);
    // Keeps the old self record alive and reachable after nm has been given another one. Other
    // holders of a map share such records, so an edit in place would show up here.
    const veldcfg::NodeView before = nm.SelfNode;
    // A second map value taken before the stripping; removing kCap from nm's set must not reach
    // the set this one sees.
    const netmap::NetworkMap copy = nm;
    stripLogUploadAuth(nm);
    if (!c.self) {
      EXPECT_TRUE(nm.AllCaps.Contains(kCap)) << "a map without self node is left alone";
      continue;
    }
    const veldcfg::Node* self = nm.SelfNode.get();
    ASSERT_TRUE(self);
    EXPECT_FALSE(self->CapMap.contains(kCap));
    EXPECT_TRUE(self->CapMap.contains("other"));
    EXPECT_EQ(std::count(self->Capabilities.begin(), self->Capabilities.end(), kCap), 0);
    // A named self node starts with two names, kCap and "other", and must end with one; an unnamed
    // one starts and ends with none.
    EXPECT_EQ(self->Capabilities.empty(), !c.in_names);
    EXPECT_FALSE(nm.AllCaps.Contains(kCap));
    EXPECT_TRUE(nm.AllCaps.Contains("other"));
    // In the row "only in the map's set" the self node never had the capability, yet its record is
    // still expected to be replaced. In the row "nowhere" the very same pointer must remain.
    const bool changed = c.in_capmap || c.in_allcaps;
    EXPECT_EQ(nm.SelfNode.get() != before.get(), changed) << "the self node is replaced only when it must be";
    // The records held before are as they were.
    EXPECT_EQ(before.get()->CapMap.contains(kCap), c.in_capmap);
    EXPECT_EQ(std::count(before.get()->Capabilities.begin(), before.get()->Capabilities.end(), kCap),
              c.in_names ? 1 : 0);
    EXPECT_EQ(copy.AllCaps.Contains(kCap), c.in_allcaps);
  }
}

// Runs a whole backend on a temporary state directory, with fakes for engine, connection and
// control client. Tests call StartLoggedIn first, since it creates b and sets cc, and then feed
// maps through DeliverMap.
class LogAuthBackendTest : public BackendTest {
 protected:
  void StartLoggedIn(bool with_uploader = true) {
    // The profile is written before the backend is made, and the state directory and uploader are
    // set before Start, so they are all in place when the first map arrives.
    SeedProfile(node.store, LoggedInPrefs(true));
    Make();
    b->SetVarRoot(dir.path());
    if (with_uploader) b->SetLogUploader(uploader);
    for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
      node.engine->Log().Allow(call);
    }
    for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) node.conn->Log().Allow(call);
    ASSERT_FALSE(b->Start({}));
    cc = clients->Last();
  }
  // A map of self with one peer, cached on disk, the capability also in
  // the map's set when the self node has it.
  static std::shared_ptr<netmap::NetworkMap> Map(veldcfg::Node self) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    // Read before the self node is moved into its view below; afterwards its capability map could
    // no longer be relied on.
    if (self.CapMap.contains(kCap)) nm->AllCaps.Add(kCap);
    nm->AllCaps.Add("cache-network-maps");
    nm->SelfNode = json::NewView(std::move(self));
    veldcfg::Node p;
    p.ID = veldcfg::NodeID(2);
    p.StableID = veldcfg::StableNodeID("nPeer2");
    p.Key = key::NewNode().Public();
    p.User = veldcfg::UserID(8);
    p.Addresses.push_back(MustParsePrefix("100.64.0.2/32"));
    nm->Peers.push_back(json::NewView(std::move(p)));
    nm->DERPMap = std::make_shared<veldcfg::DERPMap>();
    nm->DomainAuditLogID = kDomainLogID;
    // One profile for the owner of the self node, 7, and one for the owner of the peer, 8, so that
    // lookups by address can be told apart by login name.
    for (int64_t id : {7, 8}) {
      veldcfg::UserProfile up;
      up.ID = veldcfg::UserID(id);
      up.LoginName = platform::Sprintf("user%d@example.com", id);
      nm->UserProfiles[up.ID] = json::NewView(std::move(up));
    }
    return nm;
  }
  // Hands the map over the way a control client does, as part of a status of the client created at
  // Start. The caller keeps its own pointer and can check afterwards that its map was not changed.
  void DeliverMap(std::shared_ptr<const netmap::NetworkMap> nm) {
    controlclient::Status st;
    st.NetMap = std::move(nm);
    st.LoggedIn = true;
    st.InMapPoll = true;
    b->SetControlClientStatus(cc.get(), st);
  }
  // Every byte of every file under the state directory.
  std::string Files() const {
    // Joins all contents into one string to search in. A search that finds nothing proves
    // something only if the files hold the map at all, so a test should also look for text that
    // must be there.
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }
  std::shared_ptr<const wgengine::NetLogSource> Source() {
    auto src = node.engine->NetLogSource();
    EXPECT_TRUE(src);
    return src;
  }

  vdtest::TempDir dir{"logauth"};
  std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
  std::shared_ptr<vdtest::FakeClient> cc;
};

TEST_F(LogAuthBackendTest, TokensReachTheUploaderAndNothingElse) {
  StartLoggedIn();
  // Watching starts before the map is delivered, so the notices the map causes are among those
  // searched below.
  Watcher w(*b, ipn::NotifyPeerChanges);
  // The values decode to "secret-one", an empty string and "secret-two". The empty one in the
  // middle must not disturb the result, and the capability is in the list of names as well, so
  // each place it can hide in is covered.
  const auto nm = Map(Self(5, Raw({"\"secret-one\"", "\"\"", "\"secret-two\""}), true));
  DeliverMap(nm);

  EXPECT_EQ(uploader->IDs(), std::vector<std::string>{"nodeid:5"});
  EXPECT_EQ(uploader->Registered(), "nodeid:5");
  EXPECT_EQ(uploader->Token(), "secret-two") << "the last non-empty value wins";
  // The second way to the same token: the source takes the ID from the installed self node and
  // asks the cache when the function is called. It works although the capability is already gone
  // from that node.
  auto [id, token] = Source()->LogUploadAuth();
  EXPECT_EQ(id, "nodeid:5");
  ASSERT_TRUE(token);
  EXPECT_EQ(token(), "secret-two");

  // The map the control client holds keeps its record.
  EXPECT_TRUE(nm->SelfNode.get()->CapMap.contains(kCap));
  EXPECT_TRUE(nm->AllCaps.Contains(kCap));
  // The installed map, the watchers, the status and the disk cache do not.
  const auto installed = b->currentNode()->NetMap();
  ASSERT_TRUE(installed);
  EXPECT_FALSE(installed->SelfNode.get()->CapMap.contains(kCap));
  EXPECT_FALSE(installed->AllCaps.Contains(kCap));
  // Notices arrive on their own time. Without this wait the loop below might run over an empty
  // list and pass without having looked at the self node's notice.
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    for (const ipn::Notify& n : w.Got()) {
      if (n.SelfChange) return true;
    }
    return false;
  }));
  for (const ipn::Notify& n : w.Got()) {
    const std::string text = json::Marshal(n);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // Looks for the capability's name too, so an entry left behind without its values would also
    // be caught.
    EXPECT_EQ(text.find(kNodeAttrLogUploadAuth), std::string::npos) << text;
  }
  const std::string status = json::Marshal(b->Status());
  EXPECT_EQ(status.find("secret"), std::string::npos);
  EXPECT_EQ(status.find(kNodeAttrLogUploadAuth), std::string::npos);
  const std::string files = Files();
  EXPECT_NE(files.find("nSelf5"), std::string::npos) << "the map is cached";
  EXPECT_EQ(files.find("secret"), std::string::npos);
  EXPECT_EQ(files.find(kNodeAttrLogUploadAuth), std::string::npos);
}

TEST_F(LogAuthBackendTest, WhatTheUploaderIsToldAsMapsComeAndGo) {
  StartLoggedIn();
  struct Step {
    const char* name;
    std::shared_ptr<netmap::NetworkMap> map;  // none: the node logs out
    std::vector<std::string> ids;             // the uploader's auth IDs so far
    std::string token;                        // what an upload carries now
    bool logged;                              // the decoding error
  };
  // Only the self node is taken away; the peer, profiles and the rest of the map stay, so this is
  // a map without self and not an absent map.
  auto no_self = Map(Self(5, std::nullopt));
  no_self->SelfNode = veldcfg::NodeView();
  // The steps build on each other, and the ID lists are cumulative. The undecodable value adds no
  // ID and leaves t1 in use; the map without the capability names node 5 again; the one without
  // self node adds an empty ID; node 6 then brings its own ID and t6.
  const Step steps[] = {
      {"a token", Map(Self(5, Raw({"\"t1\""}))), {"nodeid:5"}, "t1", false},
      {"not a list of strings", Map(Self(5, Raw({"{\"a\":1}"}))), {"nodeid:5"}, "t1", true},
      {"the same node without the capability", Map(Self(5, std::nullopt)), {"nodeid:5", "nodeid:5"}, "t1", false},
      {"a map without self node", no_self, {"nodeid:5", "nodeid:5", ""}, "", false},
      {"another node's token", Map(Self(6, Raw({"\"t6\""}))), {"nodeid:5", "nodeid:5", "", "nodeid:6"}, "t6", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Each step must see only its own log lines, or the decoding error of the second step would
    // count for the third.
    log.Clear();
    DeliverMap(s.map);
    EXPECT_EQ(uploader->IDs(), s.ids);
    // After an empty auth ID the token is not compared, because the fake still holds the provider
    // registered earlier.
    if (!s.ids.back().empty()) {
      EXPECT_EQ(uploader->Token(), s.token);
    }
    EXPECT_EQ(log.Has("logauth: CapMap log-upload-auth: "), s.logged);
    EXPECT_FALSE(b->currentNode()->NetMap()->AllCaps.Contains(kCap)) << "stripped also when it does not decode";
  }
  // The cache kept node 5's token: a map of node 5 again uses it.
  DeliverMap(Map(Self(5, std::nullopt)));
  // Coming from node 6 and t6, this map carries no token itself, so t1 can only come from the
  // entry stored under nodeid:5 in the first step.
  EXPECT_EQ(uploader->Token(), "t1");
  // A dropped map clears the auth ID.
  ASSERT_FALSE(b->Logout(platform::Background(), ipnauth::Unrestricted()));
  EXPECT_EQ(uploader->IDs().back(), "");
}

// Stripping must not depend on an uploader being set, or the secret would end up in the installed
// map and on disk. The source still names the node, since its ID comes from the self node, but its
// token function finds no entry.
TEST_F(LogAuthBackendTest, WithoutAnUploaderTheTokensStillLeaveTheMap) {
  StartLoggedIn(/*with_uploader=*/false);
  DeliverMap(Map(Self(5, Raw({"\"secret\""}), true)));
  const auto installed = b->currentNode()->NetMap();
  EXPECT_FALSE(installed->SelfNode.get()->CapMap.contains(kCap));
  EXPECT_EQ(Files().find("secret"), std::string::npos);
  auto [id, token] = Source()->LogUploadAuth();
  EXPECT_EQ(id, "nodeid:5");
  ASSERT_TRUE(token);
  EXPECT_EQ(token(), "") << "nothing was stored";
}

TEST_F(LogAuthBackendTest, TheFlowLogSourcesIdentities) {
  StartLoggedIn();
  // Taken once, before any map, and used for the whole test. It must follow each map delivered
  // later, so it may not keep an answer from an earlier one.
  auto src = Source();
  EXPECT_FALSE(src->SelfNode().found) << "no map";
  EXPECT_FALSE(src->NetLogIDs().ok);
  EXPECT_EQ(src->LogUploadAuth().first, "");
  EXPECT_FALSE(src->LogUploadAuth().second);

  struct Case {
    const char* name;
    bool cap, exit_flows;
    std::string node_id, domain_id;
    bool ok;
    const char* logged;  // a verbose parse error
  };
  // A missing capability or an empty ID ends the lookup before anything is parsed, so those rows
  // log nothing. An ID that is present but malformed, 63 digits or 64 times z, is logged and fails
  // the whole answer, even though the other ID is good.
  const Case cases[] = {
      {"on", true, false, kNodeLogID, kDomainLogID, true, nullptr},
      {"with exit flows", true, true, kNodeLogID, kDomainLogID, true, nullptr},
      {"without the capability", false, true, kNodeLogID, kDomainLogID, false, nullptr},
      {"no domain ID", true, false, kNodeLogID, "", false, nullptr},
      {"no node ID", true, false, "", kDomainLogID, false, nullptr},
      {"a node ID of 63 digits", true, false, std::string(63, 'a'), kDomainLogID, false,
       "[v1] netlog: unable to parse node audit log ID: "},
      {"a domain ID not hex", true, false, kNodeLogID, std::string(64, 'z'), false,
       "[v1] netlog: unable to parse domain audit log ID: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    veldcfg::Node self = Self(5, std::nullopt);
    if (c.cap) self.CapMap[kAuditCap] = Raw({});
    if (c.exit_flows) self.CapMap["log-exit-flows"] = Raw({});
    self.DataPlaneAuditLogID = c.node_id;
    auto nm = Map(std::move(self));
    nm->DomainAuditLogID = c.domain_id;
    // DeliverMap and NetLogIDs run after this, so a parse error found below belongs to this case.
    log.Clear();
    DeliverMap(nm);
    const wgengine::NetLogSource::LogIDs ids = src->NetLogIDs();
    EXPECT_EQ(ids.ok, c.ok);
    // A failed answer is empty in every field: a good node ID is not handed out beside a bad
    // domain ID.
    EXPECT_EQ(ids.NodeID, c.ok ? std::string(64, 'a') : "");
    EXPECT_EQ(ids.DomainID, c.ok ? std::string(64, 'b') : "") << "the canonical text form";
    EXPECT_EQ(ids.LogExitFlows, c.ok && c.exit_flows);
    EXPECT_EQ(log.Has("netlog: unable to parse"), c.logged != nullptr);
    if (c.logged) {
      EXPECT_TRUE(log.Has(c.logged));
    }
  }

  // The map of the last case is still installed. Its domain ID does not parse, which must not keep
  // the source from naming the self node and its user.
  const auto self = src->SelfNode();
  ASSERT_TRUE(self.found);
  EXPECT_EQ(self.Node.get()->ID, veldcfg::NodeID(5));
  ASSERT_TRUE(self.User.valid());
  EXPECT_EQ(self.User.get()->LoginName, "user7@example.com");

  struct AddrCase {
    const char* ip;
    bool found;
    int64_t id;
    const char* login;
  };
  // The first address is the self node's and the second the peer's, each with its owner's login;
  // the third lies in the same range but belongs to no node in the map.
  const AddrCase addrs[] = {
      {"100.64.0.1", true, 5, "user7@example.com"},
      {"100.64.0.2", true, 2, "user8@example.com"},
      {"100.64.0.9", false, 0, ""},
      {"10.1.0.1", false, 0, ""},  // behind a peer: no node's own address
  };
  for (const AddrCase& a : addrs) {
    SCOPED_TRACE(a.ip);
    const auto n = src->NodeByAddr(MustParseAddr(a.ip));
    EXPECT_EQ(n.found, a.found);
    if (!a.found) continue;
    EXPECT_EQ(n.Node.get()->ID, veldcfg::NodeID(a.id));
    ASSERT_TRUE(n.User.valid());
    EXPECT_EQ(n.User.get()->LoginName, a.login);
  }
}

}  // namespace
}  // namespace vd::ipnlocal
