/*
 * Exercises how a transport binds, rebinds and sends over its UDP sockets, without touching the
 * network. Each test passes a fakeListener into the options before NewConn, so the transport's
 * binds go through it: the listener records the port asked for, refuses on demand, or hands out a
 * fake socket whose write errors and sent packets the test reaches through last(). A rebind
 * replaces that socket, so last() has to be asked again afterwards. Results are read from the
 * recorded tries, the fixture's log, its fake clock and the metrics.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "health/health.h"
#include "platform/chan/select.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {
namespace {

using platform::net::MustParseAddrPort;

// Sockets the test controls: every listen is recorded; a failing listener
// refuses, a working one hands out fake sockets (port 0 gets the next of
// 50001, 50002, ...).
class fakeListener {
 public:
  // The returned function captures this, so the fakeListener must outlive the transport that uses
  // it; the tests declare it first, which destroys it last.
  PacketListener listener() {
    return [this](const std::string& network, const std::string& address) -> Result<std::unique_ptr<PacketConn>> {
      platform::MutexLock l(mu_);
      // Expects one character ahead of the digits: ":41641" gives 41641.
      const auto port = static_cast<uint16_t>(std::stoi(address.substr(1)));
      // Recorded before the failure check, so refused attempts count as tries too.
      tries_[network].push_back(port);
      if (fail_) return platform::NewError("address already in use");
      // Both families draw from one counter: with port 0 for each, the family that binds first
      // gets 50001 and the other 50002. An explicit port leaves the counter alone.
      const uint16_t bound = port != 0 ? port : ++next_;
      const auto ip = network == "udp6" ? "::1" : "127.0.0.1";
      auto s = std::make_unique<fakePacketConn>(AddrPort(platform::net::MustParseAddr(ip), bound));
      // The transport takes ownership of the socket; this raw pointer is good only as long as the
      // transport keeps it. A refused listen leaves the earlier pointer in place.
      last_[network] = s.get();
      return std::unique_ptr<PacketConn>(std::move(s));
    };
  }
  void setFail(bool f) EXCLUDES(mu_) {
    platform::MutexLock l(mu_);
    fail_ = f;
  }
  // Hands over the tries and empties the list, so each call shows only the attempts made since the
  // one before.
  std::vector<uint16_t> takeTries(const std::string& network) EXCLUDES(mu_) {
    platform::MutexLock l(mu_);
    return std::exchange(tries_[network], {});
  }
  // The socket of the latest successful listen on network, or null if there was none.
  fakePacketConn* last(const std::string& network) EXCLUDES(mu_) {
    platform::MutexLock l(mu_);
    return last_[network];
  }

 private:
  platform::Mutex mu_;
  bool fail_ GUARDED_BY(mu_) = false;
  uint16_t next_ GUARDED_BY(mu_) = 50000;
  std::map<std::string, std::vector<uint16_t>> tries_ GUARDED_BY(mu_);
  std::map<std::string, fakePacketConn*> last_ GUARDED_BY(mu_);
};

// Checks which ports a bind tries and in what order. A listener that refuses everything forces the
// transport through its whole candidate list, which a successful bind would cut short at the first
// entry.
TEST(Rebinding, CandidatePorts) {
  enum Op { kRebind, kPreferPort };
  struct Case {
    const char* name;
    uint16_t startPort;  // the preferred port at construction
    Op op;
    uint16_t newPreferred;
    // The udp4 ports tried by op while every bind fails, in order. With 41641 both preferred and
    // current, the list is 41641 then 0, not 41641 twice.
    std::vector<uint16_t> want;
  } cases[] = {
      {"any port, rebind keeps the current one", 0, kRebind, 0, {50002, 0}},  // udp6 took 50001,
      {"preferred equals current: once", 41641, kRebind, 0, {41641, 0}},
      {"new preferred port drops the current one", 0, kPreferPort, 41641, {41641, 0}},
      {"preferred port cleared: any port only", 41641, kPreferPort, 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transportFixture f;
    fakeListener fl;
    auto o = f.options();
    o.Port = c.startPort;
    o.TestOnlyPacketListener = fl.listener();
    auto conn = NewConn(o);
    ASSERT_TRUE(conn.ok());
    // The listener still works here, so the first candidate binds and no second one is tried.
    // Taking the tries also clears them for the next check.
    EXPECT_EQ(fl.takeTries("udp4"), (std::vector<uint16_t>{c.startPort}));
    fl.setFail(true);
    if (c.op == kRebind) {
      (*conn)->Rebind();
    } else {
      (*conn)->SetPreferredPort(c.newPreferred);
    }
    // In the first case udp4 holds 50002, so the rebind asks for 50002 again and then for any
    // port.
    EXPECT_EQ(fl.takeTries("udp4"), c.want);
    // With nothing bound, the next attempt tries the preferred port or any.
    (*conn)->Rebind();
    // The failed attempt left no current port to keep, so 50002 is gone from the first case and
    // only 0 remains. A nonzero preferred port still comes ahead of it: 41641, then 0.
    auto want = std::vector<uint16_t>{0};
    if (c.op == kPreferPort && c.newPreferred) want.insert(want.begin(), c.newPreferred);
    if (c.op == kRebind && c.startPort) want.insert(want.begin(), c.startPort);
    EXPECT_EQ(fl.takeTries("udp4"), want);
    // An Error converts to true when it holds an error, so EXPECT_FALSE means that the close
    // succeeded.
    EXPECT_FALSE((*conn)->Close());
  }
}

TEST(Rebinding, PortUpdateCarriesTheBoundPort) {
  transportFixture f;
  fakeListener fl;
  auto cli = f.bus->Client("test");
  // Subscribed before NewConn, because the events under test are published by the binds made
  // during construction.
  auto sub = eventbus::Subscribe<PortUpdate>(*cli);
  auto o = f.options();
  o.Port = 41641;
  o.TestOnlyPacketListener = fl.listener();
  auto conn = NewConn(o);
  ASSERT_TRUE(conn.ok());
  std::vector<PortUpdate> got;
  // One event for each address family; Recv waits for it to arrive.
  for (int i = 0; i < 2; ++i) {
    auto ev = sub.Events().Recv();
    ASSERT_TRUE(ev.has_value());
    got.push_back(*ev);
  }
  // IPv6 binds first.
  EXPECT_EQ(got[0].EndpointNetwork, "udp6");
  EXPECT_EQ(got[1].EndpointNetwork, "udp4");
  EXPECT_EQ(got[1].UDPPort, 41641);
  EXPECT_FALSE((*conn)->Close());
  cli->Close();
}

// Follows one transport from bound to unbound and back. While nothing is bound, sends must still
// report success, reads must wait, and the health warning and socket gauge must show the loss.
TEST(Rebinding, AllBindsFailingLeavesPlaceholders) {
  transportFixture f;
  fakeListener fl;
  auto tracker = health::NewTracker(f.bus);
  auto o = f.options();
  o.HealthTracker = tracker;
  o.TestOnlyPacketListener = fl.listener();
  auto conn = NewConn(o);
  ASSERT_TRUE(conn.ok());
  auto& c = **conn;
  EXPECT_FALSE(tracker.IsUnhealthy(health::NoUDP4BindWarnable()));

  fl.setFail(true);
  c.Rebind();
  // Construction gave udp6 port 50001 and udp4 port 50002, so each family's message lists its own
  // current port and then 0. Only the IPv4 failure raises the warning checked below.
  EXPECT_EQ(f.log.count("rozivodod: Rebind IPv4 failed: failed to bind any ports (tried [50002 0])"), 1) << f.log.all();
  EXPECT_EQ(f.log.count("rozivodod: Rebind ignoring IPv6 bind failure: failed to bind any ports (tried [50001 0])"), 1);
  EXPECT_TRUE(tracker.IsUnhealthy(health::NoUDP4BindWarnable()));
  EXPECT_EQ(metricsOf().udpSocketsIPv4->Value(), 0);
  // The port is taken from the group's first member, and a placeholder's local address has port 0.
  EXPECT_EQ(c.LocalPort(), 0);

  // Writes report success and go nowhere; reads wait until the group closes.
  auto sent = c.sendUDP(MustParseAddrPort("192.0.2.1:9"), std::vector<uint8_t>{1, 2, 3}, false, false);
  EXPECT_TRUE(sent.sent);
  EXPECT_FALSE(sent.err);
  auto open = c.bind()->Open(0);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->port, 0);
  std::atomic<bool> returned{false};
  // The read blocks until the group is closed, so it needs a thread of its own.
  std::thread reader([&] {
    std::vector<uint8_t> buf(2048);
    std::vector<conn::ReceivedPacket> pkts(1);
    auto r = open->fns[0](buf, pkts);
    EXPECT_TRUE(platform::Is(r.err, platform::net::ErrClosed));
    returned = true;
  });
  // A true value here would mean that the read came back before the close.
  EXPECT_FALSE(returned.load());
  // Must come before the join: the close is what wakes the reader, and join would otherwise wait
  // forever.
  EXPECT_FALSE(c.bind()->Close());
  reader.join();

  // A later success clears the warning.
  fl.setFail(false);
  c.Rebind();
  EXPECT_FALSE(tracker.IsUnhealthy(health::NoUDP4BindWarnable()));
  EXPECT_EQ(metricsOf().udpSocketsIPv4->Value(), 1);
  EXPECT_FALSE(c.Close());
}

// Checks that EPIPE and EPERM on a send set off a rebind, that a second one soon after is held
// back, and that another errno sets off none. Time moves only through the fake clock.
TEST(Rebinding, ErrorRebindsAreThrottled) {
  transportFixture f;
  fakeListener fl;
  auto o = f.options();
  o.TestOnlyPacketListener = fl.listener();
  auto conn = NewConn(o);
  ASSERT_TRUE(conn.ok());
  auto& c = **conn;
  const auto dst = MustParseAddrPort("192.0.2.1:9");
  const std::vector<uint8_t> b = {1};

  struct Case {
    int errno_value;
    const char* reason;
  } cases[] = {{EPIPE, "broken-pipe"}, {EPERM, "operation-not-permitted"}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.reason);
    // Puts enough time behind the previous case's rebind that the throttle does not hold back this
    // case's first one.
    f.clock->Advance(platform::Second * 10);
    fl.last("udp4")->setWriteErrno(cs.errno_value);
    const auto before = metricsOf().sendUDPError->Value();
    // The send that sets off the rebind still reports its own error.
    EXPECT_TRUE(c.sendUDP(dst, b, false, false).err);
    // The rebind gave a fresh socket; make it fail too, one second later.
    fl.last("udp4")->setWriteErrno(cs.errno_value);
    // One second is still inside the throttle, so the next failure is logged as not performing.
    f.clock->Advance(platform::Second);
    EXPECT_TRUE(c.sendUDP(dst, b, false, false).err);
    EXPECT_EQ(metricsOf().sendUDPError->Value(), before + 2);
    const std::string performing = std::string("rozivodod: performing rebind due to \"") + cs.reason + "\"";
    const std::string throttled = std::string("rozivodod: not performing \"") + cs.reason + "\" rebind due to throttle";
    EXPECT_EQ(f.log.count(performing), 1) << f.log.all();
    EXPECT_EQ(f.log.count(throttled), 1);
  }
  // Errors of other classes never rebind.
  fl.last("udp4")->setWriteErrno(ECONNREFUSED);
  // With ten seconds gone the throttle cannot be what prevents a rebind; the totals stay at one
  // performed and one throttled for each of the two cases above.
  f.clock->Advance(platform::Second * 10);
  EXPECT_TRUE(c.sendUDP(dst, b, false, false).err);
  EXPECT_EQ(f.log.count("rozivodod: performing rebind"), 2);
  EXPECT_FALSE(c.Close());
  EXPECT_EQ(f.log.count("not performing"), 2);
}

TEST(Rebinding, WireGuardBatches) {
  transportFixture f;
  fakeListener fl;
  auto o = f.options();
  o.TestOnlyPacketListener = fl.listener();
  auto conn = NewConn(o);
  ASSERT_TRUE(conn.ok());
  auto& c = **conn;
  // Eight bytes of room for the header, filled with 9 so that a leak into the packet would show,
  // then a five-byte message.
  std::vector<uint8_t> m1 = {9, 9, 9, 9, 9, 9, 9, 9, 0x04, 0, 0, 0, 0xAA}, m2 = m1;
  m2.back() = 0xBB;
  std::vector<std::span<uint8_t>> bufs = {m1, m2};
  const auto v4 = MustParseAddrPort("192.0.2.1:9");

  // Offset other than the Geneve header length: nothing is sent.
  auto bad = c.sendUDPBatch(0, v4, {}, 16, bufs);
  EXPECT_FALSE(bad.sent);
  EXPECT_EQ(bad.err.String(), "RebindingUDPConn.WriteWireGuardBatchTo: [unexpected] offset (16) != Geneve header length (8)");
  // The check on the offset comes before any write, so not even the first buffer goes out.
  EXPECT_TRUE(fl.last("udp4")->sentPackets().empty());

  // Without a VNI the messages go alone; with one, behind a Geneve header.
  ASSERT_TRUE(c.sendUDPBatch(0, v4, {}, 8, bufs).sent);
  packet::VirtualNetworkID vni;
  vni.Set(0x010203);
  ASSERT_TRUE(c.sendUDPBatch(0, v4, vni, 8, bufs).sent);
  auto sent = fl.last("udp4")->sentPackets();
  // Two batches of two buffers each, in the order they were sent.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].b, (std::vector<uint8_t>{0x04, 0, 0, 0, 0xAA}));
  EXPECT_EQ(sent[1].b, (std::vector<uint8_t>{0x04, 0, 0, 0, 0xBB}));
  // The header has overwritten the nines: protocol 0x7A12 in bytes 2 and 3, VNI 0x010203 in bytes
  // 4 to 6, then the message unchanged.
  EXPECT_EQ(sent[2].b, (std::vector<uint8_t>{0x00, 0x00, 0x7A, 0x12, 0x01, 0x02, 0x03, 0x00, 0x04, 0, 0, 0, 0xAA}));
  EXPECT_EQ(sent[0].to, v4);

  // A lazy endpoint answers on its source's family: an IPv4-mapped IPv6
  // source uses the IPv6 group, with the source's VNI.
  const auto mapped = MustParseAddrPort("[::ffff:192.0.2.7]:5");
  auto le = std::make_shared<lazyEndpoint>(&c, nullptr, epAddr{mapped, vni});
  EXPECT_FALSE(c.bind()->Send(bufs, le, 8));
  auto sent6 = fl.last("udp6")->sentPackets();
  ASSERT_EQ(sent6.size(), 2u);
  EXPECT_EQ(sent6[0].to, mapped);
  // Byte 4 is the top byte of VNI 0x010203.
  EXPECT_EQ(sent6[0].b[4], 0x01);

  // Network down: the whole batch fails and counts as dropped.
  const auto dropped = c.metrics().outboundPacketsDroppedErrors->Value();
  c.SetNetworkUp(false);
  auto err = c.bind()->Send(bufs, le, 8);
  EXPECT_EQ(err.String(), "rozivodod: network down");
  // Drops are counted per buffer, not per call: two buffers add 2.
  EXPECT_EQ(c.metrics().outboundPacketsDroppedErrors->Value(), dropped + 2);
  // Still the two packets of the earlier send.
  EXPECT_EQ(fl.last("udp6")->sentPackets().size(), 2u);
  c.SetNetworkUp(true);
  EXPECT_EQ(f.log.count("rozivodod: SetNetworkUp(false)"), 1);

  EXPECT_FALSE(c.Close());
}

// Two transports add to the same aggregate, and closing one must take away exactly its own share.
TEST(Rebinding, MetricsLeaveTheAggregatesOnClose) {
  transportFixture f;
  fakeListener fl;
  auto o = f.options();
  o.TestOnlyPacketListener = fl.listener();
  auto a = NewConn(o);
  auto b = NewConn(o);
  ASSERT_TRUE(a.ok() && b.ok());
  auto* agg = dataAggregate("rozivodod_send_data_ipv4");
  ASSERT_NE(agg, nullptr);
  const auto base = agg->Value();
  const auto dst = MustParseAddrPort("192.0.2.1:9");
  const std::vector<uint8_t> pkt = {1, 2, 3};
  ASSERT_TRUE((*a)->sendUDP(dst, pkt, false, false).sent);
  ASSERT_TRUE((*b)->sendUDP(dst, pkt, false, false).sent);
  ASSERT_TRUE((*b)->sendUDP(dst, pkt, true, false).sent);  // disco is not data
  // One data packet from each transport; values are compared with base, so whatever the aggregate
  // held before does not matter.
  EXPECT_EQ(agg->Value(), base + 2);
  // Two data packets of 3 bytes make 6. No base was taken for bytes, hence a lower bound.
  EXPECT_EQ(dataAggregate("rozivodod_send_data_bytes_ipv4")->Value() >= 6, true);
  EXPECT_FALSE((*a)->Close());
  // Only the packet sent by b is left.
  EXPECT_EQ(agg->Value(), base + 1);
  EXPECT_FALSE((*b)->Close());
  EXPECT_EQ(agg->Value(), base);
}

// The node's user metrics: traffic by path, sends failing with an error as
// outbound drops, and the home region's gauge.
TEST(Rebinding, UserMetricsShowTrafficDropsAndHome) {
  transportFixture f;
  fakeListener fl;
  auto o = f.options();
  o.TestOnlyPacketListener = fl.listener();
  // A registry of its own, so the page can be compared with exact counts.
  o.Metrics = std::make_shared<usermetric::Registry>();
  auto c = *NewConn(o);
  const std::vector<uint8_t> pkt(100, 7);
  ASSERT_TRUE(c->sendUDP(MustParseAddrPort("192.0.2.1:9"), pkt, false, false).sent);
  // The last argument files the packet under the peer relay path instead of the direct one.
  ASSERT_TRUE(c->sendUDP(MustParseAddrPort("[2001:db8::1]:9"), pkt, false, true).sent);
  c->SetNetworkUp(false);
  std::vector<uint8_t> wg(40);
  // Both entries share one buffer, yet count as two packets when dropped.
  std::span<uint8_t> bufs[2] = {wg, wg};
  EXPECT_TRUE(c->SendTo(0, bufs, nullptr, 8));  // network down: both dropped
  auto dm = std::make_shared<veldcfg::DERPMap>();
  dm->Regions[7] = std::make_shared<veldcfg::DERPRegion>();
  dm->Regions[7]->RegionID = 7;
  c->setDERPMap(dm, false);
  netcheck::Report r;
  r.PreferredDERP = 7;
  EXPECT_EQ(c->maybeSetNearestDERP(r, true), 7);

  // Rendered after all the traffic. Paths that carried nothing still appear, with value 0.
  const std::string page = o.Metrics->Page();
  for (const char* line : {
           "veldrosind_outbound_packets_total{path=\"direct_ipv4\"} 1",
           "veldrosind_outbound_bytes_total{path=\"direct_ipv4\"} 100",
           "veldrosind_outbound_packets_total{path=\"peer_relay_ipv6\"} 1",
           "veldrosind_outbound_packets_total{path=\"derp\"} 0",
           "veldrosind_inbound_packets_total{path=\"direct_ipv6\"} 0",
           "veldrosind_outbound_dropped_packets_total{reason=\"error\"} 2",
           "# HELP veldrosind_home_derp_region_id DERP region ID of this node's home relay server",
           "veldrosind_home_derp_region_id 7",
       }) {
    EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
  }
  c->SetHomeless(true);
  // The same report that chose region 7 above now yields 0, and the gauge follows.
  EXPECT_EQ(c->maybeSetNearestDERP(r, true), 0);
  EXPECT_NE(o.Metrics->Page().find("veldrosind_home_derp_region_id 0"), std::string::npos);
  EXPECT_FALSE(c->Close());
}

}  // namespace
}  // namespace vd::rozivodod
