// Folder sharing around the share server: the list edits against a fake
// share server and without one, the notifications to watchers, the
// peer API route's checks, hand-over and log, and the log's helpers.
#include "ipn/ipnlocal/drive.h"

#include <gtest/gtest.h>

#include "drive/fs.h"
#include "net/memnet/memnet.h"
#include "platform/fs/fs.h"
#include "platform/http/body.h"
#include "platform/http/message.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/ipnlocal/watcher.h"

namespace vd::ipnlocal {
namespace {

namespace http = platform::http;

// Records what the backend hands it; serves with a status and body the test
// chooses, reading the whole request body first.
class FakeShareServer final : public drive::FileSystemForRemote {
 public:
  // Nothing is held that needs closing, so this reports success.
  platform::Error Close() override { return {}; }
  // Holds `mu` for the whole call, so a test must have released the lock before it sends a
  // request. The content type has to be set before `WriteHeader`, because headers changed after
  // the status is written no longer reach the caller.
  void ServeHTTPWithPerms(const drive::Permissions& perms, http::ResponseWriter& w, http::Request& r) override {
    platform::MutexLock lock(mu);
    gotPerms = perms;
    gotPath = r.url.path;
    // Reading the body to its end gives the route bytes to count: the 77-byte upload further down
    // is logged as rx=80. A failed read is recorded as an empty body.
    gotBody = http::ReadAll(*r.body).value_or("");
    if (!contentType.empty()) w.Header().Set("Content-Type", contentType);
    // With status 0 no status is written at all. The recorder then answers 200, while the route's
    // log line shows status-code=0.
    if (status != 0) w.WriteHeader(status);
    (void)w.Write(reply);
  }
  void SetFileServerAddr(const std::string& addr) override {
    platform::MutexLock lock(mu);
    addrs.push_back(addr);
  }
  // Each call adds one entry, even for an unchanged list, so the length of `sets` tells how often
  // the backend handed a list over.
  void SetShares(const std::vector<drive::ShareView>& shares) override {
    platform::MutexLock lock(mu);
    std::vector<std::string> names;
    for (const drive::ShareView& s : shares) names.push_back(s.get()->Name);
    sets.push_back(names);
  }

