// The peer API server over a backend holding a small map: the ports of
// listen and its fall-backs, callers identified per connection, requests
// validated, routed and answered (over HTTP/1.1 and h2c through
// ServeConn), the debug rule, and the DNS endpoint over a strict fake
// resolver.

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "health/debug.h"
#include "ipn/ipnlocal/drive.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/package.h"
#include "ipn/ipnlocal/peerapi.h"
#include "net/memnet/memnet.h"
#include "platform/dnsmessage/builder.h"
#include "platform/dnsmessage/parser.h"
#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/http2/http2.h"
#include "platform/json/document.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

namespace http = platform::http;
using platform::net::Addr;
using platform::net::AddrPort;
using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;
using platform::net::MustParsePrefix;

TEST(PeerAPIPortTest, PortsFollowTheLastThreeBytes) {
  struct Case {
    const char* ip;
    std::array<uint16_t, 5> ports;
  } cases[] = {
      {"100.64.0.1", {58436, 36467, 45098, 55837, 52376}},
      {"100.101.102.103", {59395, 54874, 48237, 64336, 37223}},
      // The same last three bytes give the same ports in either family.
      {"fd7a:115c:a1e0::40:1", {58436, 36467, 45098, 55837, 52376}},
      {"fd7a:115c:a1e0::65:6667", {59395, 54874, 48237, 64336, 37223}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    for (int n = 0; n < 5; ++n) EXPECT_EQ(peerAPIPortForTry(MustParseAddr(c.ip), n), c.ports[n]) << n;
  }
}

// The buffer starts at 4096 bytes and doubles until the reported size is smaller than the buffer
// or the buffer has reached 2 MiB. A dump of 4096 bytes therefore costs a second call with 8192,
// and one of 3 MiB goes through ten sizes and comes back cut to 2,097,152 bytes.
TEST(PeerAPIPortTest, TaskDumpGrowsItsBufferUntilTheDumpFitsOrTwoMebibytes) {
  struct Case {
    size_t dump;
    std::vector<size_t> tries;
    size_t got;
  } cases[] = {
      {100, {4096}, 100},
      // Filling the buffer exactly is not accepted: it may have been cut.
      {4096, {4096, 8192}, 4096},
      {3u << 20, {4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288, 1u << 20, 2u << 20}, 2u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    std::vector<size_t> tries;
    const std::string dump = takeTaskDump([&](std::span<char> buf) {
      tries.push_back(buf.size());
      // The fake writes no more than fits but reports the full size, so in the last case it
      // answers 3,145,728 for a buffer of 2,097,152. The size check below then proves that
      // takeTaskDump does not take the reported number as the length of its text.
      std::fill_n(buf.data(), std::min(buf.size(), c.dump), 'x');
      return c.dump;
    });
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(dump.size(), c.got);
  }
}

// A listen function that refuses the ports it is told are busy (or all),
// and opens the others on loopback, recording every address asked for.
struct fakeListen {
  // One entry for each attempt, in order, as network and address with a space between, such as
  // "tcp4 :58436". Tests compare the whole list, so it shows both the order of the attempts and
  // where they stopped.
  std::vector<std::string> asked;
  std::set<uint16_t> busy;
  bool all_fail = false;
  peerAPIListenFunc Func() {
    // The returned function keeps a pointer to this object, so the fakeListen must outlive each
    // call made through the server that holds the function.
    return [this](std::string_view network, std::string_view address) -> platform::Result<std::unique_ptr<platform::net::Listener>> {
      asked.push_back(std::string(network) + " " + std::string(address));
      auto hp = platform::net::SplitHostPort(address);
      const int port = std::stoi(hp->second);
      if (all_fail || busy.contains(static_cast<uint16_t>(port))) return platform::NewError("address already in use");
      // The socket is opened on loopback with a port the system picks, whatever address was asked
      // for, so the test machine needs none of the map's addresses. The port of this listener says
      // nothing about the port requested; that is in asked.
      return platform::net::Listen("tcp", "127.0.0.1:0");
    };
  }
};

// Runs requests through a real peerAPIServer without a network: Serve starts a thread that hands
// one end of an in-memory connection to ServeConn, and Do sends a single HTTP request over the
// other end. A test sets the flags it needs, calls InstallMap again if it changed them, then
// SetFilter, and then UseServer, which has to come before the first request because the initial
// server has no backend.
class PeerAPIServeTest : public BackendTest {
 protected:
  void SetUp() override {
    Make();
    InstallMap();
  }
  void TearDown() override {
    // Joined before the base class tears down, because a thread inside ServeConn still uses the
    // server and its backend. A join waits until ServeConn returns, so a test has to let its
    // connections end or it hangs here.
    for (auto& t : threads_) t.join();
    BackendTest::TearDown();
  }
  // Self 100.64.0.1 and fd7a::1 (user 7); peers: 2 of the same user, 3 and
  // 4 (with a masquerade address for this node) of user 8, 5 of the same
  // user allowed only unsigned access, 6 of the same user but tagged.
  void InstallMap() {
    // Makes a fresh node key on each call, so a second InstallMap gives all nodes new keys while
    // their IDs, users and addresses stay the same. Tests therefore pick out a peer by its
    // address.
    auto node = [](int64_t id, int64_t user, std::vector<std::string> addrs, std::string name) {
      veldcfg::Node n;
      n.ID = veldcfg::NodeID(id);
      n.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", id));
      n.User = veldcfg::UserID(user);
      n.Key = key::NewNode().Public();
      n.ComputedName = std::move(name);
      for (const auto& a : addrs) n.Addresses.push_back(MustParsePrefix(a));
      return n;
    };
    veldcfg::Node self = node(1, 7, {"100.64.0.1/32", "fd7a::1/128"}, "self");
    // Both flags are read only while the map is being built. A test that changes selfCanDebug or
    // selfTagged afterwards has to call InstallMap again, or the backend keeps the old self node.
    if (selfCanDebug) self.CapMap[std::string(veldcfg::kCapabilityDebug)] = {};
    if (selfTagged) self.Tags = {"tag:server"};
    veldcfg::Node masq = node(4, 8, {"100.64.0.4/32"}, "masq");
    masq.rare.mut().SelfNodeV4MasqAddrForThisPeer = MustParseAddr("10.9.9.1");
    veldcfg::Node unsigned_only = node(5, 7, {"100.64.0.5/32"}, "unsigned");
    unsigned_only.UnsignedPeerAPIOnly = true;
    veldcfg::Node tagged = node(6, 7, {"100.64.0.6/32", "fd7a::6/128"}, "tagged");
    tagged.Tags = {"tag:ci"};
    auto nm = std::make_shared<netmap::NetworkMap>();
    nm->SelfNode = json::NewView(std::move(self));
    // The angle brackets in this name, and those in the display name of user 7 below, are there
    // for the greeting page: it has to print them as &lt; and &gt;, not as markup.
    nm->Peers = {json::NewView(node(2, 7, {"100.64.0.2/32", "fd7a::2/128"}, "laptop<1>")),
                 json::NewView(node(3, 8, {"100.64.0.3/32", "fd7a::3/128"}, "theirs")), json::NewView(std::move(masq)),
                 json::NewView(std::move(unsigned_only)), json::NewView(std::move(tagged))};
    veldcfg::UserProfile u7, u8;
    u7.ID = veldcfg::UserID(7);
    u7.LoginName = "alice@example.com";
    u7.DisplayName = "Alice <A>";
    u8.ID = veldcfg::UserID(8);
    u8.LoginName = "bob@example.com";
    u8.DisplayName = "Bob";
    nm->UserProfiles[u7.ID] = json::NewView(std::move(u7));
    nm->UserProfiles[u8.ID] = json::NewView(std::move(u8));
    // The one name the exit node's resolver filter must refuse. strictResolver asks the filter
    // about it and about ok.example., so the DNS tests can tell a filter that blocks by name from
    // one that refuses or allows everything.
    nm->DNS.ExitNodeFilteredSet = json::List<std::string>{"blocked.example."};
    (void)b->currentNode()->SetNetMap(nm);  // the view alone matters here
  }
  // A filter granting caps to 100.64.0.0/10 towards the self node, and TCP
  // to port 53 of the internet to the callers in internet.
  void SetFilter(std::vector<std::string> caps, std::vector<std::string> internet = {}) {
    // The first match is added even when caps is empty; it then grants nothing. The match for port
    // 53 is added only when internet names callers, so an empty list means that nobody may reach
    // the internet through this node.
    std::vector<filtertype::Match> ms;
    filtertype::Match m;
    m.Srcs.push_back(MustParsePrefix("100.64.0.0/10"));
    for (const auto& c : caps) {
      m.Caps.push_back(filtertype::CapMatch{.Dst = MustParsePrefix("100.64.0.1/32"), .Cap = c,
                                            .Values = json::List<json::RawMessage>{json::RawMessage("1")}});
    }
    ms.push_back(m);
    if (!internet.empty()) {
      filtertype::Match dns;
      for (const auto& s : internet) dns.Srcs.push_back(MustParsePrefix(s));
      dns.IPProto = filtertype::ProtoList({ipproto::TCP});
      dns.Dsts.push_back(filtertype::NetPortRange{.Net = MustParsePrefix("0.0.0.0/0"), .Ports = {53, 53}});
      dns.Dsts.push_back(filtertype::NetPortRange{.Net = MustParsePrefix("::/0"), .Ports = {53, 53}});
      ms.push_back(dns);
    }
    // An exit node counts the internet among its local networks.
    prefixtable::IPSetBuilder local;
    local.AddPrefix(MustParsePrefix("0.0.0.0/0"));
    local.AddPrefix(MustParsePrefix("::/0"));
    local_.push_back(std::make_shared<prefixtable::IPSet>(*local.Build()));
    b->currentNode()->setFilter(
        filter::Filter::New(ms, nullptr, local_.back().get(), nullptr, nullptr, logger::DiscardLogf()));
  }
  // Advertises both default routes through the stored preferences, which is how the node comes to
  // offer an exit node. The fixture has no step that takes the offer back, so it lasts for the
  // rest of the test.
  void OfferExitNode() {
    ASSERT_FALSE(peer->WithProfiles([](profileManager& pm) {
      ipn::Prefs p = pm.CurrentPrefs().AsStruct();
      p.AdvertiseRoutes = json::List<platform::net::Prefix>{MustParsePrefix("0.0.0.0/0"), MustParsePrefix("::/0")};
      return pm.SetPrefs(json::NewView(std::move(p)), ipn::NetworkProfile{});
    }));
  }

  struct Answer {
    // The HTTP status, or -1 when the request got no answer; body then holds the error's message.
    // It stays 0 if the request could not even be built, so neither case can pass for a real
    // status.
    int status = 0;
    http::Header header;
    std::string body;
  };
  // One request from src over a connection of its own through ServeConn.
  Answer Do(const std::string& src, const std::string& method, const std::string& path, http::Header header = {},
           std::string host = "100.64.0.1:1234", std::string body = "") {
    // The dial hook ignores the address it is given and returns the client end from Serve, so the
    // host and port in the URL are never contacted. With keep-alives off, a connection carries one
    // request and the server end can finish after it.
    http::Transport t;
    t.disable_keep_alives = true;
    t.dial = [this, src](const platform::Context&, const std::string&, const std::string&)
        -> platform::Result<std::unique_ptr<platform::net::Conn>> { return Serve(src); };
    http::Client client(&t);
    auto req = http::NewRequest(method, "http://100.64.0.1:1234" + path,
                                body.empty() ? nullptr : http::StringBody(std::move(body)));
    EXPECT_TRUE(req.ok());
    if (!req.ok()) return {};
    req->header = std::move(header);
    // Sent as the Host header in place of the URL's host. It is what the server compares with its
    // own addresses, so tests change it to reach the validation rules while the dialled URL stays
    // the same.
    req->host = std::move(host);
    // Guards against a hang and is not a limit under test. No clock is passed, unlike in
    // handleDNSQuery, which takes the backend's clock for its timeout.
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 60 * platform::Second);
    // The body is read under the request's context: cancelling it first
    // would end a read of a body larger than what already arrived.
    auto res = client.Do(ctx, *req);
    if (!res.ok()) {
      cancel();
      return Answer{-1, {}, res.error().Message()};
    }
    auto text = http::ReadAll(*res->body);
    (void)res->body->Close();  // read to its end
    cancel();
    EXPECT_TRUE(text.ok()) << path << ": " << text.error().Message();
    return Answer{res->status_code, res->header, text.ok() ? *text : ""};
  }
  // The client end of a connection whose server end ServeConn serves as
  // coming from src.
  std::unique_ptr<platform::net::Conn> Serve(const std::string& src) {
    auto [client, server] = memnet::NewConn("peerapi", memnet::kMaxBuf);
    auto s = std::make_shared<std::unique_ptr<platform::net::Conn>>(std::move(server));
    // The thread holds its own reference to the server, so a later UseServer can replace the
    // member while this connection is still being served. The server end is moved into ServeConn,
    // which owns it from then on.
    threads_.emplace_back([ps = ps, src, s] { ps->ServeConn(MustParseAddrPort(src), std::move(*s)); });
    return std::move(client);
  }

  std::vector<std::shared_ptr<prefixtable::IPSet>> local_;  // every filter's, kept while it may be in use
  // The default gives callers of the same user the debug pages; only the debug rule's own test
  // turns it off.
  bool selfCanDebug = true;
  bool selfTagged = false;
  // A placeholder with an empty backend pointer, so that the member is not null before UseServer
  // runs.
  std::shared_ptr<peerAPIServer> ps = std::make_shared<peerAPIServer>(std::weak_ptr<LocalBackend>(), nullptr);
  std::vector<std::thread> threads_;

  // Without a resolver the DNS endpoint answers 501 before it looks at access or at the query.
  // Each call makes a new server, so listenFunc, netstackOnly and the header timeout have to be
  // set after it, not before.
  void UseServer(std::shared_ptr<peerDNSQueryHandler> resolver = nullptr) {
    ps = std::make_shared<peerAPIServer>(b, std::move(resolver));
  }
};

// Goes through listen's three outcomes in order: the first derived port is free, all five are busy
// and port 0 is taken, and everything fails, yet a listener still comes back. In the last case
// listen returns a result and not an error, because connections can still arrive from the TCP/IP
// stack.
TEST_F(PeerAPIServeTest, ListenTriesFiveDerivedPortsThenAnyThenGivesAFakeListener) {
  UseServer();
  const Addr ip = MustParseAddr("100.64.0.1");
  fakeListen fl;
  ps->listenFunc = fl.Func();
  ps->netstackOnly = true;
  auto ln = ps->listen(ip, 0);
  ASSERT_TRUE(ln.ok());
  EXPECT_EQ(fl.asked, (std::vector<std::string>{"tcp4 :58436"})) << "netstack only: every local address";
  (void)(*ln)->Close();  // a loopback socket of the test

  fl.asked.clear();
  // These are the five ports that peerAPIPortForTry gives for the bytes 40 00 01, so each derived
  // attempt fails and the sixth, for port 0, succeeds. The list checked below then has exactly six
  // entries, with the IPv6 address in brackets.
  fl.busy = {58436, 36467, 45098, 55837, 52376};
  ps->netstackOnly = false;
  ln = ps->listen(MustParseAddr("fd7a:115c:a1e0::40:1"), 0);
  ASSERT_TRUE(ln.ok());
  EXPECT_EQ(fl.asked, (std::vector<std::string>{
                          "tcp6 [fd7a:115c:a1e0::40:1]:58436", "tcp6 [fd7a:115c:a1e0::40:1]:36467",
                          "tcp6 [fd7a:115c:a1e0::40:1]:45098", "tcp6 [fd7a:115c:a1e0::40:1]:55837",
                          "tcp6 [fd7a:115c:a1e0::40:1]:52376", "tcp6 [fd7a:115c:a1e0::40:1]:0"}));
  (void)(*ln)->Close();  // a loopback socket of the test

  // Every attempt fails: the fake listener at port 1, whose Accept waits
  // for Close; the accept loop then ends without a line.
  fl.all_fail = true;
  ln = ps->listen(ip, 0);
  ASSERT_TRUE(ln.ok());
  EXPECT_TRUE(log.Has("peerapi: failed to do peerAPI listen, harmless (netstack available) but error was: "
                      "address already in use"));
  // Port 1 marks the fake listener: no attempt asked for it, so it can't come from a socket that
  // was opened.
  EXPECT_EQ((*ln)->Addr().IPPort(), AddrPort(ip, 1));
  auto pln = std::make_shared<peerAPIListener>();
  pln->ip = ip;
  pln->ln = std::move(*ln);
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    ps->serve(pln);
    ended = true;
  });
  EXPECT_FALSE(ended.load()) << "Accept waits";
  log.Clear();
  ASSERT_FALSE(pln->ln->Close());
  // Returns only if Close woke the waiting Accept and serve then left its loop. If Accept kept
  // waiting after Close, the test would hang here.
  loop.join();
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(pln->ln->Close()) << "a second Close is no error";
  EXPECT_EQ(log.Count("peerapi"), 0) << "the loop ends silently";
}

