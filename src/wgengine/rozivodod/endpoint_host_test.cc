// The endpoint against a host of the test's own: what it asks of the
// transport that owns it (sends, keys, the relay map, the peer-relay
// manager), without a transport.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/net/errors.h"
#include "vdtest/clock/fake_clock.h"
#include "wgengine/rozivodod/endpoint.h"

namespace vd::rozivodod {
namespace {

using platform::Millisecond;
using platform::net::MustParseAddrPort;

// Records what it is asked and answers as the test sets it. The endpoint's
// tasks queue here and run when the test says.
class fakeEndpointHost final : public endpointHost {
 public:
  // One entry per send call, not per packet: a UDP batch is a single entry whose packets is its
  // buffer count, while a relay send carries one packet and so records 1.
  struct sent {
    AddrPort to;
    size_t packets = 0;
    bool isDisco = false;
  };

  // Nothing runs here, so a test can look at the endpoint between asking for a send and the send
  // itself; runTasks does the rest.
  void goTask(std::function<void()> f) override { tasks.push_back(std::move(f)); }
  bool closing() const override { return isClosing; }
  platform::Context lifetime() const override { return platform::Background(); }
  key::NodePublic ownNodeKey() const override { return self; }
  std::shared_ptr<const discoKeyPair> ownDisco() const override { return disco; }
  bool debugLogging() const override { return false; }
  bool noV4() const override { return false; }
  bool noV6() const override { return false; }
  bool offline() const override { return isOffline; }
  mono::Time initializedAt() const override { return mono::Now(); }
  bool usingCachedNetmap() const override { return false; }
  std::shared_ptr<const veldcfg::DERPMap> derpMap() const override { return dm; }
  int64_t fallbackDERPRegionForPeer(const key::NodePublic&) override { return fallbackRegion; }
  // A ping is recorded even when discoSent is false, so pings lists attempts, not successes. Other
  // disco messages get the same answer but leave no record. A refusal carries an empty error; the
  // endpoint sees only the false.
  std::pair<bool, platform::Error> sendDiscoMessage(const epAddr& dst, const key::NodePublic& dstKey,
                                                    const key::DiscoPublic& dstDisco, const disco::Message& m,
                                                    discoLogLevel) override {
    if (const auto* p = std::get_if<disco::Ping>(&m)) pings.push_back({dst, dstKey, dstDisco, *p});
    return {discoSent, {}};
  }
  SendResult sendUDPBatch(uint32_t, const AddrPort& ap, packet::VirtualNetworkID, int, conn::Buffers bufs) override {
    // The failure returns before the batch is recorded, so udp holds only batches that went out.
    if (udpErrno != 0) return {false, platform::net::NewSyscallError("sendmmsg", udpErrno)};
    udp.push_back({ap, bufs.size(), false});
    return {true, {}};
  }
  SendResult sendAddr(const AddrPort& ap, std::span<const uint8_t>, bool isDisco, const key::NodePublic&,
                      bool) override {
    relay.push_back({ap, 1, isDisco});
    return {true, {}};
  }
  void enqueueCallMeMaybe(const AddrPort& derpAddr, const std::shared_ptr<endpoint>&) override {
    callMeMaybes.push_back(derpAddr);
  }
  const connMetrics& metrics() const override { return m; }
  std::shared_ptr<const ConnectionCounter> connCounter() const override { return counter; }
  bool hasPeerRelayServers() const override { return relayServers; }
  void startUDPRelayPathDiscoveryFor(const endpointWithLastBest&) override {}
  void relayDERPHomeChange(const key::NodePublic& peer, uint16_t region) override { homes.push_back({peer, region}); }
  void relayStopWork(const relayPeerPtr& peer) override { stopped.push_back(peer); }
  std::shared_ptr<echoPinger> getPinger() override { return nullptr; }
  const Conn* hookConn() const override { return nullptr; }
  WireGuardPeerLookup peerLookup() const override { return {}; }

