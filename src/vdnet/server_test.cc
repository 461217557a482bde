// The embedded node server over the real engine, peer transport, userspace
// stack, backend and local API, against the test control server and the
// test relay, all in this process.

#include "vdnet/server.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/local/local.h"
#include "ipn/ipnlocal/local.h"
#include "feature/c2n/c2n.h"
#include "ipn/ipnlocal/c2n.h"
#include "appc/appconnector.h"
#include "ipn/ipnlocal/exitdns.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/peerapi.h"
#include "ipn/ipnlocal/peerapi_listeners.h"
#include "ipn/ipnlocal/prefs_check.h"
#include "logtail/logtail.h"
#include "net/vddial/vddial.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/net/dial.h"
#include "platform/net/prefix.h"
#include "platform/sync/mutex.h"
#include "types/appctype/appctype.h"
#include "platform/dnsmessage/builder.h"
#include "platform/dnsmessage/parser.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/netns/topology.h"
#include "vdtest/tools/tools.h"
#include "vdtest/logserver/logserver.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/testcontrol/control.h"
#include "vdtest/testderp/server.h"
#include "vdtest/vdnet/node_fixture.h"
#include "vdtest/wait/wait_until.h"
#include "vdd/vdd.h"

namespace vd::vdnet {
namespace {

using platform::Second;

// The UDP sockets this process holds open: the socket inodes of its
// descriptors that the kernel's UDP tables list.
size_t OpenUDPSockets() {
  std::set<std::string> mine;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[256] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
      std::string_view t(target);
      if (t.starts_with("socket:[")) mine.insert(std::string(t.substr(8, t.size() - 9)));
    }
    ::closedir(d);
  }
  size_t n = 0;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f;
      for (int i = 0; i < 10 && fields >> f; ++i) {
      }
      if (mine.contains(f)) ++n;
    }
  }
  return n;
}

// A peer API that answers each connection the node's stack hands it with
// the client's address and the first bytes the client sent.
class echoPeerAPI final : public ipnlocal::PeerAPIServer {
 public:
  // Only the port matters: the node's stack takes the connections.
  platform::Result<std::unique_ptr<platform::net::Listener>> listen(const platform::net::Addr&, int) override {
    return platform::net::Listen("tcp", "127.0.0.1:0");
  }
  void serve(std::shared_ptr<ipnlocal::peerAPIListener>) override {}
  void ServeConn(const platform::net::AddrPort& src, std::unique_ptr<platform::net::Conn> c) override {
    // Bounds a client that never writes; the test's client does.
    (void)c->SetReadDeadline(platform::Time::Now().Add(60 * Second));  // cannot fail on an open conn
    uint8_t buf[256];
    platform::io::IoResult r = c->Read(buf);
    if (r.err) return;
    const std::string reply = src.String() + " " + std::string(reinterpret_cast<char*>(buf), r.n);
    (void)c->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));  // the client checks
    (void)c->Close();  // ends the flow; its error says nothing more
  }
};

using ServerTest = NodeTest;

TEST_F(ServerTest, AFileAsDirFailsStartAndEveryLaterCallReturnsThatError) {
  const std::string file = dir.WriteFile("taken", "not a directory");
  Server& s = NewServer("unused");
  s.Dir = file;
  const platform::Error err = s.Start();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("vdnet: ")) << err.Message();
  EXPECT_NE(err.Message().find(file), std::string::npos) << err.Message();

  EXPECT_EQ(s.Start().Message(), err.Message());
  EXPECT_EQ(s.Up(Deadline()).error().Message(), "vdnet.Up: " + err.Message());
  EXPECT_EQ(s.LookupIP(Deadline(), "ip", "peer").error().Message(), err.Message());
  EXPECT_EQ(dir.ReadFile("taken"), "not a directory");

  EXPECT_FALSE(s.Close());
  EXPECT_EQ(s.Close().Message(), "vdnet: use of closed network connection");
}

TEST_F(ServerTest, TheLogIdentityIsWrittenOnceAndKeptAcrossStarts) {
  logid::PublicID first;
  for (int i = 0; i < 2; ++i) {
    Server& s = NewServer("node", /*auth_key=*/"");
    ASSERT_FALSE(s.Start()) << "start " << i;
    ASSERT_FALSE(s.LogID().IsZero());
    if (i == 0) first = s.LogID();
    EXPECT_EQ(s.LogID(), first) << "start " << i;
    EXPECT_FALSE(s.Close());
    servers.clear();
  }
  const std::string conf = dir.ReadFile("node/veldrosind.log.conf");
  EXPECT_NE(conf.find("\"PublicID\": \"" + first.String() + "\""), std::string::npos) << conf;
}