// Each case is one GET over a fresh connection, checked for status, part of the body, the browser
// headers and a log line. The metrics are compared as differences, since other tests in the same
// process may already have raised them.
TEST_F(PeerAPIServeTest, ValidationRoutingAndHeaders) {
  // Without this the folder paths have no handler and would be answered like an unknown path. The
  // call registers at most once per process, so it can be repeated in any test.
  registerDrivePeerAPIRoute();
  UseServer();
  const int64_t invalid_before = metrics().peerapi_invalid_requests->Value();
  const int64_t dns_before = metrics().peerapi_dns->Value();
  http::Header browser, deflate, spaces, lang, gzip_only, referer, origin;
  browser.Set("User-Agent", "Mozilla/5.0");
  // These sets mark the limits of what counts as a browser: "deflate" with a quality value does,
  // "deflatex" does not, and a User-Agent with three spaces does while "node b c" with two does
  // not. A language header alone is enough too.
  deflate.Set("Accept-Encoding", "gzip, deflate;q=0.5");
  spaces.Set("User-Agent", "a b c d");
  lang.Set("Accept-Language", "de");
  gzip_only.Set("Accept-Encoding", "gzip, deflatex");
  gzip_only.Set("User-Agent", "node b c");
  // Carries both headers, and its case expects the log to name Referer, which fixes the order of
  // the two checks. The next set has only Origin, so that check is reached as well.
  referer.Set("Referer", "http://evil.example/");
  referer.Set("Origin", "http://evil.example");
  origin.Set("Origin", "http://evil.example");
  struct Case {
    const char* name;
    std::string src, path, host;
    http::Header header;
    int status;
    std::string body;      // a part of the answer
    bool securityHeaders;  // the three headers are there
    std::string log;       // a part of a log line
  } cases[] = {
      {"host peer", "100.64.0.3:40000", "/", "peer", {}, 200,
       "<h1>Hello, Bob (100.64.0.3)</h1>\nThis is my Veldrosin device. Your device is theirs.\n", false, ""},
      {"the owner", "100.64.0.2:40000", "/", "peer", {}, 200,
       "Hello, Alice &lt;A&gt; (100.64.0.2)</h1>\nThis is my Veldrosin device. Your device is laptop&lt;1&gt;.\n"
       "<p>You are the owner of this node.\n",
       false, ""},
      {"a self address with any port", "100.64.0.3:40000", "/", "100.64.0.1:9", {}, 200, "Hello, Bob", false, ""},
      {"an IPv6 self address", "[fd7a::3]:40000", "/", "[fd7a::1]:80", {}, 200, "Hello, Bob (fd7a::3)", false, ""},
      {"a bare self address", "100.64.0.3:40000", "/", "100.64.0.1", {}, 403, "invalid peerapi request\n", false,
       "peerapi: invalid request from 100.64.0.3:40000: "},
      {"another address", "100.64.0.3:40000", "/", "100.64.0.9:80", {}, 403, "invalid peerapi request", false,
       "peerapi: invalid request from 100.64.0.3:40000: 100.64.0.9 not found in self addresses"},
      {"the masquerade address", "100.64.0.4:40000", "/", "10.9.9.1:80", {}, 200, "Hello, Bob", false, ""},
      {"the real address of a masquerading peer", "100.64.0.4:40000", "/", "100.64.0.1:80", {}, 403,
       "invalid peerapi request", false, "100.64.0.1 not found in self addresses"},
      {"masquerade covers IPv4 alone", "100.64.0.4:40000", "/", "[fd7a::1]:80", {}, 200, "Hello", false, ""},
      {"Referer and Origin", "100.64.0.3:40000", "/", "peer", referer, 403, "invalid peerapi request", false,
       "100.64.0.3:40000: unexpected Referer"},
      {"Origin", "100.64.0.3:40000", "/", "peer", origin, 403, "invalid peerapi request", false,
       "100.64.0.3:40000: unexpected Origin"},
      {"DNS without a resolver", "100.64.0.2:40000", "/dns-query", "peer", {}, 501, "DNS not wired up\n", false, ""},
      {"any path behind the DNS prefix", "100.64.0.2:40000", "/dns-queryx", "peer", {}, 501, "DNS not wired up", false,
       ""},
      {"folder sharing, on a node that may not share", "100.64.0.2:40000", "/v0/drive", "peer", {}, 404,
       "velddrive not enabled\n", false, "velddrive: not enabled"},
      {"below the folder prefix", "100.64.0.2:40000", "/v0/drive/docs/a.txt", "peer", {}, 404,
       "velddrive not enabled\n", false, "velddrive: not enabled"},
      {"a name that only begins like it goes to folder sharing too", "100.64.0.2:40000", "/v0/drivex", "peer", {}, 404,
       "velddrive not enabled\n", false, "velddrive: not enabled"},
      {"dots behind the folder prefix reach no other route", "100.64.0.2:40000", "/v0/drive..", "peer", {}, 404,
       "velddrive not enabled\n", false, "velddrive: not enabled"},
      {"an unknown path", "100.64.0.2:40000", "/v0/nothing", "peer", {}, 404, "unsupported peerapi path", false, ""},
      {"a browser", "100.64.0.3:40000", "/", "peer", browser, 200, "Hello", true, ""},
      {"deflate", "100.64.0.3:40000", "/", "peer", deflate, 200, "Hello", true, ""},
      {"three spaces", "100.64.0.3:40000", "/", "peer", spaces, 200, "Hello", true, ""},
      {"a language", "100.64.0.3:40000", "/", "peer", lang, 200, "Hello", true, ""},
      {"node software", "100.64.0.3:40000", "/", "peer", gzip_only, 200, "Hello", false, ""},
      {"headers on refusals too", "100.64.0.3:40000", "/nope", "peer", browser, 404, "unsupported", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a matching line below was written for this request and not for an
    // earlier one with the same refusal.
    log.Clear();
    Answer r = Do(c.src, "GET", c.path, c.header, c.host);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    // An absent header reads as an empty string, so this line checks both directions: the headers
    // must be missing for node software, not only present for browsers.
    EXPECT_EQ(r.header.Get("X-Frame-Options"), c.securityHeaders ? "DENY" : "");
    EXPECT_EQ(r.header.Has("Content-Security-Policy"), c.securityHeaders);
    if (c.securityHeaders) {
      EXPECT_EQ(r.header.Get("Content-Security-Policy"),
                "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem 'none'; "
                "script-src-attr 'none'; style-src 'unsafe-inline'");
      EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(c.log)) << c.log;
    }
  }
  // The five are the cases answered with 403: the bare self address, the foreign address, the real
  // address used by the masquerading peer, and the two with Referer or Origin. A new case that is
  // refused this way raises the number.
  EXPECT_EQ(metrics().peerapi_invalid_requests->Value() - invalid_before, 5);
  // Counts /dns-query and /dns-queryx. Both are counted although they end in 501, so the metric
  // counts requests that reach the DNS route, not answers.
  EXPECT_EQ(metrics().peerapi_dns->Value() - dns_before, 2);
}

