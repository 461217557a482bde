// Peer API listeners against a fake peer API server in netstack-only mode,
// the connections the TCP/IP stack hands to the backend, and the ports and
// base URLs read from peers' host records.

#include <net/if.h>

#include <array>
#include <thread>

#include <gtest/gtest.h>

#include "ipn/ipnlocal/exitdns.h"
#include "ipn/ipnlocal/node_backend.h"
#include "net/vdtun/fake_tun.h"
#include "net/vdtun/wrapper.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/net/dial.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

// Opens real loopback sockets for the addresses it is asked for and records
// the calls; its accept loops return at once.
class fakePeerAPIServer final : public PeerAPIServer {
 public:
  platform::Result<std::unique_ptr<platform::net::Listener>> listen(const platform::net::Addr& ip,
                                                                    int if_index) override {
    platform::MutexLock lock(mu_);
    listens_.push_back(ip.String());
    ifIndexes_.push_back(if_index);
    return platform::net::Listen("tcp", "127.0.0.1:0");
  }
  void serve(std::shared_ptr<peerAPIListener>) override {}
  // Takes ownership of the connection and notes its source before closing it. An entry in served_
  // therefore means a connection got as far as the server.
  void ServeConn(const platform::net::AddrPort& src, std::unique_ptr<platform::net::Conn> c) override {
    platform::MutexLock lock(mu_);
    served_.push_back(src.String());
    (void)c->Close();  // served: the test only counts it
  }
  // Returns a copy made under the lock, so a test can compare or poll it while another thread is
  // still appending.
  std::vector<std::string> Served() {
    platform::MutexLock lock(mu_);
    return served_;
  }
  std::vector<std::string> Listens() {
    platform::MutexLock lock(mu_);
    return listens_;
  }
  std::vector<int> IfIndexes() {
    platform::MutexLock lock(mu_);
    return ifIndexes_;
  }

 private:
  platform::Mutex mu_;
  std::vector<std::string> listens_ GUARDED_BY(mu_);
  std::vector<int> ifIndexes_ GUARDED_BY(mu_);
  std::vector<std::string> served_ GUARDED_BY(mu_);
};

veldcfg::NodeView Self(std::vector<std::string> addrs) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(1);
  n.StableID = veldcfg::StableNodeID("nSelf");
  for (const auto& a : addrs) n.Addresses.push_back(MustParsePrefix(a));
  return json::NewView(std::move(n));
}

class PeerAPIListenerTest : public BackendTest {
 protected:
  void SetUp() override {
    node.sys->SetTun(nullptr, true);  // the fake device: netstack only
    Make();
  }
  // Each call installs a fresh map holding nothing but the self node. Tests follow it with
  // InitPeerAPIListener, which brings the listeners in line with the new addresses.
  void InstallSelf(std::vector<std::string> addrs) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    nm->SelfNode = Self(std::move(addrs));
    (void)b->currentNode()->SetNetMap(nm);  // the change sets matter to the engine only
  }
  // The factories return this same object each time, so its records add up over every
  // InitPeerAPIListener call in a test and are not reset when listeners are recreated.
  std::shared_ptr<fakePeerAPIServer> server = std::make_shared<fakePeerAPIServer>();
};