// The node's lines are stored as JSON entries in its two private buffer
// files, offered to the log taps, and the clean stop's last line is stored
// for the next run to upload. The uploader takes what is stored when its
// task starts (in a test binary its uploads pretend to succeed), so the
// first lines may already have left the files: what is stored is each a
// whole entry the node sent, through the clean stop's last line.
TEST_F(ServerTest, LogLinesAreStoredForUpload) {
  platform::Chan<std::string> tap(1024);
  auto untap = logtail::RegisterLogTap(tap);
  Server& s = NewServer("logging", /*auth_key=*/"");
  ASSERT_FALSE(s.Start());
  EXPECT_FALSE(s.Close());
  untap();
  std::string tapped;
  while (auto e = tap.TryRecv()) tapped += *e;
  EXPECT_NE(tapped.find("vdnet starting with hostname \\\"logging\\\""), std::string::npos) << tapped;

  std::string stored;
  for (const char* name : {"logging/veldrosind.log1.txt", "logging/veldrosind.log2.txt"}) {
    struct stat st{};
    ASSERT_EQ(::stat(dir.Path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    stored += dir.ReadFile(name);
  }
  EXPECT_NE(stored.find("\"text\":\"logger closing down\\n\"}\n"), std::string::npos) << stored.substr(0, 2000);
  // Every stored line is one entry, as the node sent it.
  std::set<std::string> sent;
  std::istringstream tappedLines(tapped);
  for (std::string line; std::getline(tappedLines, line);) sent.insert(line);
  std::istringstream lines(stored);
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    EXPECT_TRUE(line.starts_with("{") && line.ends_with("}")) << line;
    EXPECT_TRUE(sent.contains(line)) << line;
  }
  EXPECT_GT(n, 0u);
}

// The node's uploads reach the log service of the deployment's settings in
// its own stream, compressed; once control grants "log-upload-auth" they
// carry that token, and never one before.
TEST_F(ServerTest, UploadsCarryTheTokenControlGrants) {
  vdtest::LogServer logs;
  logs.Start();
  logtail::SetDefaultBaseURL(logs.BaseURL());
  struct restore {
    ~restore() { logtail::SetDefaultBaseURL(std::string(logtail::kDefaultBaseURL)); }
  } restoreURL;
  Server& s = NewServer("uploader");
  s.LogTransportForTest = logtail::OverHTTP(nullptr);
  auto st = s.Up(Deadline());
  ASSERT_TRUE(st.ok()) << st.error().Message() << "\n" << userLog.All();
  ASSERT_TRUE(logs.WaitForUploads(1, vdtest::kWaitTimeout));
  std::optional<veldcfg::Node> me;
  for (const veldcfg::Node& n : control.Nodes()) {
    if (n.Name.starts_with("uploader.")) me = n;
  }
  ASSERT_TRUE(me);
  veldcfg::NodeCapMap caps;
  ASSERT_FALSE(platform::json::Unmarshal(R"({"log-upload-auth":["tok-1"]})", caps));
  control.SetNodeCapMap(me->Key, caps);
  // The map with the grant makes the backend log; that line goes up with it.
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    for (const auto& u : logs.Uploads()) {
      if (u.authorization == "Bearer tok-1") return true;
    }
    return false;
  })) << log.All();
  bool granted = false;
  for (const auto& u : logs.Uploads()) {
    EXPECT_EQ(u.collection, kNodeLogCollection);
    EXPECT_EQ(u.answered, 200);
    if (u.authorization == "Bearer tok-1") granted = true;
    if (!granted) {
      EXPECT_EQ(u.authorization, "") << "no token before the grant";
    }
  }
  EXPECT_TRUE(logs.Problems().empty()) << logs.Problems().at(0);
}