TEST_F(PeerAPIServeTest, UnknownCallersAreClosedWithoutAnAnswer) {
  UseServer();
  std::unique_ptr<platform::net::Conn> c = Serve("127.0.0.1:5555");
  const std::string req = "GET / HTTP/1.1\r\nHost: peer\r\n\r\n";
  (void)c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));  // may meet a closed end
  // The read deadline makes a server that holds the connection open show up as a failed check and
  // not as a test that hangs.
  ASSERT_FALSE(c->SetReadDeadline(platform::Time::Now().Add(60 * platform::Second)));
  uint8_t buf[64];
  platform::io::IoResult r = c->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(log.Has("peerapi: unknown peer 127.0.0.1:5555"));
}

TEST_F(PeerAPIServeTest, HTTP2AfterThePreface) {
  UseServer();
  auto cc = platform::http2::ClientConn::New(Serve("100.64.0.3:40000"));
  ASSERT_TRUE(cc.ok()) << cc.error().Message();
  // Two requests go over the one connection, so the second also shows that the server keeps an
  // HTTP/2 connection open after its first answer. Do can't show this, since it dials anew for
  // each request.
  for (int i = 0; i < 2; ++i) {
    auto req = http::NewRequest("GET", "http://peer/");
    ASSERT_TRUE(req.ok());
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 60 * platform::Second);
    auto res = (*cc)->RoundTrip(ctx, *req);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->status_code, 200);
    auto text = http::ReadAll(*res->body);
    cancel();
    ASSERT_TRUE(text.ok()) << text.error().Message();
    EXPECT_NE(text->find("Hello, Bob (100.64.0.3)"), std::string::npos) << *text;
    (void)res->body->Close();  // read to its end
  }
  (void)(*cc)->Close();  // ends the served connection
}