  // Guards the recorded values as well as the reply settings; tests take it themselves when they
  // touch these fields directly.
  platform::Mutex mu;
  std::vector<std::vector<std::string>> sets GUARDED_BY(mu);
  std::vector<std::string> addrs GUARDED_BY(mu);
  drive::Permissions gotPerms GUARDED_BY(mu);
  std::string gotPath GUARDED_BY(mu), gotBody GUARDED_BY(mu);
  int status GUARDED_BY(mu) = 0;
  std::string reply GUARDED_BY(mu), contentType GUARDED_BY(mu);
};

// Most steps care only about the name, so the path and the user have defaults. The name is passed
// on as given, which lets tests send names that still need normalising.
drive::Share Share(std::string name, std::string path = "/srv", std::string as = "") {
  drive::Share s;
  s.Name = std::move(name);
  s.Path = std::move(path);
  s.As = std::move(as);
  return s;
}

// Keeps the order of the list, so comparing the result also checks the sorting.
std::vector<std::string> Names(const std::vector<drive::ShareView>& shares) {
  std::vector<std::string> out;
  for (const drive::ShareView& s : shares) out.push_back(s.get()->Name);
  return out;
}

// The rows sit on the edges of the steps. 14 and 15 part at the half of 10 and give 10 and 20;
// 1049 and 1050 part at the half of 100 and give 1000 and 1100. 999 is still rounded to tens and
// so reaches 1000.
TEST(RoundTrafficTest, Table) {
  struct Case {
    int64_t n;
    double want;
  } cases[] = {
      {0, 0},          {5, 5},           {6, 10},           {14, 10},           {15, 20},
      {999, 1000},     {1000, 1000},     {1049, 1000},      {1050, 1100},       {99'999, 100'000},
      {123'456, 120'000}, {9'999'999, 10'000'000}, {12'345'678, 12'000'000}, {987'654'321, 990'000'000},
      {1'234'567'890, 1'200'000'000},
  };
  for (const Case& c : cases) EXPECT_EQ(roundTraffic(c.n), c.want) << c.n;
}

// A dot counts only in the last element, and both slash and backslash end an element:
// "C:\a.dir\file" has no extension. Spaces go after the cut, so "archive.tar gz" gives ".targz". A
// trailing dot is an extension of its own.
TEST(DriveExtensionForLogTest, Table) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/docs/report final.pdf", ".pdf"},
      {"/docs/archive.tar gz", ".targz"},
      {"/a.dir/file", "unknown"},
      {"C:\\a.dir\\file", "unknown"},
      {"noext", "unknown"},
      {"", "unknown"},
      {"/x/evil.\"q", "removed"},
      {"/x/.hidden", ".hidden"},
      {"/x/name.", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDriveFileExtensionForLog(c.path), c.want) << c.path;
}

class DriveTest : public BackendTest {
 protected:
  // Fills the store only. The backend is made later by each test, so that a test can first choose
  // which share servers the node has.
  void SetUp() override {
    SeedProfile(node.store, LoggedInPrefs(false));
  }
  void MakeWithServer() {
    // The server has to be in place before the backend is made. The cast hands over the interface
    // type instead of the fake's own type.
    node.sys->Set(std::shared_ptr<drive::FileSystemForRemote>(fs));
    MakeNode();
  }
  // A backend whose fakes take the calls a new map makes.
  void MakeNode() {
    Make();
    for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
      node.engine->Log().Allow(call);
    }
    for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) node.conn->Log().Allow(call);
  }
  // A map whose self node holds the given capabilities.
  std::shared_ptr<netmap::NetworkMap> Map(std::vector<std::string> caps) {
    // Each call makes a new node key, so two maps from here differ even with equal capabilities. A
    // test that wants the same map twice sets it once and forces two updates.
    auto nm = std::make_shared<netmap::NetworkMap>();
    veldcfg::Node self;
    self.ID = veldcfg::NodeID(1);
    self.StableID = veldcfg::StableNodeID("nSelf");
    self.Key = key::NewNode().Public();
    nm->SelfNode = json::NewView(std::move(self));
    // The capabilities go into the map's combined set, not into the self node. An empty list gives
    // a map that grants neither sharing nor access.
    for (const std::string& c : caps) nm->AllCaps.Add(veldcfg::NodeCapability(c));
    return nm;
  }
  // Returns a copy taken under the lock, so the caller can compare it without holding `mu`.
  std::vector<std::vector<std::string>> Sets() {
    platform::MutexLock lock(fs->mu);
    return fs->sets;
  }
  // The stored preferences' share names, as the next start would read them.
  std::vector<std::string> Stored() {
    // A second profile manager reads the same store, so a list that the backend holds only in
    // memory would not show up here.
    auto pm = profileManager::newProfileManagerWithGOOS(node.store, logger::DiscardLogf(), health::Tracker(), "");
    EXPECT_TRUE(pm.ok());
    std::vector<std::string> out;
    for (const auto& s : (*pm)->CurrentPrefs().get()->DriveShares) out.push_back(s->Name);
    return out;
  }

  // Exists in every test of this fixture, but the node knows it only after `MakeWithServer`; with
  // `MakeNode` alone it stays unused.
  std::shared_ptr<FakeShareServer> fs = std::make_shared<FakeShareServer>();
};