// The local API's "logtap" streams the node's own entries, as its uploader
// stores and sends them: each tapped line is an entry the log service gets.
TEST_F(ServerTest, TheLocalLogTapStreamsTheEntriesTheUploaderSends) {
  vdtest::LogServer logs;
  logs.Start();
  logtail::SetDefaultBaseURL(logs.BaseURL());
  struct restore {
    ~restore() { logtail::SetDefaultBaseURL(std::string(logtail::kDefaultBaseURL)); }
  } restoreURL;
  Server& s = NewServer("tapped");
  s.LogTransportForTest = logtail::OverHTTP(nullptr);
  ASSERT_FALSE(s.Start());

  const platform::Context ctx = Deadline();
  auto req = platform::http::NewRequest("GET", "http://local-veldrosind.sock/localapi/v0/logtap");
  ASSERT_TRUE(req.ok());
  auto res = s.LocalClient().DoLocalRequest(ctx, *req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->status_code, 200);
  // Reads whole lines off the stream until one holds want.
  std::string got;
  auto lineWith = [&](std::string_view want) -> std::optional<std::string> {
    for (;;) {
      for (size_t begin = 0, nl; (nl = got.find('\n', begin)) != std::string::npos; begin = nl + 1) {
        std::string line = got.substr(begin, nl - begin);
        if (line.find(want) != std::string::npos) {
          got.erase(0, nl + 1);
          return line;
        }
      }
      uint8_t chunk[4096];
      platform::io::IoResult r = res->body->Read(chunk);
      got.append(reinterpret_cast<const char*>(chunk), r.n);
      if (r.err && r.n == 0) return std::nullopt;
    }
  };
  ASSERT_TRUE(lineWith("{\"text\":\"[logtap connected]\\n\"}"));

  // Logging in makes the backend log its way to Running while the tap reads.
  std::thread up([&] { EXPECT_TRUE(s.Up(Deadline()).ok()) << userLog.All(); });
  const std::optional<std::string> running = lineWith("Switching ipn state Starting -> Running");
  up.join();
  ASSERT_TRUE(running) << got;
  EXPECT_TRUE(running->starts_with("{") && running->ends_with("}")) << *running;
  EXPECT_NE(running->find("\"logtail\":"), std::string::npos) << "an uploader's entry: " << *running;
  (void)res->body->Close();  // leaves the stream

  // The same entry, told by its client time, reaches the log service with
  // the uploader's next flush (its auth ID goes into the request's header).
  const size_t at = running->find("\"client_time\":\"");
  ASSERT_NE(at, std::string::npos) << *running;
  const std::string stamp = running->substr(at, running->find('"', at + 15) + 1 - at);
  auto uploaded = [&] {
    for (const auto& u : logs.Uploads()) {
      for (const std::string& e : u.entries) {
        if (e.find(stamp) != std::string::npos && e.find("Starting -> Running") != std::string::npos) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(vdtest::WaitUntil(uploaded)) << stamp;
  EXPECT_TRUE(logs.Problems().empty()) << logs.Problems().at(0);
}

// An Up that runs out of time says what it was still waiting for: the
// backend's last state, and the health warnings then standing (here the
// control server, which takes the connection and never answers).
TEST_F(ServerTest, AnUpThatTimesOutNamesWhatItWaitedFor) {
  auto silent = platform::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(silent.ok());
  Server& s = NewServer("waiting");
  s.ControlURL = "http://" + (*silent)->Addr().String();
  auto up = s.Up(Deadline(3 * Second));
  ASSERT_FALSE(up.ok());
  const std::string msg = up.error().Message();
  EXPECT_TRUE(msg.starts_with("vdnet.Up: waiting for Running, the backend is ")) << msg;
  EXPECT_TRUE(msg.ends_with(": context deadline exceeded")) << msg;
  EXPECT_TRUE(platform::Is(up.error(), platform::ErrDeadlineExceeded)) << msg;
}

// A build that fails after the stack exists closes the engine and the stack
// too (the peer transport's sockets are gone while the server still
// exists), and another server in this process starts. The later the
// failure, the more there is to undo: the backend too when it refuses to
// start.
TEST_F(ServerTest, AFailedBuildClosesWhatItStartedAndANewServerStarts) {
  struct Case {
    const char* name;
    std::function<void(Server&)> breakIt;
    std::string want;             // the start's error; empty: any "vdnet: " error
    std::function<bool()> built;  // a line saying how far the build got
  } cases[] = {
      {"the store, after engine and stack",
       [&](Server&) {
         // The state file's path is taken by a directory.
         ASSERT_EQ(::mkdir(dir.Path("broken-0").c_str(), 0700), 0);
         ASSERT_EQ(::mkdir(dir.Path("broken-0/veldrosind.state").c_str(), 0700), 0);
       },
       "", [&] { return log.Has("using fake (no-op) tun device"); }},
      {"the backend's start, after the stack started with it",
       [](Server& s) { s.Hostname = std::string(ipnlocal::kTestHostname); },
       "vdnet: starting backend: bad hostname [test]",
       [&] { return userLog.Has("vdnet starting with hostname"); }},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t udp = OpenUDPSockets();
    Server& s = NewServer("broken-" + std::to_string(i));
    c.breakIt(s);
    const platform::Error err = s.Start();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("vdnet: ")) << err.Message();
    if (!c.want.empty()) {
      EXPECT_EQ(err.Message(), c.want);
    }
    EXPECT_TRUE(c.built()) << "the build got that far";
    EXPECT_TRUE(vdtest::WaitUntil([&] { return OpenUDPSockets() <= udp; })) << OpenUDPSockets() << " vs " << udp;
    EXPECT_FALSE(s.Close());

    Server& next = NewServer("next-" + std::to_string(i), /*auth_key=*/"");
    ASSERT_FALSE(next.Start());
    EXPECT_GT(OpenUDPSockets(), udp) << "a running node holds its transport's sockets";
    for (auto& srv : servers) (void)srv->Close();  // the failed one only says so again
    servers.clear();
    ++i;
  }
}

TEST_F(ServerTest, TwoServersLogInReachRunningAndSeeEachOther) {
  Server& a = NewServer("alpha");
  Server& b = NewServer("beta");
  auto sa = a.Up(Deadline());
  ASSERT_TRUE(sa.ok()) << sa.error().Message() << "\n" << userLog.All();
  auto sb = b.Up(Deadline());
  ASSERT_TRUE(sb.ok()) << sb.error().Message() << "\n" << userLog.All();

  const auto cgnat = platform::net::MustParsePrefix("100.64.0.0/10");
  for (const auto* st : {&*sa, &*sb}) {
    EXPECT_EQ(st->BackendState, "Running");
    ASSERT_FALSE(st->VeldrosinIPs.empty());
    EXPECT_TRUE(cgnat.Contains(st->VeldrosinIPs[0])) << st->VeldrosinIPs[0].String();
  }
  EXPECT_EQ(a.VeldrosinIPs().first, sa->VeldrosinIPs[0]);

  // Each sees the other as a peer.
  auto sees = [](Server& s, const platform::net::Addr& ip) {
    return vdtest::WaitUntil([&] {
      auto st = s.LocalClient().Status(platform::Background());
      if (!st.ok()) return false;
      for (const auto& [k, p] : st->Peer) {
        for (const auto& a : p->VeldrosinIPs) {
          if (a == ip) return true;
        }
      }
      return false;
    });
  };
  EXPECT_TRUE(sees(a, sb->VeldrosinIPs[0]));
  EXPECT_TRUE(sees(b, sa->VeldrosinIPs[0]));

  // A peer's name resolves through the node's DNS path, as a bare label
  // (through the network's search domain) and fully qualified.
  for (const char* name : {"beta", "beta.test.veldnet."}) {
    auto ips = a.LookupIP(Deadline(), "ip", name);
    ASSERT_TRUE(ips.ok()) << name << ": " << ips.error().Message();
    EXPECT_EQ(*ips, std::vector<platform::net::Addr>{sb->VeldrosinIPs[0]}) << name;
  }

  // The first Up stored an empty serve configuration; a second Up posts
  // nothing, so a configuration set since stays.
  auto fetch = [&] { return a.LocalClient().Send(Deadline(), "GET", "/localapi/v0/serve-config", 200); };
  ASSERT_TRUE(fetch().ok());
  EXPECT_EQ(*fetch(), "{}");
  ipn::ServeConfig sc;
  ASSERT_FALSE(platform::json::Unmarshal(R"({"TCP":{"8443":{"HTTPS":true}}})", sc));
  ASSERT_FALSE(a.LocalClient().SetServeConfig(Deadline(), &sc));
  auto again = a.Up(Deadline());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*fetch(), R"({"TCP":{"8443":{"HTTPS":true}}})");

  EXPECT_FALSE(a.Close());
  EXPECT_EQ(a.Close().Message(), "vdnet: use of closed network connection");

  // The same state directory again: the node keeps its stored login and its
  // address, and says that it ignores the key.
  Server& again_a = NewServer("alpha");
  auto sa2 = again_a.Up(Deadline());
  ASSERT_TRUE(sa2.ok()) << sa2.error().Message() << "\n" << userLog.All();
  EXPECT_EQ(sa2->VeldrosinIPs[0], sa->VeldrosinIPs[0]);
  EXPECT_TRUE(userLog.Has("Authkey is set; but state is ")) << userLog.All();
}

// A map without relay regions: a node runs once it has a live peer, a
// WireGuard session. Neither node sends anything of its own accord while it
// starts, so each Up opens the session on a direct path: both return
// Running with no traffic from outside.
TEST_F(ServerTest, WithoutRelaysStartingNodesOpenTheirSessionsAndRun) {
  control.SetDERPMap(veldcfg::DERPMap{});
  Server& a = NewServer("alpha");
  Server& b = NewServer("beta");
  ASSERT_FALSE(a.Start()) << userLog.All();
  ASSERT_FALSE(b.Start()) << userLog.All();
  platform::Result<ipnstate::Status> sa = platform::NewError("not yet"), sb = platform::NewError("not yet");
  std::thread up_a([&] { sa = a.Up(Deadline(60 * Second)); });
  std::thread up_b([&] { sb = b.Up(Deadline(60 * Second)); });
  up_a.join();
  up_b.join();
  ASSERT_TRUE(sa.ok()) << sa.error().Message() << "\n" << userLog.All();
  ASSERT_TRUE(sb.ok()) << sb.error().Message() << "\n" << userLog.All();
  EXPECT_EQ(sa->BackendState, "Running");
  EXPECT_EQ(sb->BackendState, "Running");
}

// One node alone on a map without relays has nobody to open a session
// with: it stays Starting, and its Up waits until its context ends.
TEST_F(ServerTest, WithoutRelaysALoneNodeKeepsStarting) {
  control.SetDERPMap(veldcfg::DERPMap{});
  Server& a = NewServer("alone");
  ASSERT_FALSE(a.Start()) << userLog.All();
  platform::Result<ipnstate::Status> sa = platform::NewError("not yet");
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  std::thread up([&, ctx = ctx] { sa = a.Up(ctx); });
  EXPECT_TRUE(vdtest::WaitUntil([&] {
    return a.Backend() && a.Backend()->State() == ipn::State::Starting && a.VeldrosinIPs().first.IsValid();
  })) << userLog.All();
  cancel();
  up.join();
  ASSERT_FALSE(sa.ok());
  EXPECT_TRUE(platform::Is(sa.error(), platform::ErrCanceled)) << sa.error().Message();
  EXPECT_NE(sa.error().Message().find("the backend is Starting"), std::string::npos) << sa.error().Message();
}

// A user dial of one node's dialer to a peer's address goes through both
// userspace stacks and the veldnet: it connects from the node's own
// address and carries bytes both ways.
TEST_F(ServerTest, AUserDialToAPeerGoesThroughTheStacks) {
  Server& a = NewServer("alpha");
  Server& b = NewServer("beta");
  ASSERT_FALSE(b.Start()) << userLog.All();
  b.Backend()->SetPeerAPIServerFactory([](bool) { return std::make_shared<echoPeerAPI>(); });
  auto sb = b.Up(Deadline());
  ASSERT_TRUE(sb.ok()) << sb.error().Message() << "\n" << userLog.All();
  auto sa = a.Up(Deadline());
  ASSERT_TRUE(sa.ok()) << sa.error().Message() << "\n" << userLog.All();
  const platform::net::Addr a_ip = a.VeldrosinIPs().first, b_ip = b.VeldrosinIPs().first;
  ASSERT_TRUE(a_ip.IsValid() && b_ip.IsValid());

  // Beta's peer API listens once a map with its addresses arrived (alpha's
  // joining brings one at the latest); alpha knows beta as a peer.
  uint16_t port = 0;
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    auto [p, ok] = b.Backend()->GetPeerAPIPort(b_ip);
    port = p;
    return ok;
  }));
  std::shared_ptr<vddial::Dialer> dialer = a.Backend()->Sys().Dialer.Get();
  ASSERT_TRUE(dialer);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return dialer->UseNetstackForIP(b_ip); }));
  EXPECT_FALSE(dialer->UseNetstackForIP(platform::net::MustParseAddr("127.0.0.1")));

  const std::string target = platform::net::AddrPort(b_ip, port).String();
  auto c = dialer->UserDial(Deadline(), "tcp", target);
  ASSERT_TRUE(c.ok()) << target << ": " << c.error().Message();
  EXPECT_EQ((*c)->LocalAddr().IPPort().Address(), a_ip);
  EXPECT_EQ((*c)->RemoteAddr().IPPort().String(), target);
  const std::string hello = "hello over the veldnet";
  ASSERT_FALSE((*c)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())).err);
  ASSERT_FALSE((*c)->SetReadDeadline(platform::Time::Now().Add(60 * Second)));
  std::string text;
  for (;;) {
    uint8_t buf[256];
    platform::io::IoResult r = (*c)->Read(buf);
    text.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) {
      ASSERT_EQ(r.err, platform::io::ErrEOF) << r.err.Message();
      break;
    }
  }
  EXPECT_TRUE(text.starts_with(a_ip.String() + ":")) << text;
  EXPECT_TRUE(text.ends_with(" " + hello)) << text;
}

