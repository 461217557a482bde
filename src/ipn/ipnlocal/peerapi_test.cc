// Peer API listeners against a fake peer API server in netstack-only mode,
// and the ports and base URLs read from peers' host records.

#include <gtest/gtest.h>

#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/peerapi_base.h"
#include "platform/fmt/fmt.h"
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
  platform::Result<std::unique_ptr<platform::net::Listener>> listen(const platform::net::Addr& ip, int) override {
    platform::MutexLock lock(mu_);
    listens_.push_back(ip.String());
    return platform::net::Listen("tcp", "127.0.0.1:0");
  }
  void serve(std::shared_ptr<peerAPIListener>) override {}
  void ServeConn(const platform::net::AddrPort&, std::unique_ptr<platform::net::Conn>) override {
    ADD_FAILURE() << "no connection is handed over here";
  }
  std::vector<std::string> Listens() {
    platform::MutexLock lock(mu_);
    return listens_;
  }

 private:
  platform::Mutex mu_;
  std::vector<std::string> listens_ GUARDED_BY(mu_);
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
  void InstallSelf(std::vector<std::string> addrs) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    nm->SelfNode = Self(std::move(addrs));
    (void)b->currentNode()->SetNetMap(nm);  // the change sets matter to the engine only
  }
  std::shared_ptr<fakePeerAPIServer> server = std::make_shared<fakePeerAPIServer>();
};

TEST_F(PeerAPIListenerTest, NetstackOnlyOpensOneSocketAndReversedAddressesRecreateBoth) {
  b->SetPeerAPIServerFactory([this](bool) { return server; });
  InstallSelf({"100.64.0.1/32", "fd7a::1/128"});
  peer->InitPeerAPIListener();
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
  EXPECT_EQ(b->GetPeerAPIPort(MustParseAddr("fd7a::1")), (std::pair<uint16_t, bool>{port, true}));
  EXPECT_TRUE(log.Has(platform::Sprintf("peerapi: serving on http://[fd7a::1]:%d", port)));

  // The same addresses: nothing changes.
  peer->InitPeerAPIListener();
  EXPECT_TRUE(log.Has("[v1] initPeerAPIListener: 2 netmap addresses match existing listeners"));
  EXPECT_EQ(server->Listens().size(), 1u);

  // Reversed: both are recreated, the socket now on the IPv6 address.
  InstallSelf({"fd7a::1/128", "100.64.0.1/32"});
  peer->InitPeerAPIListener();
  EXPECT_EQ(server->Listens(), (std::vector<std::string>{"100.64.0.1", "fd7a::1"}));
  lns = peer->PeerAPIListeners();
  ASSERT_EQ(lns.size(), 2u);
  EXPECT_EQ(lns[0].ip.String(), "fd7a::1");
  EXPECT_NE(lns[0].ln, nullptr);
  EXPECT_EQ(lns[1].port, lns[0].port);

  peer->ClosePeerAPIListeners();
  EXPECT_TRUE(peer->PeerAPIListeners().empty());
  EXPECT_FALSE(b->GetPeerAPIPort(MustParseAddr("fd7a::1")).second);
}

TEST_F(PeerAPIListenerTest, WithoutAServerOrAddressesNoListenerIsMade) {
  InstallSelf({"100.64.0.1/32"});
  peer->InitPeerAPIListener();
  EXPECT_TRUE(peer->PeerAPIListeners().empty());
  EXPECT_FALSE(b->GetPeerAPIPort(MustParseAddr("100.64.0.1")).second);

  // A map that loses every address closes the listeners.
  b->SetPeerAPIServerFactory([this](bool) { return server; });
  peer->InitPeerAPIListener();
  ASSERT_EQ(peer->PeerAPIListeners().size(), 1u);
  InstallSelf({});
  peer->InitPeerAPIListener();
  EXPECT_TRUE(log.Has("[v1] initPeerAPIListener: no addresses in netmap"));
  EXPECT_TRUE(peer->PeerAPIListeners().empty());
  EXPECT_FALSE(b->GetPeerAPIPort(MustParseAddr("100.64.0.1")).second);
}

TEST(PeerAPIBaseTest, PortsAndBaseURLs) {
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
    EXPECT_EQ(peerAPIPorts(c.peer), c.ports);
    EXPECT_EQ(peerAPIBase(c.nm, c.peer), c.base);
  }
}

}  // namespace
}  // namespace vd::ipnlocal