// The steps build on each other: each one edits the list the step before it left, so moving or
// removing one changes what the later ones must expect. A failing step repeats the list unchanged.
TEST_F(DriveTest, EditsKeepTheListSortedStoredAndHandedToTheServer) {
  MakeWithServer();
  struct Step {
    const char* name;
    std::function<platform::Error(LocalBackend&)> op;
    platform::Error want;  // Is-compared; empty: success
    std::vector<std::string> list;
  } steps[] = {
      {"first share", [](LocalBackend& b) { return b.DriveSetShare(Share("music")); }, {}, {"music"}},
      {"sorted before", [](LocalBackend& b) { return b.DriveSetShare(Share("docs")); }, {}, {"docs", "music"}},
      {"normalised name", [](LocalBackend& b) { return b.DriveSetShare(Share("  Photos (2026) ")); }, {},
       {"docs", "music", "photos (2026)"}},
      {"same name replaces", [](LocalBackend& b) { return b.DriveSetShare(Share("DOCS", "/other")); }, {},
       {"docs", "music", "photos (2026)"}},
      {"a character outside the rule",
       [](LocalBackend& b) { return b.DriveSetShare(Share("bad/name")); }, drive::ErrInvalidShareName,
       {"docs", "music", "photos (2026)"}},
      {"rename", [](LocalBackend& b) { return b.DriveRenameShare("music", "audio"); }, {},
       {"audio", "docs", "photos (2026)"}},
      {"rename to its own name", [](LocalBackend& b) { return b.DriveRenameShare("docs", "docs"); },
       platform::fs::ErrExist, {"audio", "docs", "photos (2026)"}},
      {"rename onto another share", [](LocalBackend& b) { return b.DriveRenameShare("docs", "Audio"); },
       platform::fs::ErrExist, {"audio", "docs", "photos (2026)"}},
      {"rename of a missing share", [](LocalBackend& b) { return b.DriveRenameShare("none", "new"); },
       platform::fs::ErrNotExist, {"audio", "docs", "photos (2026)"}},
      {"the old name is not normalised", [](LocalBackend& b) { return b.DriveRenameShare("DOCS", "new"); },
       platform::fs::ErrNotExist, {"audio", "docs", "photos (2026)"}},
      {"rename to a bad name", [](LocalBackend& b) { return b.DriveRenameShare("docs", "a*b"); },
       drive::ErrInvalidShareName, {"audio", "docs", "photos (2026)"}},
      {"remove, normalising", [](LocalBackend& b) { return b.DriveRemoveShare(" AUDIO"); }, {},
       {"docs", "photos (2026)"}},
      {"remove a missing share", [](LocalBackend& b) { return b.DriveRemoveShare("audio"); },
       platform::fs::ErrNotExist, {"docs", "photos (2026)"}},
      {"remove with a bad name", [](LocalBackend& b) { return b.DriveRemoveShare("a*b"); },
       drive::ErrInvalidShareName, {"docs", "photos (2026)"}},
  };
  // Counts the successful edits. The server must have been handed exactly this many lists, one for
  // each of them.
  size_t handed = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    platform::Error err = s.op(*b);
    if (s.want) {
      EXPECT_TRUE(platform::Is(err, s.want)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
      ++handed;
    }
    // The same list must be found in three places: in the running backend, in the store, and in
    // the last hand-over to the server.
    EXPECT_EQ(Names(b->DriveGetShares()), s.list);
    EXPECT_EQ(Stored(), s.list);
    const auto sets = Sets();
    ASSERT_EQ(sets.size(), handed);  // failures tell the server nothing
    // Before the first success there is no hand-over, and `back()` on an empty vector is
    // undefined.
    if (handed > 0) {
      EXPECT_EQ(sets.back(), s.list);
    }
  }
  // The steps compare names only, so replacing "docs" by "DOCS" looks like no change there. The
  // path shows that the later share took the place of the first, which had "/srv".
  const std::vector<drive::ShareView> shares = b->DriveGetShares();
  EXPECT_EQ(shares[0].get()->Path, "/other");
}

// The store holds no shares, yet renaming and removing "docs" report the absent server and not a
// missing share: the server is looked for before the share is.
TEST_F(DriveTest, WithoutAServerNothingChanges) {
  MakeNode();
  EXPECT_EQ(b->DriveSetServerAddr("127.0.0.1:1"), errDriveNotEnabled);
  EXPECT_EQ(b->DriveSetShare(Share("docs")), errDriveNotEnabled);
  EXPECT_EQ(b->DriveRenameShare("docs", "new"), errDriveNotEnabled);
  EXPECT_EQ(b->DriveRemoveShare("docs"), errDriveNotEnabled);
  // The name rule is checked first.
  EXPECT_EQ(b->DriveSetShare(Share("a*b")), drive::ErrInvalidShareName);
  EXPECT_TRUE(b->DriveGetShares().empty());
  EXPECT_TRUE(Stored().empty());
}

TEST_F(DriveTest, TheServerAddressIsHandedOn) {
  MakeWithServer();
  EXPECT_FALSE(b->DriveSetServerAddr("127.0.0.1:4567"));
  // The recorded addresses are read in place here, not through a copying helper, so the lock has
  // to be held until the test ends.
  platform::MutexLock lock(fs->mu);
  EXPECT_EQ(fs->addrs, std::vector<std::string>{"127.0.0.1:4567"});
}