// One request written raw on a fresh connection to a node's local API; the
// bytes that come back until want is among them (or the connection ends).
class rawLocalAPI {
 public:
  rawLocalAPI(Server& s, const std::string& request) {
    auto c = s.LocalClient().Dial(platform::Background(), "tcp", "local-veldrosind.sock:80");
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
    if (!c.ok()) return;
    conn = std::move(*c);
    Write(request);
  }
  void Write(const std::string& s) {
    ASSERT_TRUE(conn);
    EXPECT_FALSE(conn->Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())).err);
  }
  bool ReadUntil(std::string_view want) {
    if (!conn) return false;
    (void)conn->SetReadDeadline(platform::Time::Now().Add(60 * Second));  // bounds a hung tunnel
    while (got.find(want) == std::string::npos) {
      uint8_t buf[4096];
      platform::io::IoResult r = conn->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    return got.find(want) != std::string::npos;
  }
  std::unique_ptr<platform::net::Conn> conn;
  std::string got;
};

std::string dialRequest(const std::string& host, uint16_t port) {
  return "POST /localapi/v0/dial HTTP/1.1\r\nHost: local-veldrosind.sock\r\nConnection: upgrade\r\n"
         "Upgrade: vd-dial\r\nDial-Host: " + host + "\r\nDial-Port: " + std::to_string(port) +
         "\r\nContent-Length: 0\r\n\r\n";
}