// Whether the server has ended c (a read finds the end, not a time-out).
bool Ended(platform::net::Conn& c, platform::Duration wait) {
  // A read on a silent connection returns when the server ends it or when the deadline passes, and
  // only the error kind tells the two apart: a time-out means it is still open. wait is therefore
  // the longest time spent on an open connection.
  EXPECT_FALSE(c.SetReadDeadline(platform::Time::Now().Add(wait)));
  uint8_t buf[64];
  platform::io::IoResult r = c.Read(buf);
  EXPECT_EQ(r.n, 0u);
  return r.err && !r.err.Timeout();
}

// A peer holds a few silent connections at a time: each newer one closes the
// peer's oldest, while another peer is answered.
TEST_F(PeerAPIServeTest, APeerHoldsAFewSilentConnections) {
  UseServer();
  ps->server().read_header_timeout = 600 * platform::Second;  // only the cap ends one here
  std::vector<std::unique_ptr<platform::net::Conn>> silent;
  const size_t extra = 4;
  for (size_t i = 0; i < http::kExposedMaxConnsPerCaller + extra; ++i) {
    silent.push_back(Serve(platform::Sprintf("100.64.0.3:%d", 41000 + i)));
  }
  EXPECT_EQ(Do("100.64.0.2:40000", "GET", "/").status, 200);
  size_t ended = 0;
  // The connections are accepted and closed on other threads, so the count is taken again until it
  // is reached. It starts from zero in each round because a connection that has ended reads as
  // ended every time.
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    ended = 0;
    for (auto& c : silent) ended += Ended(*c, platform::Millisecond);
    return ended >= extra;
  })) << ended;
  // Rules out that more than the surplus was closed. Only the number is checked: the serving
  // threads run in no fixed order, so the index in silent does not say which connection the server
  // saw first.
  EXPECT_EQ(ended, extra);
  for (auto& c : silent) (void)c->Close();
}