// The DriveShares notifications a watcher got.
std::vector<std::vector<std::string>> ShareNotes(Watcher& w) {
  std::vector<std::vector<std::string>> out;
  for (const ipn::Notify& n : w.Got()) {
    // A notification without a share list is skipped, while one with an empty list adds an empty
    // entry. The tests need that difference to see shares being hidden.
    if (n.DriveShares.IsNil()) continue;
    std::vector<std::string> names;
    for (const auto& s : n.DriveShares) names.push_back(s->Name);
    out.push_back(names);
  }
  return out;
}

TEST_F(DriveTest, EachDistinctListIsToldOnce) {
  MakeWithServer();
  // The watcher asks for no opening state and starts before the first edit, so each list it gets
  // comes from a change made below.
  Watcher w(*b, {0});
  ASSERT_FALSE(b->DriveSetShare(Share("docs")));
  // The edit is told to watchers although no network map has been set yet.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return ShareNotes(w).size() == 1; }));
  // A map without "drive:share" shows no shares; the same map again tells
  // nothing new.
  peer->SetNodeNetMap(Map({}));
  b->DebugForceNetmapUpdate();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return ShareNotes(w).size() == 2; }));
  b->DebugForceNetmapUpdate();
  // A repeated map should add nothing, so there is no new count to wait for. The test waits until
  // the backend's tasks have ended, and a surplus notification would show in the comparison at the
  // end.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return peer->RunningTasks() == 0; }));
  // With the capability the list is visible again, once for two maps.
  peer->SetNodeNetMap(Map({"drive:share"}));
  b->DebugForceNetmapUpdate();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return ShareNotes(w).size() == 3; }));
  b->DebugForceNetmapUpdate();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return peer->RunningTasks() == 0; }));
  // The second "docs" is expected although the list itself never changed: what counts is whether
  // it differs from the list told last, which was the empty one.
  const std::vector<std::vector<std::string>> want = {{"docs"}, {}, {"docs"}};
  EXPECT_EQ(ShareNotes(w), want);
  // An empty list is sent as a list, never as none.
  for (const ipn::Notify& n : w.Got()) {
    if (!n.DriveShares.IsNil()) {
      // A share list travels in a notification of its own, without preferences beside it.
      EXPECT_TRUE(n.Prefs == std::nullopt);
    }
  }
}

TEST_F(DriveTest, TheFirstNotificationCarriesTheSharesWhenSharingIsOn) {
  MakeWithServer();
  ASSERT_FALSE(b->DriveSetShare(Share("docs")));
  const ipn::NotifyWatchOpt mask{ipn::NotifyInitialDriveShares.v};
  {
    // This watcher ends with the block, before the map is set. The opening notification is made
    // when a watcher starts, so the second case needs a new one.
    Watcher w(*b, mask);
    ASSERT_TRUE(w.WaitCount(1));
    EXPECT_TRUE(w.Got().front().DriveShares.IsNil());  // no map: sharing is off
  }
  peer->SetNodeNetMap(Map({"drive:share"}));
  Watcher w(*b, mask);
  ASSERT_TRUE(w.WaitCount(1));
  const ipn::Notify first = w.Got().front();
  // Stops the test here when the list is empty, since the next line reads its first element.
  ASSERT_EQ(first.DriveShares.size(), 1u);
  EXPECT_EQ(first.DriveShares[0]->Name, "docs");
}

// Keeps the connections it is handed.
class FakeLocalShares final : public drive::FileSystemForLocal {
 public:
  platform::Error Close() override { return {}; }
  void HandleConn(std::unique_ptr<platform::net::Conn> c, const platform::net::AddrPort&) override {
    platform::MutexLock lock(mu);
    // Owning the connection keeps it open after the handler returns, as a real local side would
    // while it serves.
    conns.push_back(std::move(c));
  }
  size_t Count() {
    platform::MutexLock lock(mu);
    return conns.size();
  }
  platform::Mutex mu;
  std::vector<std::unique_ptr<platform::net::Conn>> conns GUARDED_BY(mu);
};