// The local API's "dial" of alpha tunnels to beta's peer API through the
// network (101, then the bytes both ways), and answers an address outside
// the network with Dial-Self instead of dialling it.
TEST_F(ServerTest, TheDialRouteTunnelsToAPeerAndSendsOtherAddressesBack) {
  Server& a = NewServer("alpha");
  Server& b = NewServer("beta");
  ASSERT_FALSE(b.Start()) << userLog.All();
  b.Backend()->SetPeerAPIServerFactory([](bool) { return std::make_shared<echoPeerAPI>(); });
  auto sb = b.Up(Deadline());
  ASSERT_TRUE(sb.ok()) << sb.error().Message() << "\n" << userLog.All();
  auto sa = a.Up(Deadline());
  ASSERT_TRUE(sa.ok()) << sa.error().Message() << "\n" << userLog.All();
  const platform::net::Addr a_ip = a.VeldrosinIPs().first, b_ip = b.VeldrosinIPs().first;
  uint16_t port = 0;
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    auto [p, ok] = b.Backend()->GetPeerAPIPort(b_ip);
    port = p;
    return ok;
  }));
  std::shared_ptr<vddial::Dialer> dialer = a.Backend()->Sys().Dialer.Get();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return dialer->UseNetstackForIP(b_ip); }));

  rawLocalAPI tunnel(a, dialRequest(b_ip.String(), port));
  ASSERT_TRUE(tunnel.ReadUntil("\r\n\r\n")) << tunnel.got;
  EXPECT_TRUE(tunnel.got.starts_with("HTTP/1.1 101 ")) << tunnel.got;
  EXPECT_NE(tunnel.got.find("Upgrade: vd-dial\r\n"), std::string::npos) << tunnel.got;
  const std::string head = tunnel.got.substr(0, tunnel.got.find("\r\n\r\n") + 4);
  tunnel.Write("hello through the tunnel");
  // The peer answers with the caller's address inside the network and what
  // it read, then closes, which ends the tunnel.
  EXPECT_TRUE(tunnel.ReadUntil(" hello through the tunnel")) << tunnel.got;
  EXPECT_EQ(tunnel.got.substr(head.size()).rfind(a_ip.String() + ":", 0), 0u) << tunnel.got;
  EXPECT_FALSE(tunnel.ReadUntil("more")) << "the peer's close ends the tunnel";

  rawLocalAPI self(a, dialRequest("203.0.113.9", 443));
  ASSERT_TRUE(self.ReadUntil("\r\n\r\n")) << self.got;
  EXPECT_TRUE(self.got.starts_with("HTTP/1.1 200 ")) << self.got;
  EXPECT_NE(self.got.find("Dial-Self: true\r\n"), std::string::npos) << self.got;
  EXPECT_NE(self.got.find("Dial-Addr: 203.0.113.9:443\r\n"), std::string::npos) << self.got;
}

}  // namespace
}  // namespace vd::vdnet