// Each silent connection, and one that stops inside the HTTP/2 preface,
// ends at the time for a first request.
TEST_F(PeerAPIServeTest, SilentConnectionsAndAPartialPrefaceAreCutInTime) {
  UseServer();
  // Real time, unlike the DNS deadline test, which moves the backend's clock. The 60 seconds
  // allowed to Ended below are far longer, so a slow machine does not look like a server that
  // fails to cut.
  ps->server().read_header_timeout = 200 * platform::Millisecond;
  std::vector<std::unique_ptr<platform::net::Conn>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(Serve(platform::Sprintf("100.64.0.3:%d", 41000 + i)));
  // The first 16 of the 24 bytes of the HTTP/2 connection preface. Bytes have arrived, but no
  // request can follow until the rest does, so the time limit must also cover the wait that tells
  // HTTP/2 from HTTP/1.1.
  const std::string part = "PRI * HTTP/2.0\r\n";
  silent.push_back(Serve("100.64.0.3:42000"));
  ASSERT_FALSE(silent.back()->Write(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size())).err);
  for (auto& c : silent) EXPECT_TRUE(Ended(*c, 60 * platform::Second)) << "held past the time for a first request";
}

// The cases spell out the rule: the self node must have the debug capability, and the caller must
// be of the same user or hold the peer capability. Peer 5 meets both conditions and is still
// refused, because it has unsigned access only.
TEST_F(PeerAPIServeTest, DebugPagesNeedTheDebugRule) {
  struct Case {
    const char* name;
    bool selfCap;
    std::vector<std::string> peerCaps;
    std::string src;
    bool allowed;
  } cases[] = {
      {"same user, node capability", true, {}, "100.64.0.2:1", true},
      {"same user without the node capability", false, {}, "100.64.0.2:1", false},
      {"other user", true, {}, "100.64.0.3:1", false},
      {"other user with the peer capability", true, {std::string(veldcfg::kPeerCapabilityDebugPeer)}, "100.64.0.3:1",
       true},
      {"the peer capability without the node capability", false, {std::string(veldcfg::kPeerCapabilityDebugPeer)},
       "100.64.0.3:1", false},
      {"unsigned access only", true, {std::string(veldcfg::kPeerCapabilityDebugPeer)}, "100.64.0.5:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before InstallMap, which reads it. The filter with the peer capability and the new
    // server follow, so each case starts from its own map, grants and server.
    selfCanDebug = c.selfCap;
    InstallMap();
    SetFilter(c.peerCaps);
    UseServer();
    for (const char* path : {"/v0/env", "/v0/metrics", "/v0/sockstats", "/v0/interfaces", "/v0/goroutines",
                             "/v0/dnsfwd", "/v0/rozivodod"}) {
      SCOPED_TRACE(path);
      Answer r = Do(c.src, "GET", path, {}, "peer");
      if (!c.allowed) {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "denied; no debug access\n");
      } else {
        // Only the refusal text is excluded, because the pages differ once access is granted:
        // /v0/dnsfwd, for one, answers 500 while no handler is registered for it.
        EXPECT_NE(r.body, "denied; no debug access\n");
      }
    }
  }
}

struct envPage {
  veldcfg::Hostinfo Hostinfo;
  // Starts at 0, so the -1 expected below can only have come from the page.
  int64_t Uid = 0;
  json::List<std::string> Args, Env;
  VD_JSON_RECORD(envPage, (Hostinfo), (Uid), (Args), (Env))
};