TEST_F(PeerAPIListenerTest, NetstackOnlyOpensOneSocketAndReversedAddressesRecreateBoth) {
  b->SetPeerAPIServerFactory([this](bool) { return server; });
  InstallSelf({"100.64.0.1/32", "fd7a::1/128"});
  peer->InitPeerAPIListener();
  // Two addresses but one listen call: only the first address gets a socket. The second has an
  // entry with a null ln that shares the first one's port, and the stack delivers its connections
  // through TCPHandlerForDst.
  EXPECT_EQ(server->Listens(), (std::vector<std::string>{"100.64.0.1"}));
  auto lns = peer->PeerAPIListeners();
  ASSERT_EQ(lns.size(), 2u);
  EXPECT_EQ(lns[0].ip.String(), "100.64.0.1");
  EXPECT_NE(lns[0].ln, nullptr);
  EXPECT_EQ(lns[1].ip.String(), "fd7a::1");
  EXPECT_EQ(lns[1].ln, nullptr);
  const uint16_t port = lns[0].port;
  ASSERT_NE(port, 0);
  EXPECT_EQ(lns[1].port, port);
  // The second member tells whether a listener exists for the address. It is true here although
  // fd7a::1 has no socket of its own.
  EXPECT_EQ(b->GetPeerAPIPort(MustParseAddr("fd7a::1")), (std::pair<uint16_t, bool>{port, true}));
  EXPECT_TRUE(log.Has(platform::Sprintf("peerapi: serving on http://[fd7a::1]:%d", port)));

  // The same addresses: nothing changes.
  peer->InitPeerAPIListener();
  EXPECT_TRUE(log.Has("[v1] initPeerAPIListener: 2 netmap addresses match existing listeners"));
  // The count staying at 1 shows that the existing socket was kept and not reopened.
  EXPECT_EQ(server->Listens().size(), 1u);

  // Reversed: both are recreated, the socket now on the IPv6 address.
  InstallSelf({"fd7a::1/128", "100.64.0.1/32"});
  peer->InitPeerAPIListener();
  EXPECT_EQ(server->Listens(), (std::vector<std::string>{"100.64.0.1", "fd7a::1"}));
  lns = peer->PeerAPIListeners();
  ASSERT_EQ(lns.size(), 2u);
  EXPECT_EQ(lns[0].ip.String(), "fd7a::1");
  EXPECT_NE(lns[0].ln, nullptr);
  // Compared with the new first entry and not with the earlier port, since the recreated socket
  // gets its own port from the kernel.
  EXPECT_EQ(lns[1].port, lns[0].port);

  peer->ClosePeerAPIListeners();
  EXPECT_TRUE(peer->PeerAPIListeners().empty());
  EXPECT_FALSE(b->GetPeerAPIPort(MustParseAddr("fd7a::1")).second);
}

TEST_F(PeerAPIListenerTest, WithoutAServerOrAddressesNoListenerIsMade) {
  InstallSelf({"100.64.0.1/32"});
  // The fixture installs no server factory, so an address alone yields no listener.
  peer->InitPeerAPIListener();
  EXPECT_TRUE(peer->PeerAPIListeners().empty());
  EXPECT_FALSE(b->GetPeerAPIPort(MustParseAddr("100.64.0.1")).second);

  // A map that loses every address closes the listeners.
  b->SetPeerAPIServerFactory([this](bool) { return server; });
  // The map is unchanged since the first call. With no listeners yet for its one address, this
  // call creates one now that there is a factory.
  peer->InitPeerAPIListener();
  ASSERT_EQ(peer->PeerAPIListeners().size(), 1u);
  InstallSelf({});
  peer->InitPeerAPIListener();
  EXPECT_TRUE(log.Has("[v1] initPeerAPIListener: no addresses in netmap"));
  EXPECT_TRUE(peer->PeerAPIListeners().empty());
  EXPECT_FALSE(b->GetPeerAPIPort(MustParseAddr("100.64.0.1")).second);
}

// The fake TUN device under another name.
class renamedTUN final : public tun::Device {
 public:
  explicit renamedTUN(std::string name) : name_(std::move(name)) {}
  tun::BatchResult Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) override {
    return dev_->Read(buf, packets);
  }
  int File() override { return dev_->File(); }
  int BatchSize() override { return dev_->BatchSize(); }
  platform::Error Close() override { return dev_->Close(); }
  platform::Chan<tun::Event> Events() override { return dev_->Events(); }
  platform::Result<int> MTU() override { return dev_->MTU(); }
  // The one method that doesn't forward to dev_. This name is what the interface lookup has to go
  // by.
  platform::Result<std::string> Name() override { return name_; }
  tun::BatchResult Write(tun::Buffers bufs, int offset) override { return dev_->Write(bufs, offset); }

 private:
  std::string name_;
  std::unique_ptr<tun::MultiQueueDevice> dev_ = vdtun::NewFake();
};

// The node has no interface of its own: a listener's socket binds to the
// host interface named like the TUN device, or to any.
struct InterfaceCase {
  // Also becomes the suffix of the test's name, so it must be unique and made of letters, digits
  // or underscores, without spaces.
  const char* name;
  const char* tun;  // the device's name; null: no TUN device
  const char* want_interface;  // null: index 0
};