namespace vd::vdnet {
namespace {

// The peer API the embedded server installs: each node listens at the port
// derived from its IPv4 address for both families and advertises it; a
// peer's request through its own stack gets the hello page naming the
// peer, a "peerapi" ping succeeds, and the operating system's listener
// turns away whoever is not a node of the veldnet.
TEST_F(ServerTest, ThePeerAPIAnswersPeersAndRefusesOthers) {
  control.SetGiveIPv6(true);
  control.SetGrantPeerAPICapabilities(true);
  Server& a = NewServer("alpha");
  Server& b = NewServer("beta");
  auto sb = b.Up(Deadline());
  ASSERT_TRUE(sb.ok()) << sb.error().Message() << "\n" << userLog.All();
  auto sa = a.Up(Deadline());
  ASSERT_TRUE(sa.ok()) << sa.error().Message() << "\n" << userLog.All();
  const platform::net::Addr a4 = a.VeldrosinIPs().first;
  const platform::net::Addr b4 = b.VeldrosinIPs().first, b6 = b.VeldrosinIPs().second;
  ASSERT_TRUE(a4.IsValid() && b4.IsValid() && b6.IsValid());

  for (Server* s : {&a, &b}) {
    const platform::net::Addr ip4 = s->VeldrosinIPs().first, ip6 = s->VeldrosinIPs().second;
    uint16_t port = 0;
    ASSERT_TRUE(vdtest::WaitUntil([&] {
      auto [p, ok] = s->Backend()->GetPeerAPIPort(ip4);
      port = p;
      return ok;
    }));
    // The derived ports first; another process may hold some of them.
    bool derived = false;
    for (int n = 0; n < 5; ++n) derived = derived || port == ipnlocal::peerAPIPortForTry(ip4, n);
    EXPECT_TRUE(derived || port != 0) << port;
    EXPECT_EQ(s->Backend()->GetPeerAPIPort(ip6), (std::pair<uint16_t, bool>{port, true}));
  }

  // Alpha learns beta's advertised ports from the map.
  std::string base;
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    std::shared_ptr<const netmap::NetworkMap> nm = a.Backend()->currentNode()->netMapWithPeers();
    if (!nm) return false;
    for (const veldcfg::NodeView& p : nm->Peers) {
      if (!p.Addresses().empty() && p.Addresses()[0].Address() == b4) base = ipnlocal::peerAPIBase(nm.get(), p.get());
    }
    return !base.empty();
  })) << userLog.All();
  const uint16_t b_port = b.Backend()->GetPeerAPIPort(b4).first;
  EXPECT_EQ(base, ipnlocal::peerAPIURL(b4, b_port));

  std::shared_ptr<vddial::Dialer> dialer = a.Backend()->Sys().Dialer.Get();
  ASSERT_TRUE(dialer);
  auto res = dialer->PeerAPIHTTPClient().Get(Deadline(), base + "/");
  ASSERT_TRUE(res.ok()) << res.error().Message();
  auto page = platform::http::ReadAll(*res->body);
  (void)res->body->Close();  // read to its end
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(res->status_code, 200);
  EXPECT_NE(page->find(platform::Sprintf("<h1>Hello, alice (%v)</h1>", a4)), std::string::npos) << *page;
  EXPECT_NE(page->find("Your device is alpha."), std::string::npos) << *page;
  EXPECT_NE(page->find("<p>You are the owner of this node."), std::string::npos) << *page;

  // The debug pages, with the capabilities control grants.
  auto env = dialer->PeerAPIHTTPClient().Get(Deadline(), base + "/v0/env");
  ASSERT_TRUE(env.ok()) << env.error().Message();
  auto env_body = platform::http::ReadAll(*env->body);
  (void)env->body->Close();  // read to its end
  EXPECT_EQ(env->status_code, 200) << (env_body.ok() ? *env_body : "");
  EXPECT_EQ(env->header.Get("Content-Type"), "application/json");
  // Beta's transport page, rendered from its real state: alpha is its one
  // peer, under alpha's host name.
  auto roz = dialer->PeerAPIHTTPClient().Get(Deadline(), base + "/v0/rozivodod");
  ASSERT_TRUE(roz.ok()) << roz.error().Message();
  auto roz_body = platform::http::ReadAll(*roz->body);
  (void)roz->body->Close();  // read to its end
  ASSERT_TRUE(roz_body.ok()) << roz_body.error().Message();
  EXPECT_EQ(roz->status_code, 200) << *roz_body;
  EXPECT_TRUE(roz_body->starts_with("<h1>rozivodod</h1><h2 id=derp>")) << *roz_body;
  EXPECT_NE(roz_body->find("<h2 id=bykey><a href=#bykey>#</a> endpoints by key</h2>"), std::string::npos) << *roz_body;
  ASSERT_NE(roz_body->find("<h3 id="), std::string::npos) << *roz_body;
  EXPECT_EQ(roz_body->find("<h3 id="), roz_body->rfind("<h3 id=")) << *roz_body;
  EXPECT_NE(roz_body->find(" - alpha</h3>"), std::string::npos) << *roz_body;

  auto ping = a.Backend()->Ping(Deadline(), b4, "peerapi", 0);
  ASSERT_TRUE(ping.ok()) << ping.error().Message();
  EXPECT_EQ(ping->Err, "");

  // From outside the veldnet: closed without an answer.
  auto c = platform::net::Dial(Deadline(), "tcp", platform::net::AddrPort(platform::net::MustParseAddr("127.0.0.1"), b_port).String());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const std::string req = "GET / HTTP/1.1\r\nHost: peer\r\n\r\n";
  (void)(*c)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));  // may meet a closed end
  ASSERT_FALSE((*c)->SetReadDeadline(platform::Time::Now().Add(60 * Second)));
  uint8_t buf[64];
  platform::io::IoResult r = (*c)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(vdtest::WaitUntil([&] { return log.Has("peerapi: unknown peer 127.0.0.1:"); })) << log.All();
}

}  // namespace
}  // namespace vd::vdnet