  // Runs tasks until none are left, including those queued by the tasks themselves.
  void runTasks() {
    while (!tasks.empty()) {
      // The queue is moved out first because a running task may call goTask, and a push_back into
      // the vector being iterated would invalidate the loop's iterators.
      auto t = std::move(tasks);
      tasks.clear();
      for (auto& f : t) f();
    }
  }

  struct ping {
    epAddr to;
    key::NodePublic dstKey;
    key::DiscoPublic dstDisco;
    disco::Ping m;
  };
  std::vector<std::function<void()>> tasks;
  std::vector<ping> pings;
  std::vector<sent> udp, relay;
  std::vector<AddrPort> callMeMaybes;
  std::vector<std::pair<key::NodePublic, uint16_t>> homes;
  std::vector<relayPeerPtr> stopped;
  // The defaults describe a healthy host that is online, open and sends everything, with no relay
  // servers and no fallback region, so a test sets only what it is about.
  bool discoSent = true, isClosing = false, isOffline = false, relayServers = false;
  int udpErrno = 0;
  int64_t fallbackRegion = 0;
  key::NodePublic self = key::NewNode().Public();
  // Made up front because ownDisco must never return null.
  std::shared_ptr<const discoKeyPair> disco = discoKeyPair::make(key::NewDisco());
  // Null until a test installs a map, so derpMap can return null.
  std::shared_ptr<veldcfg::DERPMap> dm;
  std::shared_ptr<const ConnectionCounter> counter;
  connMetrics m;
};

const AddrPort A = MustParseAddrPort("192.0.2.1:41641");

// An endpoint with its fake host and fake clock. This struct owns the host and the endpoint refers
// to it weakly, so resetting host is how a test makes the transport go away. Members are destroyed
// in reverse order, so ep is released before host and clock.
struct hostedEndpoint {
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  std::shared_ptr<fakeEndpointHost> host = std::make_shared<fakeEndpointHost>();
  key::DiscoPublic peerDisco = key::NewDisco().Public();
  endpointPtr ep;

