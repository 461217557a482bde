// The DNS routes over the in-memory listener: their method, permission and
// input answers as a table, against nodes with and without a DNS manager,
// then what their answers carry; "set-dns" against the test control
// server.

#include <gtest/gtest.h>

#include "ipn/apitype/apitype.h"
#include "net/dns/manager.h"
#include "platform/dnsmessage/parser.h"
#include "platform/json/json.h"
#include "platform/net/dial.h"
#include "vdtest/localapi/localapi_node.h"
#include "vdtest/testcontrol/control.h"
#include "vdtest/wait/wait_until.h"

namespace vd::localapi {
namespace {

namespace dm = platform::dnsmessage;
namespace json = platform::json;
using platform::net::MustParseAddr;
using vdtest::Reply;

// A configurator that reports fixed system settings.
class fixedBase final : public dns::OSConfigurator {
 public:
  platform::Error Close() override { return {}; }
  // The search domain is given with its trailing dot and MatchDomains is left empty, so the
  // route's answer shows both the dot removed and an empty list.
  platform::Result<dns::OSConfig> GetBaseConfig() override {
    dns::OSConfig c;
    c.Nameservers.push_back(MustParseAddr("192.0.2.53"));
    c.SearchDomains.push_back(dnsname::FQDN("corp.example."));
    return c;
  }
  // Accepts the configuration and drops it, so Manager::Set can succeed without touching the
  // system.
  platform::Error SetDNS(const dns::OSConfig&) override { return {}; }
  bool SupportsSplitDNS() override { return false; }
};

// A node whose registry holds a DNS manager over os, answering
// peer.otter.veld.net. itself and routing corp.example. upstream.
std::unique_ptr<vdtest::LocalAPINode> NodeWithDNS(std::shared_ptr<dns::OSConfigurator> os) {
  // The setup callback receives the fake node and registers the manager in its sys registry. os is
  // captured by value, so the callback holds its own share of the configurator.
  return std::make_unique<vdtest::LocalAPINode>([os](ipnlocal::FakeNode& node) {
    auto m = dns::Manager::New(logger::DiscardLogf(), os, *node.sys->HealthTracker.Get(), node.dialer, nullptr,
                               nullptr, node.sys->Bus.Get(), "linux");
    dns::Config cfg;
    cfg.Hosts[dnsname::FQDN("peer.otter.veld.net.")] = {MustParseAddr("100.64.0.2")};
    // An empty resolver list marks the zone as one the node answers itself, in contrast to
    // corp.example., which names an upstream resolver.
    cfg.Routes[dnsname::FQDN("otter.veld.net.")] = dns::ResolverPtrs::Empty();
    cfg.Routes[dnsname::FQDN("corp.example.")] = {
        std::make_shared<dnstype::Resolver>(dnstype::Resolver{"10.0.0.53", {}, false})};
    // The configuration is applied before the manager is moved into the registry, because m is
    // empty after the move. A failed ASSERT leaves just this callback, and the node then has no
    // manager.
    ASSERT_TRUE(m->Set(cfg).ok());
    node.sys->Set(std::move(m));
  });
}

// Exactly one permission per case. kWrite comes without read, which shows that the DNS routes look
// at write permission alone.
enum Perm { kRead, kWrite };

TEST(DNSRoutesTest, MethodPermissionAndInputAnswers) {
  // Has no DNS manager in its registry, so both routes must report that as a 500. The other node
  // has one whose configurator cannot read the system's base settings.
  vdtest::LocalAPINode bare;
  auto with_dns = NodeWithDNS(std::make_shared<dns::noopManager>());
  // In a query string "+" stands for a space, so "type=+any+" arrives as " any ". queryType trims
  // it and raises it to "ANY", which the error repeats. "ANY" is not in the table of names; the
  // type with number 255 is called "ALL" there.
  struct Case {
    const char* method;
    const char* path;
    Perm perm;
    // Chooses the node: true for the one with a DNS manager, false for the bare one.
    bool dns;
    int status;
    const char* body;  // null: not checked
  } cases[] = {
      // The method comes before the permission.
      {"POST", "dns-query?name=a", kRead, true, 405, "only GET allowed\n"},
      {"GET", "dns-query?name=a", kRead, true, 403, "dns-query access denied\n"},
      {"GET", "dns-query?name=a&type=ANY", kWrite, true, 400, "unknown DNS message type: ANY\n"},
      {"GET", "dns-query?name=a&type=+any+", kWrite, true, 400, "unknown DNS message type: ANY\n"},
      {"GET", "dns-query?name=a&type=AXFR", kWrite, true, 400, "unknown DNS message type: AXFR\n"},
      {"GET", "dns-query?name=a..b", kWrite, true, 500, nullptr},
      {"GET", "dns-query?name=peer.otter.veld.net", kWrite, false, 500, "DNS manager not available\n"},
      {"GET", "dns-query?name=peer.otter.veld.net&type=mx", kWrite, true, 200, nullptr},
      {"PUT", "dns-osconfig", kRead, true, 405, "only GET allowed\n"},
      {"GET", "dns-osconfig", kRead, true, 403, "dns-osconfig dump access denied\n"},
      {"GET", "dns-osconfig", kWrite, true, 500, "getting OS base config is not supported\n"},
      {"GET", "dns-osconfig", kWrite, false, 500, "DNS manager not available\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.dns ? " with DNS" : " without"));
    vdtest::LocalAPINode& n = c.dns ? *with_dns : bare;
    // Both flags are set anew for each case, since the two nodes are shared and would otherwise
    // keep the permissions of the case before.
    n.handler.PermitRead = c.perm == kRead;
    n.handler.PermitWrite = c.perm == kWrite;
    Reply r = n.Do(c.method, std::string("/localapi/v0/") + c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// The question of an answer: its name and type.
dm::Question AskedIn(std::span<const uint8_t> msg) {
  // The parser has to read the message header with Start before it can give a question. If the
  // question cannot be read, the failure is recorded and an empty one is returned, so the caller's
  // comparisons fail without a crash.
  dm::Parser p;
  EXPECT_TRUE(p.Start(msg).ok());
  auto q = p.NextQuestion();
  EXPECT_TRUE(q.ok());
  return q.ok() ? *q : dm::Question{};
}

TEST(DNSRoutesTest, QueryAnswersCarryTheMessageAndTheResolvers) {
  auto n = NodeWithDNS(std::make_shared<dns::noopManager>());
  struct Case {
    // Must begin with "name=", because the check below reads the character at index 5 as the first
    // letter of the name.
    const char* query;
    dm::Type type;
    // "null" is what an empty list of resolvers is written as in this answer; a name the node
    // answers itself has none.
    const char* resolvers;  // the JSON of "Resolvers"
  } cases[] = {
      {"name=peer.otter.veld.net", dm::Type::A, "null"},
      {"name=peer.otter.veld.net.&type=aaaa+", dm::Type::AAAA, "null"},
      {"name=www.corp.example&type=TXT", dm::Type::TXT, R"([{"Addr":"10.0.0.53"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = n->Do("GET", std::string("/localapi/v0/dns-query?") + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    apitype::DNSQueryResponse got;
    ASSERT_TRUE(json::Unmarshal(r.body, got).ok()) << r.body;
    // The test reads the question out of the DNS message and not the records. This ties the type's
    // name to its number: "aaaa+" becomes "AAAA" and must come back as the AAAA type.
    const dm::Question q = AskedIn(got.Bytes.vec());
    EXPECT_EQ(q.Type, c.type);
    // The name in the message is fully qualified, so it ends in a dot whether or not the query had
    // one. The letter "w" selects the upstream name.
    EXPECT_EQ(q.Name.str(), c.query[5] == 'w' ? "www.corp.example." : "peer.otter.veld.net.");
    // The closing brace is part of the searched text, so the list must match to its end and be the
    // last member of the object.
    EXPECT_NE(r.body.find(std::string("\"Resolvers\":") + c.resolvers + "}"), std::string::npos) << r.body;
  }
}

TEST(DNSRoutesTest, OSConfigListsAddressesAndBareNames) {
  auto n = NodeWithDNS(std::make_shared<fixedBase>());
  Reply r = n->Do("GET", "/localapi/v0/dns-osconfig");
  EXPECT_EQ(r.status, 200);
  // "corp.example." has lost its dot, and the unset match domains are written as [] and not null,
  // unlike the resolvers of a query.
  EXPECT_EQ(r.body, R"({"Nameservers":["192.0.2.53"],"SearchDomains":["corp.example"],"MatchDomains":[]})"
                    "\n");
}


// A logged-in node's "set-dns": the form's record reaches the control
// server as a TXT record under the node's key, and the server's refusal is
// the JSON error reply.
TEST(SetDNSRouteTest, TheRecordReachesTheServerAndARefusalIsAnError) {
  testcontrol::Control control;
  // Start returns an error that is true on failure, hence ASSERT_FALSE; the same holds for the
  // backend's Start and login below.
  ASSERT_FALSE(control.Start());
  // Ties the key to a user, so that the node started with "key-1" below can log in without anyone
  // visiting a page.
  control.AddAuthKey("key-1", control.AddUser("alice"));
  vdtest::LocalAPINode n([](ipnlocal::FakeNode& fn) {
    // Replaces the fake node's dial with a real one, as the control server is reached at its URL
    // over the network.
    fn.dialer->sysDial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
      return platform::net::Dial(ctx, network, addr);
    };
    for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
      fn.engine->Log().Allow(call);
    }
    for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) fn.conn->Log().Allow(call);
  });
  n.backend->SetControlClientGenForTest(ipnlocal::defaultControlClientGen());
  auto prefs = std::make_shared<ipn::Prefs>(ipn::NewPrefs());
  prefs->ControlURL = control.URL();
  prefs->WantRunning = true;
  ASSERT_FALSE(n.backend->Start(ipn::Options{"", prefs, "key-1"}));
  ASSERT_FALSE(n.backend->StartLoginInteractiveAs(platform::Background(), nullptr));
  // The login runs in the background. Reaching Starting shows that it is through, so the node's
  // key is known to the server when it is read below.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return n.backend->State() == ipn::State::Starting; }));
  ASSERT_EQ(control.Nodes().size(), 1u);
  const key::NodePublic node_key = control.Nodes()[0].Key;

  Reply ok = n.Do("POST", "/localapi/v0/set-dns?name=_acme-challenge.box&value=tok-1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{}\n");
  // A missing value is turned down before a request is sent: the server has recorded two requests
  // at the end, although three were posted.
  Reply missing = n.Do("POST", "/localapi/v0/set-dns?name=_acme-challenge.box");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "{\"error\":\"missing 'value'\"}\n");
  // Prepares a refusal for the next set-dns request. The route answers its caller with 500 and
  // keeps the server's 400 inside the message.
  control.AnswerNext("/machine/set-dns", 400, "not your name");
  Reply refused = n.Do("POST", "/localapi/v0/set-dns?name=other.box&value=tok-2");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, "{\"error\":\"set-dns response: 400 Bad Request, not your name\"}\n");

  const auto got = control.SetDNSRequests();
  // The accepted request and the refused one; the server records a request even when it refuses
  // it.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].NodeKey, node_key);
  EXPECT_EQ(got[0].Name, "_acme-challenge.box");
  // The form has no type member; the record is sent as TXT by the node itself.
  EXPECT_EQ(got[0].Type, "TXT");
  EXPECT_EQ(got[0].Value, "tok-1");
  EXPECT_EQ(got[1].Name, "other.box");
}

}  // namespace
}  // namespace vd::localapi