class PeerAPIInterfaceTest : public PeerAPIListenerTest, public ::testing::WithParamInterface<InterfaceCase> {
 protected:
  // Replaces the base SetUp without calling it, because the device has to be in place before Make.
  // With a null tun the wrapper stays null, which gives the same setup as the base fixture.
  void SetUp() override {
    std::shared_ptr<vdtun::Wrapper> tun;
    if (GetParam().tun) {
      tun = vdtun::Wrapper::Wrap(logger::DiscardLogf(), std::make_unique<renamedTUN>(GetParam().tun),
                                 node.sys->UserMetricsRegistry(), *node.sys->Bus.Get());
    }
    node.sys->SetTun(std::move(tun), true);
    Make();
  }
};

TEST_P(PeerAPIInterfaceTest, TheSocketBindsToTheTUNDevicesInterface) {
  // if_nametoindex returns 0 for an unknown name, and 0 is also the index that stands for any
  // interface.
  const int want = GetParam().want_interface ? static_cast<int>(::if_nametoindex(GetParam().want_interface)) : 0;
  // Without this check, a host lacking the named interface would give a want of 0, and the case
  // could pass without testing a real index.
  if (GetParam().want_interface) {
    ASSERT_NE(want, 0) << "no interface " << GetParam().want_interface;
  }
  b->SetPeerAPIServerFactory([this](bool) { return server; });
  InstallSelf({"100.64.0.1/32", "fd7a::1/128"});
  peer->InitPeerAPIListener();
  // The braces build a vector with the single element want, not one of want elements. One element
  // is right for two addresses because only the first opens a socket.
  EXPECT_EQ(server->IfIndexes(), std::vector<int>{want});
  EXPECT_EQ(peer->PeerAPIListeners().size(), 2u);
}

// "lo" is the loopback interface on Linux, so that case needs no setup. The absent name expects
// index 0, just like having no device.
INSTANTIATE_TEST_SUITE_P(Cases, PeerAPIInterfaceTest,
                         ::testing::Values(InterfaceCase{"NoTUNDevice", nullptr, nullptr},
                                           InterfaceCase{"NamedLikeAHostInterface", "lo", "lo"},
                                           InterfaceCase{"NamedLikeNoHostInterface", "vd-absent0", nullptr}),
                         [](const ::testing::TestParamInfo<InterfaceCase>& info) { return info.param.name; });

// One end of a loopback TCP connection, for handlers that take one.
std::unique_ptr<platform::net::Conn> LoopbackConn(std::unique_ptr<platform::net::Conn>& other) {
  auto ln = platform::net::Listen("tcp", "127.0.0.1:0");
  // EXPECT and not ASSERT, because the fatal macros can only be used in functions returning void.
  EXPECT_TRUE(ln.ok());
  auto dialed = platform::net::Dial(platform::Background(), "tcp", (*ln)->Addr().String());
  EXPECT_TRUE(dialed.ok());
  // Dialing before accepting works on one thread: the kernel completes the handshake in the listen
  // queue, and Accept then picks up the waiting connection.
  auto accepted = (*ln)->Accept();
  EXPECT_TRUE(accepted.ok());
  other = std::move(*dialed);
  return std::move(*accepted);
}