TEST_F(PeerAPIServeTest, DebugPages) {
  UseServer();
  Answer env = Do("100.64.0.2:1", "GET", "/v0/env", {}, "peer");
  EXPECT_EQ(env.status, 200);
  EXPECT_EQ(env.header.Get("Content-Type"), "application/json");
  envPage page;
  ASSERT_FALSE(json::Unmarshal(std::string_view(env.body), page)) << env.body;
  EXPECT_EQ(page.Uid, -1) << "the product's platform has no user IDs";
  EXPECT_FALSE(page.Hostinfo.OS.empty());
  EXPECT_FALSE(page.Args.empty());
  EXPECT_FALSE(page.Env.empty());

  Answer sock = Do("100.64.0.2:1", "GET", "/v0/sockstats", {}, "peer");
  EXPECT_EQ(sock.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(sock.body, "<!DOCTYPE html><h1>Socket Stats</h1>\nSocket stats are not available for this client\n");

  Answer ifs = Do("100.64.0.2:1", "GET", "/v0/interfaces", {}, "peer");
  EXPECT_EQ(ifs.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(ifs.body.starts_with("<h1>Interfaces</h1>\n<h3>")) << ifs.body;
  // The table's header row is matched as a whole, spaces included, and the row for "lo" after it
  // needs a loopback interface of that name on the machine that runs the test.
  EXPECT_NE(ifs.body.find("<tr><th>Index</th> <th>Name</th> <th>MTU</th> <th>Flags</th> <th>Addrs</th> "
                          "<th>Extra</th> </tr>\n"),
            std::string::npos)
      << ifs.body;
  EXPECT_NE(ifs.body.find("<td>lo</td> "), std::string::npos) << ifs.body;
  EXPECT_TRUE(ifs.body.ends_with("</table>\n")) << ifs.body;

  // The transport's page as the transport renders it.
  node.conn->SetDebugPage("<h1>rozivodod</h1><h2 id=derp><a href=#derp>#</a> DERP</h2><ul></ul>\n");
  Answer roz = Do("100.64.0.2:1", "GET", "/v0/rozivodod", {}, "peer");
  EXPECT_EQ(roz.status, 200);
  EXPECT_EQ(roz.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(roz.body, "<h1>rozivodod</h1><h2 id=derp><a href=#derp>#</a> DERP</h2><ul></ul>\n");

  // Asked for before a handler is registered: the path is known and access is granted, so the
  // answer is 500 and not 404 or 403. The second request shows that the handler is looked up when
  // the request arrives, and that the query string reaches it.
  Answer dnsfwd = Do("100.64.0.2:1", "GET", "/v0/dnsfwd", {}, "peer");
  EXPECT_EQ(dnsfwd.status, 500);
  EXPECT_EQ(dnsfwd.body, "not wired up\n");
  health::RegisterDebugHandler("dnsfwd", [](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write("forwarded: n=" + r.FormValue("n"));
  });
  dnsfwd = Do("100.64.0.2:1", "GET", "/v0/dnsfwd?n=3", {}, "peer");
  EXPECT_EQ(dnsfwd.status, 200);
  EXPECT_EQ(dnsfwd.body, "forwarded: n=3");
  // Handlers registered this way outlive the test, so it is taken out again; otherwise a repeat of
  // this test in the same process would not get the 500 above.
  health::RegisterDebugHandler("dnsfwd", nullptr);

  Answer metrics_page = Do("100.64.0.2:1", "GET", "/v0/metrics", {}, "peer");
  EXPECT_EQ(metrics_page.header.Get("Content-Type"), "text/plain");
  EXPECT_NE(metrics_page.body.find("peerapi_dns"), std::string::npos) << metrics_page.body;
}

TEST(PeerAPIRegistrationDeathTest, ADuplicatePathStopsTheProcess) {
  // Registered once per process, as a component registers its route, however
  // often the test runs in it.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterPeerAPIHandler("/v0/test-once", [](PeerAPIHandler&, http::ResponseWriter&, http::Request&) {});
  });
  // The statement runs in a child process, so the abort does not touch this one and its table of
  // routes stays as it was. The message is matched too, so that a crash for some other reason does
  // not pass.
  EXPECT_DEATH(RegisterPeerAPIHandler("/v0/test-once", [](PeerAPIHandler&, http::ResponseWriter&, http::Request&) {}),
               "duplicate PeerAPI handler \"/v0/test-once\"");
  // Makes sure the prefix is taken, whether or not another test registered it first; only then is
  // the next registration a duplicate.
  registerDrivePeerAPIRoute();
  EXPECT_DEATH(registerPeerAPIPrefixRoute("/v0/drive", [](PeerAPIHandler&, http::ResponseWriter&, http::Request&) {}),
               "duplicate PeerAPI handler \"/v0/drive\"");
}

// ---- DNS.

std::vector<uint8_t> Query(std::string_view name, platform::dnsmessage::Type t = platform::dnsmessage::Type::A) {
  platform::dnsmessage::Header h;
  // Differs from the ID of 1 that dnsQueryForName sets, so a query passed through in wire form and
  // one built for the debug form have different bytes, and the resolver's comparison tells them
  // apart.
  h.ID = 77;
  platform::dnsmessage::Builder b({}, h);
  EXPECT_FALSE(b.StartQuestions());
  EXPECT_FALSE(b.AddQuestion({platform::dnsmessage::Name::MustNew(name), t, platform::dnsmessage::Class::INET}));
  return *b.Finish();
}

// A reply with an A, an AAAA, a TXT, a CNAME (skipped) and a CHAOS A record
// (skipped), or with an error code.
std::vector<uint8_t> DNSReply(platform::dnsmessage::RCode rcode = platform::dnsmessage::RCode::Success,
                           bool answers = true) {
  namespace dm = platform::dnsmessage;
  dm::Header h;
  h.ID = 1;
  h.Response = true;
  h.RCode = rcode;
  dm::Builder b({}, h);
  EXPECT_FALSE(b.StartQuestions());
  EXPECT_FALSE(b.AddQuestion({dm::Name::MustNew("a.example."), dm::Type::A, dm::Class::INET}));
  EXPECT_FALSE(b.StartAnswers());
  // Left out, the section is still started but empty, which the debug form shows as null and not
  // as an empty array.
  if (answers) {
    dm::ResourceHeader rh{.Name = dm::Name::MustNew("a.example."), .Class = dm::Class::INET, .TTL = 60};
    EXPECT_FALSE(b.AddA(rh, {{192, 0, 2, 1}}));
    EXPECT_FALSE(b.AddCNAME(rh, {dm::Name::MustNew("b.example.")}));
    EXPECT_FALSE(b.AddAAAA(rh, {MustParseAddr("2001:db8::1").As16()}));
    // One TXT record with two strings, which the debug form lists as two entries, "one" and "two".
    EXPECT_FALSE(b.AddTXT(rh, {{"one", "two"}}));
    dm::ResourceHeader chaos = rh;
    chaos.Class = dm::Class::CHAOS;
    EXPECT_FALSE(b.AddA(chaos, {{10, 0, 0, 1}}));
  }
  return *b.Finish();
}

// Answers exactly the queries it expects, recording each call; a query it
// does not expect fails the test. slow: waits for the context to end.
class strictResolver final : public peerDNSQueryHandler {
 public:
  platform::Result<std::vector<uint8_t>> HandlePeerDNSQuery(const platform::Context& ctx,
                                                            std::span<const uint8_t> query,
                                                            const AddrPort& from, const DNSNameFilter& allow) override {
    {
      // The lock ends with this block, before the wait below. Held any longer, it would block the
      // test thread, which takes the same mutex to read waiting while the call is still running.
      platform::MutexLock lock(mu_);
      calls++;
      lastFrom = from;
      // The filter is called here, on the server's thread and during the request, and its results
      // are stored for the test to check.
      lastAllowBlocked = allow("blocked.example.");
      lastAllowOther = allow("ok.example.");
      if (fail) return platform::NewError("upstream unreachable");
      if (!slow) {
        EXPECT_EQ(std::vector<uint8_t>(query.begin(), query.end()), expect);
        return reply;
      }
      waiting = true;
    }
    ctx.Done().Wait();
    // Gives the context's error back as the resolver's own. handleDNSQuery looks at the context
    // separately and then answers with its message instead of the general forwarding error.
    return ctx.Err();
  }
  // Guards the fields below, which the test thread sets and reads while the server's thread may be
  // inside a call.
  platform::Mutex mu_;
  std::vector<uint8_t> expect, reply;
  bool slow = false, fail = false, waiting = false;
  int calls = 0;
  AddrPort lastFrom;
  // Both start as the opposite of what the tests expect, so they can be right only after the
  // filter was really asked.
  bool lastAllowBlocked = true, lastAllowOther = false;
};

TEST_F(PeerAPIServeTest, DNSOverHTTPS) {
  auto resolver = std::make_shared<strictResolver>();
  UseServer(resolver);
  const std::vector<uint8_t> q = Query("ok.example.");
  const std::string q64 = platform::encoding::Base64Encode(platform::encoding::kRawURLEncoding, q);
  const std::string reply = [] {
    auto r = DNSReply();
    return std::string(r.begin(), r.end());
  }();
  http::Header dns_message, dns_charset;
  dns_message.Set("Content-Type", "application/dns-message");
  // The media type is compared as a whole, so even a harmless parameter such as charset gets a
  // 400.
  dns_charset.Set("Content-Type", "application/dns-message; charset=utf-8");
  const std::string big_b64(262144 / 3 * 4 + 4, 'A');  // decodes to 262,146 bytes
  // Unpadded base64url of 262,144 bytes is 349,526 characters, of 262,145
  // bytes 349,527: both hold 87,381 whole groups of four.
  const std::vector<uint8_t> at_limit(262144, 'q'), past_limit(262145, 'q');
  // Traced through dohQuery, 349,526 characters give 349,526 * 3 / 4 = 262,144, which is allowed,
  // and 349,527 give 262,145, which is refused before decoding. The two differ by a single
  // character, so they catch a size estimate that rounds up or counts whole groups only.
  auto b64 = [](const std::vector<uint8_t>& b) {
    return platform::encoding::Base64Encode(platform::encoding::kRawURLEncoding, b);
  };
  struct Case {
    const char* name;
    std::string src, method, path;
    http::Header header;
    std::string body;
    std::vector<uint8_t> expect;  // the query the resolver must see; empty: not asked
    // The two cases with 403 come from the access rule: peer 6 is of the same user but tagged,
    // peer 3 is of another user, and the node offers no exit node, so nothing else can let them
    // in.
    int status;
    std::string answer;  // exact, or the JSON form
    std::string contentType;
  } cases[] = {
      {"GET", "100.64.0.2:1", "GET", "/dns-query?dns=" + q64, {}, "", q, 200, reply, "application/dns-message"},
      {"GET with q too answers the wire form", "100.64.0.2:1", "GET", "/dns-query?dns=" + q64 + "&q=x.example", {},
       "", q, 200, reply, "application/dns-message"},
      {"POST", "100.64.0.2:1", "POST", "/dns-query", dns_message, std::string(q.begin(), q.end()), q, 200, reply,
       "application/dns-message"},
      {"POST with parameters", "100.64.0.2:1", "POST", "/dns-query", dns_charset, std::string(q.begin(), q.end()),
       {}, 400, "unexpected Content-Type\n", ""},
      {"POST of 262,144 bytes", "100.64.0.2:1", "POST", "/dns-query", dns_message, std::string(262144, 'q'),
       std::vector<uint8_t>(262144, 'q'), 200, reply, "application/dns-message"},
      {"POST of 262,145 bytes", "100.64.0.2:1", "POST", "/dns-query", dns_message, std::string(262145, 'q'), {}, 400,
       "query too large\n", ""},
      {"GET too large", "100.64.0.2:1", "GET", "/dns-query?dns=" + big_b64, {}, "", {}, 400, "query too large\n", ""},
      {"GET of 262,144 bytes", "100.64.0.2:1", "GET", "/dns-query?dns=" + b64(at_limit), {}, "", at_limit, 200, reply,
       "application/dns-message"},
      {"GET of 262,145 bytes", "100.64.0.2:1", "GET", "/dns-query?dns=" + b64(past_limit), {}, "", {}, 400,
       "query too large\n", ""},
      {"GET with padding", "100.64.0.2:1", "GET", "/dns-query?dns=" + q64 + "==", {}, "", {}, 400,
       "invalid 'dns' base64 encoding\n", ""},
      {"GET without dns", "100.64.0.2:1", "GET", "/dns-query", {}, "", {}, 400,
       "missing ‘dns’ parameter; try '?dns=' (DoH standard) or use '?q=<name>' for JSON debug mode\n", ""},
      {"PUT", "100.64.0.2:1", "PUT", "/dns-query", {}, "x", {}, 400, "bad HTTP method\n", ""},
      {"debug form", "100.64.0.2:1", "GET", "/dns-query?q=a.example", {}, "", *dnsQueryForName("a.example", ""), 200,
       "[\"192.0.2.1\",\"2001:db8::1\",\"one\",\"two\"]\n", "application/json"},
      {"debug form AAAA", "100.64.0.2:1", "GET", "/dns-query?q=a.example.&t=aaaa", {}, "",
       *dnsQueryForName("a.example", "AAAA"), 200, "[\"192.0.2.1\",\"2001:db8::1\",\"one\",\"two\"]\n",
       "application/json"},
      {"debug form with a bad name", "100.64.0.2:1", "GET", "/dns-query?q=a..example", {}, "", {}, 400,
       "invalid name in ‘q’ parameter\n", ""},
      {"a tagged node of the same user", "100.64.0.6:1", "GET", "/dns-query?dns=" + q64, {}, "", {}, 403,
       "DNS access denied\n", ""},
      {"another user", "100.64.0.3:1", "GET", "/dns-query?dns=" + q64, {}, "", {}, 403, "DNS access denied\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Released before Do runs, because the request is served on another thread and the resolver
      // takes this mutex there; holding it across the call would deadlock.
      platform::MutexLock lock(resolver->mu_);
      resolver->expect = c.expect;
      resolver->reply = DNSReply();
      resolver->calls = 0;
    }
    Answer r = Do(c.src, c.method, c.path, c.header, "peer", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.answer);
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.header.Get("Content-Type"), c.contentType);
    }
    platform::MutexLock lock(resolver->mu_);
    // A refused request must not reach the resolver at all, and an accepted one must reach it
    // exactly once. calls is set to zero for each case, so the count belongs to this request.
    EXPECT_EQ(resolver->calls, c.expect.empty() ? 0 : 1);
    if (resolver->calls) {
      EXPECT_EQ(resolver->lastFrom, MustParseAddrPort(c.src));
      EXPECT_FALSE(resolver->lastAllowBlocked) << "the exit node's filtered names";
      EXPECT_TRUE(resolver->lastAllowOther);
    }
  }
}

