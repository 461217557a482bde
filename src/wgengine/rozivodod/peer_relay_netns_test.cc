// Two of our WireGuard devices in a network namespace of their own, with
// nftables dropping the direct UDP between their two transports and the
// test peer-relay server a candidate of both (a peer with the relay-target
// capability towards each): the first traffic makes one of them allocate an
// endpoint over the relay region, both bind to it, and the packets go
// through the server; a disco ping reports the relay path and the server is
// listed among the peer relays; with the drop lifted the direct path comes
// back. Again with the server as one node's own, answering on its event bus.
#include <gtest/gtest.h>

#include <cstdlib>

#include "util/clientmetric/clientmetric.h"
#include "veldcfg/capmap.h"
#include "vdtest/netns/topology.h"
#include "vdtest/rozivodod/device_node.h"
#include "vdtest/rozivodod/peer_relay_server.h"
#include "vdtest/testderp/server.h"
#include "vdtest/tools/tools.h"
#include "vdtest/wait/wait_until.h"
#include "vdtest/wgdevice/device_pair.h"
#include "wgengine/filter/match.h"
#include "wgengine/rozivodod/metrics.h"

namespace vd::rozivodod {
namespace {

using platform::Second;
using platform::net::MustParsePrefix;

constexpr const char* kInside = "VD_PEER_RELAY_NETNS_INSIDE";
constexpr int64_t kRegion = 900;
constexpr uint8_t kServerOctet = 3;
constexpr uint16_t kGeneveWireGuard = 0x7A12;

// A filter under which 10.0.0.<server> holds the relay-target capability
// towards every node, and every node the relay capability towards it.
std::shared_ptr<const filter::Filter> relayTargetFilter(uint8_t server) {
  const std::string at = "10.0.0." + std::to_string(server) + "/32";
  auto grant = [](std::string src, const std::string& dst, std::string_view cap) {
    veldcfg::FilterRule r;
    r.SrcIPs = {std::move(src)};
    veldcfg::CapGrant cg;
    cg.Dsts = {MustParsePrefix(dst)};
    cg.Caps = {std::string(cap)};
    r.CapGrant = {cg};
    return r;
  };
  filter::CompiledRules c = filter::MatchesFromFilterRules(
      {grant(at, "10.0.0.0/24", veldcfg::kPeerCapabilityRelayTarget),
       grant("10.0.0.0/24", at, veldcfg::kPeerCapabilityRelay)});
  EXPECT_FALSE(c.err) << c.err.Message();
  return filter::Filter::New(*c.matches, nullptr, nullptr, nullptr, nullptr, logger::Logf());
}

veldcfg::Node mapNode(uint8_t octet, const key::NodePublic& k, const key::DiscoPublic& dk,
                      const std::vector<platform::net::AddrPort>& endpoints = {}) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(octet);
  n.Key = k;
  n.DiscoKey = dk;
  n.Cap = 121;
  n.HomeDERP = kRegion;
  n.Addresses = {MustParsePrefix("10.0.0." + std::to_string(octet) + "/32")};
  for (const auto& ep : endpoints) n.Endpoints.push_back(ep);
  return n;
}

// A node whose home is the relay's region, on the real clock.
struct relayNode : vdtest::DeviceNode {
  relayNode(uint8_t octet, const testderp::Server& relay, std::shared_ptr<const veldcfg::DERPMap> dm)
      : DeviceNode(octet, [&relay](Options& o) {
          o.ExtraRootCAs = relay.RootCAs();
          o.Clock = vdtime::DefaultClock();
        }) {
    c->SetDebugLoggingEnabled(true);  // the relay manager's steps, in the log a failure prints
    c->setDERPMap(std::move(dm), false);
    netcheck::Report home;
    home.PreferredDERP = kRegion;
    EXPECT_EQ(c->maybeSetNearestDERP(home, true), kRegion);
  }
  platform::net::AddrPort udpAddr() const {
    return platform::net::AddrPort(platform::net::MustParseAddr("127.0.0.1"), c->LocalPort());
  }
  // A map of this node, the other one (its UDP address as its endpoint)
  // and, unless it is one of the two, the relay server at serverOctet, under
  // the filter that makes the server a candidate; the other node is the
  // device's peer.
  void link(const relayNode& other, const vdtest::PeerRelayServer& srv, uint8_t serverOctet) {
    c->SetFilter(relayTargetFilter(serverOctet));
    peer = platform::json::NewView(mapNode(other.octet, other.NodeKey(), other.c->DiscoPublicKey(), {other.udpAddr()}));
    std::vector<veldcfg::NodeView> peers = {peer};
    if (serverOctet == kServerOctet) {
      peers.push_back(platform::json::NewView(mapNode(kServerOctet, srv.NodeKey(), srv.DiscoKey())));
    }
    c->setNetworkMapInternal(platform::json::NewView(mapNode(octet, NodeKey(), c->DiscoPublicKey())), peers, false);
    endpointPtr ep;
    {
      platform::MutexLock l(c->mu());
      ep = c->peerMapLocked().endpointForNodeKey(other.NodeKey());
    }
    ASSERT_TRUE(ep);
    SetDevicePeer(other.NodeKey(), other.octet, ep);
  }
  int64_t sent(path p) const { return c->metrics().out(p).packets->Value(); }
};

// nftables rules dropping UDP between two loopback ports, both ways, on
// input: a drop on output fails the send with EPERM, on which the transport
// rebinds its socket, and a packet that arrives during a rebind is lost. A
// bind to the relay server is sent once, so a challenge lost that way costs
// the handshake, and the next try comes only after the test's minute.
bool dropBetween(uint16_t a, uint16_t b) {
  const std::string pa = std::to_string(a), pb = std::to_string(b);
  // Declared and deleted first: what an earlier case left goes.
  const std::string rules = "table inet vdrelaytest\n"
                            "delete table inet vdrelaytest\n"
                            "table inet vdrelaytest {\n"
                            "  chain in {\n"
                            "    type filter hook input priority 0;\n"
                            "    udp sport " + pa + " udp dport " + pb + " drop\n"
                            "    udp sport " + pb + " udp dport " + pa + " drop\n"
                            "  }\n"
                            "}\n";
  const vdtest::ToolResult r = vdtest::RunTool({"nft", "-f", "-"}, rules);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0;
}

bool liftDrop() {
  const vdtest::ToolResult r = vdtest::RunTool({"nft", "delete", "table", "inet", "vdrelaytest"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0;
}

TEST(PeerRelayNetns, TrafficGoesThroughTheServerWhileDirectUDPIsDropped) {
  if (std::string why = vdtest::CannotRunNamespaceTests(kInside, {"ip", "nft"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  vdtest::Topology t("peerrelay");
  ASSERT_TRUE(t.Add({"a"}));
  // Two runs, each with waits of up to a minute of their own.
  t.RunInside("a", {std::string(kInside) + "=1"}, "PeerRelayNetns.Inside*", 240 * Second);
}

// Its own server, node a asks itself over its bus and b asks a over the
// relay region; otherwise the server is a node of its own.
void throughTheServer(bool onNodeBus) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  auto dm = std::make_shared<const veldcfg::DERPMap>(relay.DERPMap(kRegion));
  relayNode a(1, relay, dm), b(2, relay, dm);
  std::unique_ptr<vdtest::PeerRelayServer> made =
      onNodeBus ? std::make_unique<vdtest::PeerRelayServer>(a.f.bus)
                : std::make_unique<vdtest::PeerRelayServer>(relay, kRegion);
  vdtest::PeerRelayServer& srv = *made;
  ASSERT_FALSE(srv.Start());
  const uint8_t serverOctet = onNodeBus ? a.octet : kServerOctet;
  ASSERT_TRUE(vdtest::WaitUntil([&] { return relay.Clients().size() == (onNodeBus ? 2u : 3u); }));
  ASSERT_TRUE(dropBetween(a.c->LocalPort(), b.c->LocalPort()));
  a.link(b, srv, serverOctet);
  b.link(a, srv, serverOctet);

  auto* relayedSends = dataAggregate("rozivodod_send_data_peer_relay_ipv4");
  ASSERT_TRUE(relayedSends);
  const int64_t relayedBefore = relayedSends->Value();

  // Traffic both ways until WireGuard packets pass through the server; each
  // round's packets arrive, over the relay region or through the server.
  uint8_t seq = 0;
  auto exchange = [&] {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      const auto p = vdtest::IPv4Packet(from->octet, to->octet, 100, seq++);
      EXPECT_TRUE(from->tun->Inject(p));
      EXPECT_EQ(vdtest::NextWritten(*to->tun), p) << a.f.log.all();
    }
  };
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    exchange();
    return srv.Forwarded(kGeneveWireGuard) >= 2 && a.sent(path::kPeerRelayIPv4) > 0 &&
           b.sent(path::kPeerRelayIPv4) > 0;
  }, 60 * Second))
      << a.f.log.all() << b.f.log.all();
  EXPECT_GT(srv.Allocations(), 0);
  EXPECT_EQ(a.sent(path::kIPv4), 0);
  EXPECT_GT(relayedSends->Value(), relayedBefore);

  std::array<key::DiscoPublic, 2> pair{a.c->DiscoPublicKey(), b.c->DiscoPublicKey()};
  if (pair[1] < pair[0]) std::swap(pair[0], pair[1]);
  const auto ep = srv.EndpointFor(pair);
  ASSERT_TRUE(ep);
  EXPECT_TRUE(srv.Bound(ep->VNI));

  // A disco ping to b goes through the server and says so.
  std::mutex mu;
  std::optional<ipnstate::PingResult> got;
  a.c->Ping(a.peer, ipnstate::PingResult{}, 0, [&](const ipnstate::PingResult& r) {
    std::lock_guard l(mu);
    got = r;
  });
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    std::lock_guard l(mu);
    return got.has_value();
  }));
  EXPECT_EQ(got->Err, "");
  EXPECT_EQ(got->PeerRelay, srv.Addr().String() + ":vni:" + std::to_string(ep->VNI));
  EXPECT_EQ(got->Endpoint, "");

  const set::Set<platform::net::AddrPort> relays = a.c->PeerRelays();
  EXPECT_EQ(relays.Len(), 1u);
  EXPECT_TRUE(relays.Contains(
      platform::net::AddrPort(platform::net::MustParseAddr("10.0.0." + std::to_string(serverOctet)), 0)));
  EXPECT_TRUE(b.c->PeerRelays().Equal(relays));

  // Lifted, the drop no longer hides the direct path, which wins.
  ASSERT_TRUE(liftDrop());
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    exchange();
    return a.sent(path::kIPv4) > 0 && b.sent(path::kIPv4) > 0;
  }, 60 * Second))
      << a.f.log.all() << b.f.log.all();
}

TEST(PeerRelayNetns, InsideWithAServerOfItsOwn) {
  if (!std::getenv(kInside)) GTEST_SKIP() << "run by TrafficGoesThroughTheServerWhileDirectUDPIsDropped in its namespace";
  throughTheServer(false);
}

TEST(PeerRelayNetns, InsideWithTheServerOnANodesBus) {
  if (!std::getenv(kInside)) GTEST_SKIP() << "run by TrafficGoesThroughTheServerWhileDirectUDPIsDropped in its namespace";
  throughTheServer(true);
}

}  // namespace
}  // namespace vd::rozivodod