  hostedEndpoint() {
    endpointOptions o;
    o.nodeID = veldcfg::NodeID(3);
    o.publicKey = key::NewNode().Public();
    o.discoKey = peerDisco;
    o.host = host;
    o.clock = vdtime::DefaultClock(clock);
    ep = std::make_shared<endpoint>(std::move(o));
  }
  // Each call describes the same peer, with unchanged node and disco keys, so only its endpoints
  // and relay home vary. A home of 0 means the peer has none.
  void setMap(std::vector<AddrPort> eps, int64_t home = 0) {
    veldcfg::Node n;
    n.Key = ep->publicKey;
    n.DiscoKey = peerDisco;
    n.Endpoints = platform::json::List<AddrPort>(std::move(eps));
    n.HomeDERP = home;
    ep->updateFromNode(&n, false);
  }
  // The peer answers the ping the host sent to `to`; false without one.
  bool answer(const AddrPort& to) {
    // Pings stay in the host's list after they are answered. The endpoint returns false for a
    // transaction it no longer waits for, and the scan then goes on to a later ping to the same
    // address.
    for (const auto& p : host->pings) {
      if (p.to == epAddr{to, {}} && ep->handlePongConnLocked(disco::Pong{p.m.TxID, to}, epAddr{to, {}}, nullptr)) {
        return true;
      }
    }
    return false;
  }
  // Makes `to` the trusted best path, through a ping the host sends.
  void prove(const AddrPort& to) {
    ep->discoPing(ipnstate::PingResult{}, 0, [](const ipnstate::PingResult&) {});
    host->runTasks();
    // The fake clock moves only here, so the path's measured latency is 3 ms.
    clock->Advance(Millisecond * 3);
    ASSERT_TRUE(answer(to));
    host->runTasks();
    ASSERT_EQ(ep->bestAddr().addr, (epAddr{to, {}}));
  }
  platform::Error send(size_t packets) {
    // Each packet is 16 bytes, so send(2) counts 32 bytes. The fourth byte is 4, with its top bit
    // clear, so the batch is not taken for a resent handshake that would also use the relay.
    bufs.assign(packets, std::vector<uint8_t>(16, 4));
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    return ep->send(0, spans, 0, false);
  }
  // Kept as a member because the spans passed to the endpoint point into it; the next send
  // replaces the contents.
  std::vector<std::vector<uint8_t>> bufs;
};

// Pings leave through the host with this node's key and the peer's disco
// key; a ping the host could not send is forgotten at once.
TEST(EndpointHost, PingsGoThroughTheHost) {
  hostedEndpoint e;
  e.setMap({A}, 7);
  e.ep->discoPing(ipnstate::PingResult{}, 0, [](const ipnstate::PingResult&) {});
  EXPECT_TRUE(e.host->pings.empty()) << "sends run on the host's tasks";
  e.host->runTasks();
  ASSERT_EQ(e.host->pings.size(), 2u) << "the relay home and the candidate";
  for (const auto& p : e.host->pings) {
    EXPECT_EQ(p.m.NodeKey, e.host->self);
    EXPECT_EQ(p.dstKey, e.ep->publicKey);
    EXPECT_EQ(p.dstDisco, e.peerDisco);
  }
  EXPECT_EQ(e.ep->pendingPings(), 2u);

  // A ping is recorded before its task sends it, so the count rises from 2 to 4 and drops back
  // once the refused sends have run. The clock stands still, so no time-out plays a part.
  e.host->discoSent = false;
  e.ep->discoPing(ipnstate::PingResult{}, 0, [](const ipnstate::PingResult&) {});
  EXPECT_EQ(e.ep->pendingPings(), 4u);
  e.host->runTasks();
  EXPECT_EQ(e.ep->pendingPings(), 2u) << "the two the host refused are forgotten";
}

// Where a batch goes, by what the endpoint knows of the peer's paths and
// what the host knows of its relay routes.
TEST(EndpointHost, BatchesGoWhereThePathsSay) {
  const AddrPort home7 = DERPAddr(7).ap, route5 = DERPAddr(5).ap;
  {
    SCOPED_TRACE("a trusted direct path alone, counted and measured");
    hostedEndpoint e;
    // The peer has a relay home as well, which makes the empty relay list below meaningful: the
    // trusted path is used instead of it, not for want of it.
    e.setMap({A}, 7);
    e.prove(A);
    int counted = 0;
    e.host->counter = std::make_shared<const ConnectionCounter>(
        [&](ipproto::Proto, AddrPort, AddrPort physical, int packets, int bytes, bool received) {
          EXPECT_EQ(physical, A);
          EXPECT_EQ(packets, 2);
          EXPECT_EQ(bytes, 32);
          EXPECT_FALSE(received);
          ++counted;
        });
    // An error converts to true when set, so ASSERT_FALSE here means the send succeeded.
    ASSERT_FALSE(e.send(2));
    ASSERT_EQ(e.host->udp.size(), 1u);
    EXPECT_EQ(e.host->udp[0].to, A);
    EXPECT_EQ(e.host->udp[0].packets, 2u);
    EXPECT_TRUE(e.host->relay.empty());
    EXPECT_EQ(counted, 1);
    EXPECT_EQ(e.host->m.out(path::kIPv4).packets->Value(), 2);
  }
  {
    SCOPED_TRACE("no path yet: each packet over the relay home");
    hostedEndpoint e;
    e.setMap({}, 7);
    ASSERT_FALSE(e.send(2));
    EXPECT_TRUE(e.host->udp.empty());
    // Two entries for one send, unlike the single UDP entry above, because the host's relay send
    // takes one packet at a time.
    ASSERT_EQ(e.host->relay.size(), 2u);
    for (const auto& s : e.host->relay) EXPECT_EQ(s.to, home7);
  }
  {
    SCOPED_TRACE("no path and no home: the region the peer's packets came through");
    hostedEndpoint e;
    e.setMap({});
    EXPECT_EQ(e.send(1).String(), "no UDP or DERP addr") << "no such region either";
    EXPECT_TRUE(e.host->relay.empty());
    // The region is asked of the host at send time, so the next send finds it without a new
    // network map.
    e.host->fallbackRegion = 5;
    ASSERT_FALSE(e.send(1));
    ASSERT_EQ(e.host->relay.size(), 1u);
    EXPECT_EQ(e.host->relay[0].to, route5);
  }
  {
    SCOPED_TRACE("a send that finds no route to the host takes the path away");
    hostedEndpoint e;
    // No relay home is given and the fallback region is 0, so the failed UDP send has no relay to
    // fall back on.
    e.setMap({A});
    e.prove(A);
    e.host->udpErrno = EHOSTUNREACH;
    EXPECT_TRUE(e.send(1));
    EXPECT_FALSE(e.ep->bestAddr().addr.ap.IsValid());
  }
  {
    SCOPED_TRACE("an endpoint that outlived its host sends nothing");
    hostedEndpoint e;
    e.setMap({A}, 7);
    // Drops the host while the endpoint lives on. The clock is a separate object, so the endpoint
    // can still record pings and their times.
    e.host.reset();
    e.ep->discoPing(ipnstate::PingResult{}, 0, [](const ipnstate::PingResult&) {});
    EXPECT_EQ(e.ep->pendingPings(), 2u) << "the core still records them; nothing runs their sends";
    // The peer has both a candidate and a relay home, yet the error is the one for a peer without
    // any address, since no host is there to send through.
    EXPECT_EQ(e.send(1).String(), "no UDP or DERP addr");
  }
}

// What the endpoint hands to the host's peer-relay manager and asks of its
// relay map, and the two entries the relay code reads of a peer.
TEST(EndpointHost, RelayManagerAndRelayMap) {
  hostedEndpoint e;
  e.setMap({A}, 7);
  EXPECT_TRUE(e.host->homes.empty()) << "no relay servers: no hand-off";
  e.host->relayServers = true;
  // With relay servers present the change of home from 7 to 9 is handed over once, with the new
  // region.
  e.ep->setDERPHome(9);
  ASSERT_EQ(e.host->homes.size(), 1u);
  EXPECT_EQ(e.host->homes[0], std::make_pair(e.ep->publicKey, uint16_t{9}));

  // The same object seen through the relay code's interface, which is why the pointer handed to
  // relayStopWork can be compared with it below.
  const relayPeerPtr asPeer = e.ep;
  EXPECT_EQ(asPeer->relayPeerDERPAddr(), DERPAddr(9).ap);
  addrQuality viaRelay{epAddr{MustParseAddrPort("203.0.113.9:3478"), {}}, {}, Millisecond * 4, 1360};
  // The VNI is part of the path's identity: the same address without it would be a different path.
  viaRelay.addr.vni.Set(7);
  // The endpoint has no best path yet, as nothing answered a ping, so this one is taken although a
  // relayed path ranks below a direct one.
  asPeer->relayPathReady(viaRelay);
  EXPECT_EQ(e.ep->bestAddr().addr, viaRelay.addr);

  // The status names the home region by the host's map.
  auto dm = std::make_shared<veldcfg::DERPMap>();
  auto region = std::make_shared<veldcfg::DERPRegion>();
  // Region 9 matches the home set by setDERPHome, not the 7 from the network map, so the code
  // shown in the status also proves which home is in force.
  region->RegionID = 9;
  region->RegionCode = "fra";
  dm->Regions[9] = region;
  e.host->dm = dm;
  ASSERT_FALSE(e.send(1));
  ipnstate::PeerStatus ps;
  e.ep->populatePeerStatus(ps);
  EXPECT_EQ(ps.Relay, "fra");

  e.ep->stopAndReset();
  ASSERT_EQ(e.host->stopped.size(), 1u);
  EXPECT_EQ(e.host->stopped[0], asPeer);
  // Only the closing flag differs between the two resets, so the unchanged count shows that the
  // flag suppresses the hand-off.
  e.host->isClosing = true;
  e.ep->stopAndReset();
  EXPECT_EQ(e.host->stopped.size(), 1u) << "a closing transport's manager is left alone";
}

}  // namespace
}  // namespace vd::rozivodod