// Untagged nodes of one user skip the filter; everyone else needs both an offered exit node and a
// filter that lets them reach port 53. The cases change one condition at a time, including a tag
// on either side, which ends the shortcut for the same user.
TEST_F(PeerAPIServeTest, DNSForExitNodeUsersFollowsThePacketFilter) {
  auto resolver = std::make_shared<strictResolver>();
  UseServer(resolver);
  const std::vector<uint8_t> q = Query("ok.example.");
  const std::string path = "/dns-query?dns=" + platform::encoding::Base64Encode(platform::encoding::kRawURLEncoding, q);
  struct Case {
    const char* name;
    bool exitNode;
    bool selfTagged;
    std::vector<std::string> internet;
    std::string src;
    int status;
  } cases[] = {
      {"no exit node: the same user's untagged node", false, false, {}, "100.64.0.2:1", 200},
      {"no exit node: another user", false, false, {"100.64.0.3/32"}, "100.64.0.3:1", 403},
      {"exit node, port 53 allowed", true, false, {"100.64.0.3/32"}, "100.64.0.3:1", 200},
      {"exit node, port 53 allowed over IPv6", true, false, {"fd7a::3/128"}, "[fd7a::3]:1", 200},
      {"exit node, port 53 refused", true, false, {"100.64.0.9/32"}, "100.64.0.3:1", 403},
      {"exit node: a tagged node of the same user needs the filter", true, false, {"100.64.0.6/32"}, "100.64.0.6:1",
       200},
      {"a tagged self node: its own user needs the filter too", false, true, {}, "100.64.0.2:1", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    selfTagged = c.selfTagged;
    InstallMap();
    // Only turns the offer on; the loop has no step that withdraws it. The cases that need a node
    // without an exit node therefore stand before the first one that offers it, and a new one
    // belongs there too. The last case does not depend on this, since its empty internet list
    // refuses the caller anyway.
    if (c.exitNode) OfferExitNode();
    SetFilter({}, c.internet);
    UseServer(resolver);
    {
      platform::MutexLock lock(resolver->mu_);
      resolver->expect = q;
      resolver->reply = DNSReply();
    }
    auto r = Do(c.src, "GET", path, {}, "peer");
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

TEST_F(PeerAPIServeTest, DNSResolverErrorsAndTheFiveSecondDeadline) {
  auto resolver = std::make_shared<strictResolver>();
  UseServer(resolver);
  {
    platform::MutexLock lock(resolver->mu_);
    resolver->fail = true;
  }
  // The resolver fails at once, with the context still live, so the caller gets only the general
  // text while the real reason goes to the log.
  auto r = Do("100.64.0.2:1", "GET", "/dns-query?q=a.example", {}, "peer");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "DNS forwarding error\n");
  EXPECT_TRUE(log.Has("peerapi: handleDNS fwd error: upstream unreachable"));

  {
    platform::MutexLock lock(resolver->mu_);
    resolver->fail = false;
    resolver->slow = true;
  }
  Answer slow;
  std::thread t([&] { slow = Do("100.64.0.2:1", "GET", "/dns-query?q=a.example", {}, "peer"); });
  // The handler sets its deadline before it calls the resolver, so once waiting is true the five
  // seconds are already running on the test's clock. Moving the clock any earlier could spend part
  // of them before the deadline exists.
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    platform::MutexLock lock(resolver->mu_);
    return resolver->waiting;
  }));
  clock->Advance(4 * platform::Second);
  {
    platform::MutexLock lock(resolver->mu_);
    EXPECT_TRUE(resolver->waiting) << "not yet";
  }
  // 4 + 1 seconds reach the five-second limit exactly. The context then ends, the resolver
  // returns, and the thread can be joined.
  clock->Advance(1 * platform::Second);
  t.join();
  EXPECT_EQ(slow.status, 500);
  // The deadline's own message, unlike the general text above, because the context had ended by
  // the time the resolver returned.
  EXPECT_EQ(slow.body, "context deadline exceeded\n");
}