TEST_F(PeerAPIListenerTest, TCPHandlerForDst) {
  b->SetPeerAPIServerFactory([this](bool) { return server; });
  InstallSelf({"100.64.0.1/32", "fd7a::1/128"});
  peer->InitPeerAPIListener();
  const uint16_t peerapi = b->GetPeerAPIPort(MustParseAddr("100.64.0.1")).first;
  ASSERT_NE(peerapi, 0);
  const auto src = platform::net::MustParseAddrPort("100.64.0.9:40000");
  struct Case {
    const char* name;
    std::string dst;
    bool ssh;
    bool handled;
    std::string err;  // of running the handler
    bool keep_alive = false;
  } cases[] = {
      {"the page on the service address", "100.100.100.100:80", false, true, ""},
      {"folder sharing on the service address, closed", "[fd7a:115c:a1e0::53]:8080", false, true, ""},
      {"another port of the service address", "100.100.100.100:22", true, false, ""},
      {"SSH while it should run", "100.64.0.1:22", true, true, "no SSH server support", true},
      {"SSH while it should not", "100.64.0.1:22", false, false, ""},
      {"the web client's port", "100.64.0.1:5252", true, false, ""},
      {"port 80 of a node address", "100.64.0.1:80", false, false, ""},
      {"the peer API of the second address", platform::Sprintf("[fd7a::1]:%d", peerapi), false, true, ""},
      {"the peer API port on another node's address", platform::Sprintf("100.64.0.7:%d", peerapi), false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer->SetSSH(c.ssh);
    auto [handler, opts] = b->TCPHandlerForDst(src, platform::net::MustParseAddrPort(c.dst));
    ASSERT_EQ(handler != nullptr, c.handled);
    ASSERT_EQ(opts.size(), c.keep_alive ? 1u : 0u);
    if (c.keep_alive) {
      EXPECT_EQ(opts[0].keepAliveIdle, 72 * platform::Hour);
    }
    if (!handler) continue;
    std::unique_ptr<platform::net::Conn> client;
    std::unique_ptr<platform::net::Conn> conn = LoopbackConn(client);
    (void)client->Close();  // the page ends at once without a request
    platform::Error err = handler(std::move(conn));
    // A null error maps to an empty string, so rows with an empty err expect the handler to
    // succeed.
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
  // Four rows are handled, but only the one for fd7a::1 on the peer API port reaches ServeConn,
  // hence a count of 1. The wait allows for ServeConn running after the handler has returned.
  EXPECT_TRUE(vdtest::WaitUntil([&] { return server->Served().size() == 1; }));
  EXPECT_EQ(server->Served(), (std::vector<std::string>{"100.64.0.9:40000"}));

  // A listener gone after the handler was chosen: the connection is closed
  // with a log line.
  const std::string dst = platform::Sprintf("[fd7a::1]:%d", peerapi);
  auto [late, _] = b->TCPHandlerForDst(src, platform::net::MustParseAddrPort(dst));
  ASSERT_NE(late, nullptr);
  peer->ClosePeerAPIListeners();
  std::unique_ptr<platform::net::Conn> client;
  // Dropping the connection is not reported as an error. The handler looks for the listener again
  // when it runs, so having been chosen earlier doesn't guarantee one.
  EXPECT_FALSE(late(LoopbackConn(client)));
  EXPECT_TRUE(log.Has("[unexpected] no peerAPI listener found for " + dst));
  std::array<uint8_t, 1> buf{};
  // Nothing is ever written to this connection, so the read ends with an error only once the other
  // end is closed.
  EXPECT_TRUE(client->Read(buf).err);  // closed by the backend
  EXPECT_EQ(server->Served().size(), 1u);
}

TEST_F(PeerAPIListenerTest, ThePageOfTheServiceAddress) {
  std::unique_ptr<platform::net::Listener> ln = std::move(*platform::net::Listen("tcp", "127.0.0.1:0"));
  // A single thread accepts and serves in turn. It uses ln by reference and leaves its loop only
  // when Accept fails, so ln has to be closed and the thread joined before the test returns.
  std::thread serve([&] {
    for (;;) {
      auto c = ln->Accept();
      if (!c) return;
      (void)b->HandleQuad100Port80Conn(std::move(*c));  // always succeeds
    }
  });
  platform::http::Transport transport;
  // Every request dials its own connection, so no idle one can occupy the single serving thread.
  transport.disable_keep_alives = true;
  platform::http::Client client(&transport);
  auto ask = [&](std::string method, std::string host) {
    auto req = platform::http::NewRequest(method, "http://" + ln->Addr().String() + "/");
    EXPECT_TRUE(req.ok());
    // The request goes to the loopback listener but names another host, which is how the page's
    // check of the Host header is exercised.
    req->host = host;
    auto res = client.Do(platform::Background(), *req);
    EXPECT_TRUE(res.ok()) << res.error().Message();
    // Checked inside the helper, so the 400 and 405 answers must carry both headers as well.
    EXPECT_EQ(res->header.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(res->header.Get("Content-Security-Policy"), "default-src 'self';");
    auto body = platform::http::ReadAll(*res->body);
    (void)res->body->Close();  // read to its end already
    return std::pair<int, std::string>{res->status_code, body.ok() ? *body : ""};
  };
  struct Case {
    const char* name;
    std::string method, host;
    int status;
    std::string body;
  } cases[] = {
      {"without a map", "GET", "100.100.100.100", 200, "<h1>Veldrosin</h1>\nNo netmap.\n"},
      {"a host with a port", "GET", "100.100.100.100:80", 400, "bad request\n"},
      {"another host", "GET", "example.com", 400, "bad request\n"},
      {"a POST", "POST", "100.100.100.100", 405, "method not allowed\n"},
  };
  // Runs before the first InstallSelf, since the first row expects the text for a missing map.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.method, c.host), (std::pair<int, std::string>{c.status, c.body}));
  }
  InstallSelf({});
  // The IPv6 service address is accepted as a host both in brackets, as here, and bare, as in the
  // next request.
  EXPECT_EQ(ask("GET", "[fd7a:115c:a1e0::53]").second, "<h1>Veldrosin</h1>\nNo local addresses.\n");
  InstallSelf({"100.64.0.1/32", "fd7a::1/128"});
  EXPECT_EQ(ask("GET", "fd7a:115c:a1e0::53").second,
            "<h1>Veldrosin</h1>\n<p>Local addresses:</p><ul>\n<li>100.64.0.1</li>\n<li>fd7a::1</li>\n</ul>\n");
  (void)ln->Close();  // ends the accept loop
  // Joining has to follow the close, or the loop would still be waiting in Accept. Destroying a
  // thread that was not joined would terminate the process.
  serve.join();
}

TEST(PeerAPIBaseTest, PortsAndBaseURLs) {
  // With hostinfo false the node has no host record at all, which is distinct from a record that
  // lists no services.
  auto peer_with = [](std::vector<std::string> addrs, std::vector<veldcfg::Service> services, bool hostinfo = true) {
    veldcfg::Node n;
    n.ID = veldcfg::NodeID(5);
    for (const auto& a : addrs) n.Addresses.push_back(MustParsePrefix(a));
    if (hostinfo) {
      veldcfg::Hostinfo hi;
      for (auto& s : services) hi.Services.push_back(s);
      n.Hostinfo = json::NewView(std::move(hi));
    }
    return json::NewView(std::move(n));
  };
  const veldcfg::Service v4a{"peerapi4", 1001, ""}, v4b{"peerapi4", 1002, ""}, v6{"peerapi6", 1006, ""};
  netmap::NetworkMap both, only6;
  both.SelfNode = Self({"100.64.0.1/32", "fd7a::1/128"});
  only6.SelfNode = Self({"fd7a::1/128"});
  struct Case {
    const char* name;
    veldcfg::NodeView peer;
    const netmap::NetworkMap* nm;
    // IPv4 port first, then IPv6, with 0 for a family the peer doesn't advertise.
    std::pair<uint16_t, uint16_t> ports;
    std::string base;
  } cases[] = {
      {"IPv4 first, the later peerapi4 wins", peer_with({"fd7a::5/128", "100.64.0.5/32"}, {v4a, v6, v4b}), &both,
       {1002, 1006}, "http://100.64.0.5:1002"},
      {"IPv6 when this node has no IPv4", peer_with({"100.64.0.5/32", "fd7a::5/128"}, {v4a, v6}), &only6,
       {1001, 1006}, "http://[fd7a::5]:1006"},
      {"no advertised port", peer_with({"100.64.0.5/32"}, {}), &both, {0, 0}, ""},
      {"no host record", peer_with({"100.64.0.5/32"}, {}, false), &both, {0, 0}, ""},
      {"no map", peer_with({"100.64.0.5/32"}, {v4a}), nullptr, {1001, 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ports come from the peer's record alone, so the row without a map still yields 1001. In
    // the first row the services arrive as 1001, 1006, 1002, and the second peerapi4 entry
    // replaces the first, giving {1002, 1006}.
    EXPECT_EQ(peerAPIPorts(c.peer.get()), c.ports);
    // The base also depends on this node's own addresses. With both families IPv4 is chosen even
    // though the peer lists its IPv6 address first; with only6 the same kind of peer is reached
    // through port 1006. Without a map or a port the result is empty.
    EXPECT_EQ(peerAPIBase(c.nm, c.peer.get()), c.base);
  }
}

}  // namespace
}  // namespace vd::ipnlocal