namespace vd::vdnet {
namespace {

// A "c2n" ping of the control server is answered over the Noise channel:
// the carried request runs against the node's c2n routes (its handler
// time-out taken from C2n-Handler-Timeout) and the server records the
// HTTP/1.1 answer posted back.
TEST_F(ServerTest, ControlsC2NPingsAreAnswered) {
  static std::once_flag once;
  std::call_once(once, [] {
    feature::c2n::Register();
    // Tells how much time the handler's context leaves.
    ipnlocal::RegisterC2N("GET /test/ctx", [](ipnlocal::LocalBackend&, platform::http::ResponseWriter& w,
                                              platform::http::Request& r) {
      std::optional<platform::Time> d = r.ctx.Deadline();
      const bool ended = static_cast<bool>(r.ctx.Err());
      const platform::Duration left = d ? d->Sub(platform::Time::Now()) : platform::Duration();
      (void)w.Write(ended                                              ? "ended"
                    : left > platform::Duration() && left <= 5 * Second ? "at most 5s"
                                                                        : "more");
    });
  });
  Server& a = NewServer("alpha");
  auto sa = a.Up(Deadline());
  ASSERT_TRUE(sa.ok()) << sa.error().Message() << "\n" << userLog.All();
  std::optional<veldcfg::Node> me;
  for (const veldcfg::Node& n : control.Nodes()) {
    if (n.Name.starts_with("alpha.")) me = n;
  }
  ASSERT_TRUE(me);
  struct Case {
    std::string name, request;
    std::string answerStart, answerPart;
  } cases[] = {
      {"echo", "POST /echo HTTP/1.1\r\nHost: node\r\nContent-Length: 4\r\n\r\nping", "HTTP/1.1 200 OK\r\n",
       "\r\n\r\nping"},
      {"a time-out of 5s", "GET /test/ctx HTTP/1.1\r\nHost: node\r\nC2n-Handler-Timeout: 5s\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "\r\n\r\nat most 5s"},
      {"a time-out that does not parse", "GET /test/ctx HTTP/1.1\r\nHost: node\r\nC2n-Handler-Timeout: five\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "\r\n\r\nended"},
      {"the network map without its peers", "POST /debug/netmap HTTP/1.1\r\nHost: node\r\nContent-Length: 25\r\n\r\n"
       "{\"omitFields\":[\"Peers\"]}\n", "HTTP/1.1 200 OK\r\n", "{\"current\":{"},
      {"an unknown path", "GET /nowhere HTTP/1.1\r\nHost: node\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
       "unknown c2n path"},
      {"a log flush wakes the uploader", "POST /logtail/flush HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 204 No Content\r\n", "\r\n\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "c2n" + std::to_string(n++);
    veldcfg::MapResponse mr;
    mr.PingRequest = std::make_shared<veldcfg::PingRequest>();
    mr.PingRequest->URL = control.PingURL(name, true);
    mr.PingRequest->Types = "c2n";
    mr.PingRequest->Payload = platform::json::Bytes(c.request.begin(), c.request.end());
    control.SendToNode(me->Key, mr);
    ASSERT_TRUE(vdtest::WaitUntil([&] { return !control.PingAnswers(name).empty(); })) << log.All();
    const auto answers = control.PingAnswers(name);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].method, "POST");
    EXPECT_TRUE(answers[0].noise);
    EXPECT_TRUE(answers[0].body.starts_with(c.answerStart)) << answers[0].body;
    EXPECT_NE(answers[0].body.find(c.answerPart), std::string::npos) << answers[0].body;
  }
}

}  // namespace
}  // namespace vd::vdnet

namespace vd::vdnet {
namespace {

constexpr const char* kPeerDNSInside = "VD_VDNET_PEER_DNS_NETNS_INSIDE";

// In a namespace whose resolv.conf names unbound on 127.0.0.1, serving the
// test names on 198.51.100.0/24, this binary runs the server tests below:
// names resolved through an exit node's peer API, and an app connector's
// domain resolved through its peer API.
TEST(ServerNetns, DNSThroughPeerAPIs) {
  if (std::string why = vdtest::CannotRunNamespaceTests(kPeerDNSInside, {"ip", "unbound"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  vdtest::Topology t("vdnetdns");
  ASSERT_TRUE(t.Add({"a"}));
  // An interface beside loopback with a default route: without one the
  // nodes see no network and never reach the relay.
  ASSERT_TRUE(t.Ip("a",
                   "link add v0 type veth peer name v1\naddr add 10.99.0.1/24 dev v0\nlink set v0 up\n"
                   "link set v1 up\nroute add default via 10.99.0.2 dev v0\n"));
  const std::string conf = t.dir().WriteFile(
      "unbound.conf",
      "server:\n  interface: 127.0.0.1\n  port: 53\n  do-ip6: no\n  do-daemonize: no\n  use-syslog: no\n"
      "  logfile: \"\"\n  verbosity: 0\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n  directory: \"" +
          t.dir().path() +
          "\"\n  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
          "  local-zone: \"test.\" static\n"
          "  local-data: \"host.test. IN A 198.51.100.7\"\n"
          "  local-data: \"blocked.test. IN A 198.51.100.8\"\n"
          "remote-control:\n  control-enable: no\n");
  t.Background("a", {vdtest::FindTool("unbound"), "-d", "-c", conf});
  // ip netns exec gives the namespace this resolv.conf; it goes with the test.
  struct Etc {
    std::filesystem::path dir;
    ~Etc() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } etc{"/etc/netns/" + t.NS("a")};
  std::filesystem::create_directories(etc.dir);
  std::ofstream(etc.dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n";
  t.RunInside("a", {std::string(kPeerDNSInside) + "=1"}, "ServerTest.InNamespace*");
}

namespace dm = platform::dnsmessage;

// The answer's RCODE and its A records, as "RCODE a.b.c.d ...".
std::string Summary(const std::vector<uint8_t>& msg) {
  dm::Parser p;
  auto h = p.Start(msg);
  if (!h.ok()) return "unparsable: " + h.error().Message();
  std::string out = std::to_string(static_cast<int>(h->RCode));
  if (p.SkipAllQuestions()) return out + " bad questions";
  while (auto rh = p.NextHeader(dm::Section::Answers)) {
    if (rh->Type == dm::Type::A) {
      auto a = p.AResource();
      if (!a.ok()) return out + " bad A";
      out += " " + platform::net::Addr::From4(a->A).String();
    } else if (p.SkipResource()) {
      return out + " bad answer";
    }
  }
  return out;
}

TEST_F(ServerTest, InNamespaceANodeUsingAnExitNodeResolvesThroughItsPeerAPI) {
  if (!std::getenv(kPeerDNSInside)) GTEST_SKIP() << "run by ServerNetns.DNSThroughPeerAPIs inside its namespace";
  control.SetExitNodeFilteredSet({"blocked.test"});
  Server& exit = NewServer("exit");
  Server& desk = NewServer("desk");
  auto se = exit.Up(Deadline());
  ASSERT_TRUE(se.ok()) << se.error().Message() << "\n" << userLog.All();
  auto sd = desk.Up(Deadline());
  ASSERT_TRUE(sd.ok()) << sd.error().Message() << "\n" << userLog.All();

  auto ask = [&](const char* name) -> std::string {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 10 * Second);
    auto got = desk.Backend()->QueryDNS(ctx, name, static_cast<uint16_t>(dm::Type::A));
    cancel();
    return got.ok() ? Summary(got->first) : "error: " + got.error().Message();
  };
  // Without an exit node the node has no resolver for the name.
  const std::string before = ask("host.test");
  EXPECT_EQ(before.find("198.51.100.7"), std::string::npos) << before;

  ipn::MaskedPrefs adv;
  adv.Prefs.AdvertiseRoutes = {platform::net::MustParsePrefix("0.0.0.0/0"), platform::net::MustParsePrefix("::/0")};
  adv.AdvertiseRoutesSet = true;
  ASSERT_TRUE(exit.LocalClient().EditPrefs(Deadline(), adv).ok());
  veldcfg::StableNodeID exit_id;
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    std::shared_ptr<const netmap::NetworkMap> nm = desk.Backend()->currentNode()->netMapWithPeers();
    if (!nm) return false;
    for (const veldcfg::NodeView& p : nm->Peers) {
      if (p.get()->Hostinfo.valid() && p.get()->Hostinfo.get()->Hostname == "exit") {
        for (const auto& r : p.get()->AllowedIPs) {
          if (r.Bits() == 0) exit_id = p.get()->StableID;
        }
      }
    }
    return !exit_id.IsEmpty();
  })) << userLog.All();
  ipn::MaskedPrefs use;
  use.Prefs.ExitNodeID = exit_id;
  use.ExitNodeIDSet = true;
  ASSERT_TRUE(desk.LocalClient().EditPrefs(Deadline(), use).ok());

  // The exit node's peer API and its system resolver (unbound) answer.
  std::string got;
  EXPECT_TRUE(vdtest::WaitUntil([&] { return (got = ask("host.test")) == "0 198.51.100.7"; }, 60 * Second)) << got;
  EXPECT_EQ(ask("nothing.test"), "3");  // NXDOMAIN
  // A name of the filtered set: the exit node refuses it.
  EXPECT_EQ(ask("blocked.test"), "5");
}

TEST_F(ServerTest, InNamespaceAPeersLookupThroughAnAppConnectorMakesItAdvertiseTheAddress) {
  if (!std::getenv(kPeerDNSInside)) GTEST_SKIP() << "run by ServerNetns.DNSThroughPeerAPIs inside its namespace";
  Server& conn = NewServer("conn");
  Server& desk = NewServer("desk");
  auto sc = conn.Up(Deadline());
  ASSERT_TRUE(sc.ok()) << sc.error().Message() << "\n" << userLog.All();
  auto sd = desk.Up(Deadline());
  ASSERT_TRUE(sd.ok()) << sd.error().Message() << "\n" << userLog.All();
  auto node = [&](const std::string& host) -> std::optional<veldcfg::Node> {
    for (veldcfg::Node& n : control.Nodes()) {
      if (n.Hostinfo.valid() && n.Hostinfo.get()->Hostname == host) return std::move(n);
    }
    return std::nullopt;
  };
  const std::optional<veldcfg::Node> me = node("conn");
  ASSERT_TRUE(me);
  veldcfg::NodeCapMap caps;
  ASSERT_FALSE(platform::json::Unmarshal(R"({")" + std::string(appctype::AppConnectorsAttrName) +
                                             R"(":[{"name":"apps","domains":["host.test"],"connectors":["*"]}]})",
                                         caps));
  control.SetNodeCapMap(me->Key, caps);
  ipn::MaskedPrefs offer;
  offer.Prefs.AppConnector.Advertise = true;
  offer.AppConnectorSet = true;
  ASSERT_TRUE(conn.LocalClient().EditPrefs(Deadline(), offer).ok());
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    auto ac = conn.Backend()->AppConnector();
    return ac && ac->DomainRoutes().contains("host.test");
  })) << userLog.All();

  // The desk asks the connector's peer API for the domain.
  std::string base;
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    std::shared_ptr<const netmap::NetworkMap> nm = desk.Backend()->currentNode()->netMapWithPeers();
    if (!nm) return false;
    for (const veldcfg::NodeView& p : nm->Peers) {
      if (p.get()->Hostinfo.valid() && p.get()->Hostinfo.get()->Hostname == "conn") {
        base = ipnlocal::peerAPIBase(nm.get(), p.get());
      }
    }
    return !base.empty();
  })) << userLog.All();
  std::shared_ptr<vddial::Dialer> dialer = desk.Backend()->Sys().Dialer.Get();
  ASSERT_TRUE(dialer);
  auto res = dialer->PeerAPIHTTPClient().Get(Deadline(), base + "/dns-query?q=host.test");
  ASSERT_TRUE(res.ok()) << res.error().Message();
  auto body = platform::http::ReadAll(*res->body);
  (void)res->body->Close();  // read to its end
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(res->status_code, 200) << *body;
  EXPECT_NE(body->find("198.51.100.7"), std::string::npos) << *body;

  // The connector learned the address and advertises it to control.
  const auto want = platform::net::MustParsePrefix("198.51.100.7/32");
  std::string routes;
  EXPECT_TRUE(vdtest::WaitUntil([&] {
    std::optional<veldcfg::Node> n = node("conn");
    if (!n) return false;
    routes = platform::json::Marshal(n->Hostinfo.get()->rare->RoutableIPs);
    const auto& r = n->Hostinfo.get()->rare->RoutableIPs;
    return std::find(r.begin(), r.end(), want) != r.end();
  })) << routes;
}

}  // namespace
}  // namespace vd::vdnet