TEST(PeerAPIDNSTest, PrettyRepliesAndDebugQueries) {
  namespace dm = platform::dnsmessage;
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    // Empty means that only the start of the output is checked, as the parser's message for a
    // broken reply is not fixed here.
    std::string out;
    bool err;
  } cases[] = {
      {"answers", DNSReply(), "[\"192.0.2.1\",\"2001:db8::1\",\"one\",\"two\"]\n", false},
      {"no answers", DNSReply(dm::RCode::Success, false), "null\n", false},
      {"a name error", DNSReply(dm::RCode::NameError, false), "{\"Error\":\"DNS RCode = RCodeNameError\"}\n", true},
      {"too short", {1, 2, 3}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // A bad reply shows up twice: as an Error object in the text and as the returned error. The
    // handler sends the text and ignores the error.
    platform::Error err = writePrettyDNSReply(out, c.reply);
    EXPECT_EQ(static_cast<bool>(err), c.err);
    if (!c.out.empty()) {
      EXPECT_EQ(out, c.out);
    } else {
      EXPECT_TRUE(out.starts_with("{\"Error\":")) << out;
    }
  }
  // The type is matched without regard to case, and anything unknown falls back to A, so MX is not
  // refused but asked as A.
  struct QCase {
    std::string type;
    dm::Type want;
  } qcases[] = {{"", dm::Type::A}, {"AAAA", dm::Type::AAAA}, {"aaaa", dm::Type::AAAA}, {"TxT", dm::Type::TXT},
                {"MX", dm::Type::A}};
  for (const QCase& c : qcases) {
    SCOPED_TRACE(c.type);
    auto q = dnsQueryForName("host.example", c.type);
    ASSERT_TRUE(q.ok());
    dm::Parser p;
    auto h = p.Start(*q);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->ID, 1);
    EXPECT_TRUE(h->RecursionDesired);
    EXPECT_EQ(h->OpCode, 0);
    auto question = p.NextQuestion();
    ASSERT_TRUE(question.ok());
    // The dot was added by dnsQueryForName, since the name passed in has none and the DNS name
    // type holds the full form.
    EXPECT_EQ(question->Name.String(), "host.example.");
    EXPECT_EQ(question->Type, c.want);
    EXPECT_EQ(question->Class, dm::Class::INET);
  }
  EXPECT_FALSE(dnsQueryForName(std::string(254, 'a'), "").ok()) << "over 255 bytes with the dot";
  // A DNS label holds at most 63 bytes, so 64 is the first length that must be refused.
  EXPECT_FALSE(dnsQueryForName(std::string(64, 'a') + ".example", "").ok()) << "a label of 64 bytes";
}

}  // namespace
}  // namespace vd::ipnlocal