// "drive:share" lets a node offer its own folders and "drive:access" lets it reach those of
// others; the service port asks for the second only.
TEST_F(DriveTest, TheServicePortReachesTheLocalSideOnlyWithAccess) {
  auto local = std::make_shared<FakeLocalShares>();
  node.sys->Set(std::shared_ptr<drive::FileSystemForLocal>(local));
  MakeNode();
  const auto src = platform::net::MustParseAddrPort("100.64.0.9:40000");
  const auto dst = platform::net::MustParseAddrPort("100.100.100.100:8080");
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    bool handed;
  } cases[] = {
      {"sharing alone is not access", {"drive:share"}, false},
      {"access", {"drive:access"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer->SetNodeNetMap(Map(c.caps));
    auto [handler, opts] = b->TCPHandlerForDst(src, dst);
    // A handler comes back in both cases. Whether access is granted shows only once it is run with
    // a connection.
    ASSERT_NE(handler, nullptr);
    auto [client, server] = memnet::NewConn("drive", 1024);
    // The fake is shared by the cases and keeps its connections, so each case compares with the
    // count before it.
    const size_t before = local->Count();
    // Turning a connection away is not an error either: the handler closes it and reports success.
    EXPECT_FALSE(handler(std::move(server)));
    EXPECT_EQ(local->Count(), before + (c.handed ? 1 : 0));
    std::array<uint8_t, 1> buf{};
    // Only a refused connection is read. A granted one is still held open by the fake, which
    // writes nothing, so the read would wait.
    if (!c.handed) {
      EXPECT_TRUE(client->Read(buf).err);  // closed by the backend
    }
  }
}

// The caller of a peer API request, as the connection found it.
class FakeCaller final : public PeerAPIHandler {
 public:
  bool CanDebug() const override { return false; }
  bool IsSelfUntagged() const override { return false; }
  std::shared_ptr<ipnlocal::LocalBackend> LocalBackend() const override { return b; }
  logger::Logf Logf() const override { return b->Logf(); }
  veldcfg::NodeView Peer() const override { return json::NewView(peer); }
  veldcfg::PeerCapMap PeerCaps() const override { return caps; }
  platform::net::AddrPort RemoteAddr() const override { return {}; }
  veldcfg::NodeView Self() const override { return json::NewView(self); }

  std::shared_ptr<ipnlocal::LocalBackend> b;
  // The tests set just the keys of these two; their short forms name the sender and the receiver
  // in the log lines.
  veldcfg::Node peer, self;
  veldcfg::PeerCapMap caps;
};

struct Answer {
  int status;
  std::string body;
};

class DrivePeerAPITest : public DriveTest {
 protected:
  // Calls the route's function directly, so neither the registration of the route nor a real
  // connection is involved.
  Answer Serve(const std::string& method, const std::string& path, std::string body = "") {
    std::string escaped;
    // A space may not stand in a URL, so "report final.pdf" is sent as "report%20final.pdf". Other
    // characters go through as they are, so a path in a test must not hold any that need escaping.
    for (char c : path) escaped += c == ' ' ? std::string("%20") : std::string(1, c);
    platform::Result<http::Request> req = http::NewRequest(method, "http://peer" + escaped, http::StringBody(body));
    // An `ASSERT` can't stand here, as it returns without a value and this function has one to
    // return.
    EXPECT_TRUE(req.ok());
    http::ResponseRecorder rec;
    handleServeDrive(caller, rec, *req);
    return {rec.Code(), rec.Body()};
  }
  // Adds the raw JSON without parsing it, which lets a test store a malformed grant. Repeated
  // calls add up under the one capability.
  void Grant(std::string grant) {
    caller.caps[veldcfg::PeerCapability(std::string(kPeerCapabilityDriveSharer))].push_back(
        json::RawMessage(std::move(grant)));
  }
  FakeCaller caller;
};

// Each step removes the obstacle the step before it met, so the expected answers follow the order
// of the checks: sharing, folder capability, grants, server. The first and last both give 404 and
// differ only in body and log.
TEST_F(DrivePeerAPITest, ChecksComeBeforeTheServer) {
  MakeNode();  // no share server
  caller.b = b;
  caller.peer.Key = key::NewNode().Public();
  caller.self.Key = key::NewNode().Public();
  struct Step {
    const char* name;
    std::function<void()> prepare;
    int status;
    std::string body, log;
  } steps[] = {
      {"sharing off, before the caller is looked at", [] {}, 404, "velddrive not enabled\n",
       "peerapi: velddrive: not enabled"},
      {"no folder capability, though no server either", [&] { peer->SetNodeNetMap(Map({"drive:share"})); }, 403,
       "velddrive not permitted\n", "peerapi: velddrive: not permitted"},
      {"a grant that does not parse", [&] { Grant("[1]"); }, 500, "unmarshal raw grants [1]",
       "peerapi: velddrive: error parsing permissions: "},
      {"no share server",
       [&] {
         // The malformed grant of the step before would still be in the list and fail the parsing
         // again.
         caller.caps.clear();
         Grant(R"({"shares":["docs"],"access":"ro"})");
       },
       404, "velddrive not supported on platform\n", "peerapi: velddrive: not supported on platform"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.prepare();
    // Drops the lines of earlier requests, so that a match below must come from this one.
    log.Clear();
    Answer a = Serve("GET", "/v0/drive/docs/a.txt");
    EXPECT_EQ(a.status, s.status);
    // Only the start is compared, because the parse failure's text goes on with details after the
    // quoted grant.
    EXPECT_EQ(a.body.find(s.body), 0u) << a.body;
    EXPECT_TRUE(log.Has(s.log)) << s.log;
    // The request is logged before any check, so refused ones show up too.
    EXPECT_TRUE(log.Has("[v1] peerapi: velddrive: got GET request from " + caller.peer.Key.ShortString()));
  }
}

// Two grants name "docs", one read-only and one read-write. They are merged per share with the
// wider permission winning, so "docs" and "music" both end as read-write.
TEST_F(DrivePeerAPITest, TheServerGetsThePermissionsAndThePathBelowThePrefix) {
  MakeWithServer();
  peer->SetNodeNetMap(Map({"drive:share"}));
  caller.b = b;
  caller.peer.Key = key::NewNode().Public();
  caller.self.Key = key::NewNode().Public();
  Grant(R"({"shares":["docs"],"access":"ro"})");
  Grant(R"({"shares":["docs","music"],"access":"rw"})");
  const std::string from = caller.peer.Key.ShortString(), to = caller.self.Key.ShortString();
  // The logged byte counts are rounded: 1234 sent gives tx=1200, 77 received gives rx=80, and 4
  // stays 4. An empty content type is logged as "unknown".
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;  // 0: none written
    std::string content_type, reply;
    std::string log;  // empty: nothing logged
  } cases[] = {
      {"GET", "/v0/drive/docs/report final.pdf", "", 0, "application/pdf", std::string(1234, 'x'),
       "peerapi: velddrive: share: GET from " + from + " to " + to +
           ": status-code=0 ext=\".pdf\" content-type=\"application/pdf\" tx=1200 rx=0"},
      {"PUT", "/v0/drive/docs/up.txt", std::string(77, 'y'), 201, "", "",
       "peerapi: velddrive: share: PUT from " + from + " to " + to +
           ": status-code=201 ext=\".txt\" content-type=\"unknown\" tx=0 rx=80"},
      {"PROPFIND", "/v0/drive/music", "", 207, "text/xml", "<x/>",
       "[v1] peerapi: velddrive: share: PROPFIND from " + from + " to " + to +
           ": status-code=207 ext=\"unknown\" content-type=\"text/xml\" tx=4 rx=0"},
      {"GET", "/v0/drive/docs/cached.txt", "", 304, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    {
      // The block releases the lock before the request is served. The fake takes the same mutex
      // while it answers, so holding it across `Serve` would block for good.
      platform::MutexLock lock(fs->mu);
      fs->status = c.status;
      fs->contentType = c.content_type;
      fs->reply = c.reply;
    }
    log.Clear();
    Answer a = Serve(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status == 0 ? 200 : c.status);
    EXPECT_EQ(a.body, c.reply);
    {
      platform::MutexLock lock(fs->mu);
      // The server sees the path without the prefix and with its escapes undone, as in
      // "/docs/report final.pdf".
      EXPECT_EQ("/v0/drive" + fs->gotPath, c.path);
      EXPECT_EQ(fs->gotBody, c.body);
      EXPECT_EQ(fs->gotPerms, (drive::Permissions{{"docs", drive::Permission::ReadWrite},
                                                 {"music", drive::Permission::ReadWrite}}));
    }
    if (c.log.empty()) {
      // A 304 reply moves no file, and the route writes no share line for it.
      EXPECT_FALSE(log.Has("velddrive: share:"));
    } else {
      EXPECT_TRUE(log.Has(c.log)) << c.log << "\n" << testing::PrintToString(log.Lines());
    }
  }
}

}  // namespace
}  // namespace vd::ipnlocal
