#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "health/health.h"
#include "platform/fmt/fmt.h"
#include "platform/net/dial.h"
#include "platform/syncpoint/syncpoint.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/testderp/server.h"
#include "wgengine/rozivodod/derp_handoff.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {
namespace {

using platform::Second;

// A probe report that prefers region.
netcheck::Report report(int64_t preferred, netcheck::RegionLatency latency = {}) {
  netcheck::Report r;
  r.PreferredDERP = preferred;
  r.RegionLatency = std::move(latency);
  return r;
}

// Two regions served by one test relay.
std::shared_ptr<veldcfg::DERPMap> twoRegions(const testderp::Server& relay, int64_t a = 900, int64_t b = 901) {
  auto m = std::make_shared<veldcfg::DERPMap>(relay.DERPMap(a));
  auto other = relay.DERPMap(b);
  m->Regions[b] = other.Regions[b];
  return m;
}

struct node {
  transportFixture f;
  std::shared_ptr<Transport> c;
  key::NodePrivate key = key::NewNode();
  platform::Mutex mu;
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> got GUARDED_BY(mu);
  std::thread receiver;

  explicit node(const testderp::Server& relay, bool fakeClock = false, std::function<void()> onActive = nullptr) {
    auto o = f.options();
    if (onActive) o.DERPActiveFunc = std::move(onActive);
    o.ExtraRootCAs = relay.RootCAs();
    if (!fakeClock) o.Clock = vdtime::DefaultClock();
    o.OnDERPRecv = [this](int64_t region, const key::NodePublic&, std::span<const uint8_t> pkt) {
      platform::MutexLock l(mu);
      got.emplace_back(region, std::vector<uint8_t>(pkt.begin(), pkt.end()));
      return true;
    };
    auto r = NewConn(o);
    EXPECT_TRUE(r.ok());
    c = *r;
    EXPECT_FALSE(c->SetPrivateKey(key));
  }
  // Runs the relay receive function as the device would.
  void startReceiving() {
    auto open = c->bind()->Open(0);
    ASSERT_TRUE(open.ok());
    receiver = std::thread([fn = open->fns.back()] {
      std::vector<uint8_t> buf(4096);
      std::vector<conn::ReceivedPacket> pkts(1);
      while (!fn(buf, pkts).err) {
      }
    });
  }
  size_t received() EXCLUDES(mu) {
    platform::MutexLock l(mu);
    return got.size();
  }
  ~node() {
    EXPECT_FALSE(c->Close());
    if (receiver.joinable()) receiver.join();
  }
};

TEST(DERP, HomeOpensAndPacketsArriveInOrder) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  auto dm = twoRegions(relay);
  node a(relay), b(relay);
  for (node* n : {&a, &b}) {
    n->c->setDERPMap(dm, false);
    EXPECT_EQ(n->c->maybeSetNearestDERP(report(900), true), 900);
  }
  b.startReceiving();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return relay.Clients().size() == 2; }));
  EXPECT_EQ(a.c->DERPs(), 1);
  EXPECT_EQ(a.f.log.count("rozivodod: adding connection to derp-900 for home-keep-alive"), 1);

  const AddrPort derp900(DERPMagicIPAddr(), 900);
  constexpr int kPackets = 20;
  for (int i = 0; i < kPackets; ++i) {
    std::vector<uint8_t> pkt = {0x04, 0, 0, 0, static_cast<uint8_t>(i)};
    auto r = a.c->sendAddr(derp900, pkt, false, b.key.Public(), false);
    ASSERT_TRUE(r.sent) << r.err.String();
  }
  ASSERT_TRUE(vdtest::WaitUntil([&] { return b.received() == kPackets; }));
  platform::MutexLock l(b.mu);
  for (int i = 0; i < kPackets; ++i) {
    EXPECT_EQ(b.got[i].first, 900);
    EXPECT_EQ(b.got[i].second.back(), i);
  }
  // The route learned from a's packets points at a's region.
  EXPECT_EQ(b.c->fallbackDERPRegionForPeer(a.key.Public()), 900);
}

// The home a probe report chooses is opened before the report's call
// returns, and the first connection is reported (DERPActiveFunc) once its
// first connect has ended; a region opened later is reported too.
TEST(DERP, ConnectionsAreReportedOnceOpen) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  std::atomic<int> reported{0};
  node a(relay, false, [&] { reported++; });
  a.c->setDERPMap(twoRegions(relay), false);
  EXPECT_EQ(reported.load(), 0);
  EXPECT_EQ(a.c->maybeSetNearestDERP(report(900), true), 900);
  EXPECT_EQ(a.c->DERPs(), 1);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return reported.load() == 1; }));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return relay.Clients().size() == 1; }));

  node b(relay);
  auto r = a.c->sendAddr(AddrPort(DERPMagicIPAddr(), 901), std::vector<uint8_t>{0x04, 0, 0, 0}, false,
                         b.key.Public(), false);
  ASSERT_TRUE(r.sent) << r.err.String();
  EXPECT_EQ(a.c->DERPs(), 2);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return reported.load() == 2; }));
  // The home's connection was reported once only.
  EXPECT_EQ(a.f.log.count("rozivodod: adding connection to derp-900 for home-keep-alive"), 1);
}

TEST(DERP, FullQueueDropsTheOldest) {
  // A region whose node accepts TCP and never answers: its connection stays
  // in its first connect, so its writer never drains the queue.
  auto ln = platform::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  auto dm = std::make_shared<veldcfg::DERPMap>(relay.DERPMap(900));
  auto& node0 = dm->Regions[900]->Nodes[0];
  auto silent = std::make_shared<veldcfg::DERPNode>(*node0);
  silent->DERPPort = (*ln)->Addr().IPPort().Port();
  node0 = silent;
  node a(relay);
  a.c->setDERPMap(dm, false);
  const AddrPort derp900(DERPMagicIPAddr(), 900);
  const auto peer = key::NewNode().Public();
  const auto queued = metricsOf().sendDERPQueued->Value(), dropped = metricsOf().sendDERPDropped->Value();
  const std::vector<uint8_t> pkt = {1, 2, 3};
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(a.c->sendAddr(derp900, pkt, false, peer, false).sent);
  EXPECT_EQ(metricsOf().sendDERPDropped->Value(), dropped);
  ASSERT_TRUE(a.c->sendAddr(derp900, pkt, false, peer, false).sent);
  EXPECT_EQ(metricsOf().sendDERPQueued->Value(), queued + 33);
  EXPECT_EQ(metricsOf().sendDERPDropped->Value(), dropped + 1);
  // Close cuts the silent connect short and waits for it.
  EXPECT_FALSE(a.c->Close());
  EXPECT_FALSE(a.c->sendAddr(derp900, pkt, false, peer, false).sent);
  (void)(*ln)->Close();
}

TEST(DERP, NoQueueCases) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  node a(relay);
  const AddrPort derp900(DERPMagicIPAddr(), 900), derp7(DERPMagicIPAddr(), 7);
  const auto peer = key::NewNode().Public();
  const std::vector<uint8_t> pkt = {1};
  const auto before = metricsOf().sendDERPErrorChan->Value();
  EXPECT_FALSE(a.c->sendAddr(derp900, pkt, false, peer, false).sent);  // no map
  a.c->setDERPMap(twoRegions(relay), false);
  EXPECT_FALSE(a.c->sendAddr(derp7, pkt, false, peer, false).sent);  // no such region
  a.c->SetNetworkUp(false);
  EXPECT_FALSE(a.c->sendAddr(derp900, pkt, false, peer, false).sent);  // network down
  a.c->SetNetworkUp(true);
  EXPECT_FALSE(a.c->SetPrivateKey(key::NodePrivate()));
  EXPECT_FALSE(a.c->sendAddr(derp900, pkt, false, peer, false).sent);  // no key
  EXPECT_EQ(a.f.log.count("rozivodod: DERP lookup of region 900 with no private key; ignoring"), 1);
  EXPECT_EQ(metricsOf().sendDERPErrorChan->Value(), before + 4);
  EXPECT_EQ(a.c->DERPs(), 0);
}

TEST(DERP, IdleNonHomeRegionClosesAndRedefinedRegionCloses) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  node a(relay, /*fakeClock=*/true), b(relay);
  auto dm = twoRegions(relay);
  a.c->setDERPMap(dm, false);
  ASSERT_EQ(a.c->maybeSetNearestDERP(report(900), true), 900);
  const std::vector<uint8_t> pkt = {1};
  ASSERT_TRUE(a.c->sendAddr(AddrPort(DERPMagicIPAddr(), 901), pkt, false, b.key.Public(), false).sent);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return a.c->DERPs() == 2; }));

  // Clean-up passes run every 15 s; the one at 60 s finds 901 used exactly
  // 60 s ago and keeps it, the next one closes it. The home stays.
  for (int i = 0; i < 4; ++i) a.f.clock->Advance(Second * 15);
  EXPECT_EQ(a.f.log.count("(idle)"), 0);
  a.f.clock->Advance(Second * 15);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return a.c->DERPs() == 1; }));
  EXPECT_EQ(a.f.log.count("rozivodod: closing connection to derp-901 (idle)"), 1) << a.f.log.all();
  // With only the home open, no further pass is scheduled.
  a.f.clock->Advance(Second * 60);
  EXPECT_EQ(a.c->DERPs(), 1);

  // Reopen 901, then install a map that redefines only 901.
  ASSERT_TRUE(a.c->sendAddr(AddrPort(DERPMagicIPAddr(), 901), pkt, false, b.key.Public(), false).sent);
  ASSERT_EQ(a.c->DERPs(), 2);
  auto changed = std::make_shared<veldcfg::DERPMap>(*dm);
  auto r901 = std::make_shared<veldcfg::DERPRegion>(*changed->Regions[901]);
  r901->RegionCode = "changed";
  changed->Regions[901] = r901;
  a.c->setDERPMap(changed, false);
  EXPECT_EQ(a.c->DERPs(), 1);
  EXPECT_EQ(a.f.log.count("rozivodod: closing connection to derp-901 (derp-region-redefined)"), 1);
  EXPECT_EQ(a.c->myDerp(), 900);
  // The same map again changes nothing.
  a.c->setDERPMap(std::make_shared<veldcfg::DERPMap>(*changed), false);
  EXPECT_EQ(a.f.log.count("derp-region-redefined"), 1);
  // Redefining the home clears it.
  auto home = std::make_shared<veldcfg::DERPMap>(*changed);
  auto r900 = std::make_shared<veldcfg::DERPRegion>(*home->Regions[900]);
  r900->RegionCode = "moved";
  home->Regions[900] = r900;
  a.c->setDERPMap(home, false);
  EXPECT_EQ(a.c->myDerp(), 0);
  EXPECT_EQ(a.c->DERPs(), 0);
}

TEST(DERP, RelayRestartReconnectsAndForgetsRoutes) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  node a(relay), b(relay);
  auto dm = twoRegions(relay);
  for (node* n : {&a, &b}) {
    n->c->setDERPMap(dm, false);
    ASSERT_EQ(n->c->maybeSetNearestDERP(report(900), true), 900);
  }
  b.startReceiving();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return relay.Clients().size() == 2; }));
  const std::vector<uint8_t> pkt = {4, 0, 0, 0};
  ASSERT_TRUE(a.c->sendAddr(AddrPort(DERPMagicIPAddr(), 900), pkt, false, b.key.Public(), false).sent);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return b.c->fallbackDERPRegionForPeer(a.key.Public()) == 900; }));

  const int accepted = relay.Accepted();
  relay.Restart();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return b.c->fallbackDERPRegionForPeer(a.key.Public()) == 0; }));
  // Both readers back off and connect again to the same relay.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return relay.Accepted() >= accepted + 2; }));
  EXPECT_EQ(b.f.log.count("derp.Recv(derp-900)"), 1) << b.f.log.all();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return relay.Clients().size() == 2; }));
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    (void)a.c->sendAddr(AddrPort(DERPMagicIPAddr(), 900), pkt, false, b.key.Public(), false);
    return b.received() >= 2;
  }));
}

// The delays the reader of region logged for its back-off, in order, in
// whole milliseconds (as logged: truncated).
std::vector<int64_t> backoffMillis(testLog& log, int64_t region) {
  const std::string marker = platform::Sprintf("derp-%d: [v1] backoff: ", region);
  std::vector<int64_t> out;
  const std::string all = log.all();
  for (size_t at = all.find(marker); at != std::string::npos; at = all.find(marker, at + 1)) {
    out.push_back(std::atoll(all.c_str() + at + marker.size()));
  }
  return out;
}

// While a region is down its sends dial no more than its reader does: the
// writer's sends fail at once, and the reader's back-off spaces every dial,
// n² × 10 ms after the n-th failure, at most 5 s, each within [0.5, 1.5) of
// that.
TEST(DERP, SendsToADownRegionWaitOutTheReadersBackoff) {
  const vdtest::RefusingTCPPort refusing;  // every dial is refused at once
  const uint16_t refused = refusing.Port();
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  auto dm = std::make_shared<veldcfg::DERPMap>(relay.DERPMap(900));
  auto down = std::make_shared<veldcfg::DERPNode>(*dm->Regions[900]->Nodes[0]);
  down->DERPPort = refused;
  dm->Regions[900]->Nodes[0] = down;
  node a(relay, /*fakeClock=*/true);
  a.c->setDERPMap(dm, false);
  ASSERT_EQ(a.c->maybeSetNearestDERP(report(900), true), 900);

  const std::map<int, platform::Duration> base = {
      {1, platform::Millisecond * 10},  {2, platform::Millisecond * 40},  {3, platform::Millisecond * 90},
      {4, platform::Millisecond * 160}, {5, platform::Millisecond * 250}, {10, Second},
      {20, Second * 4},                 {22, platform::Millisecond * 4840}, {23, Second * 5},
      {26, Second * 5},
  };
  auto dials = [&] { return a.f.log.count("connecting to derp-900"); };
  const AddrPort derp900(DERPMagicIPAddr(), 900);
  const auto peer = key::NewNode().Public();
  const std::vector<uint8_t> pkt = {4, 0, 0, 0};
  int sends = 0;
  for (int failures = 1; failures <= base.rbegin()->first; ++failures) {
    SCOPED_TRACE(failures);
    ASSERT_TRUE(vdtest::WaitUntil([&] { return a.f.log.count("derp-900: [v1] backoff: ") == failures; }))
        << a.f.log.all();
    const std::vector<int64_t> delays = backoffMillis(a.f.log, 900);
    ASSERT_EQ(delays.size(), size_t(failures));
    const platform::Duration delay = platform::Millisecond * delays.back();
    if (auto row = base.find(failures); row != base.end()) {
      EXPECT_GE(delay + platform::Millisecond, row->second / 2);
      EXPECT_LT(delay, row->second * 3 / 2);
    }
    // Packets queued meanwhile go to the writer, whose sends do not dial.
    const int before = dials();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.c->sendAddr(derp900, pkt, false, peer, false).sent);
    sends += 3;
    ASSERT_TRUE(vdtest::WaitUntil([&] { return a.f.log.count("rozivodod: derp.Send(") == sends; }));
    EXPECT_EQ(a.f.log.count("waiting for a reconnect"), sends);
    EXPECT_EQ(dials(), before) << "a send dialed";
    // The back-off over, the reader dials once and fails again.
    a.f.clock->Advance(delay + platform::Millisecond);
    ASSERT_TRUE(vdtest::WaitUntil([&] { return dials() == before + 1; }));
  }
}

// A relay packet that the relay receive function takes from a closed bind
// is dropped, and its reader is released to read on (it used to wait for
// the copy until its region closed).
TEST(DERP, ClosedBindReleasesTheReader) {
  transportFixture f;
  auto c = *NewConn(f.options());
  auto open = c->bind()->Open(0);
  ASSERT_TRUE(open.ok());
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  std::atomic<bool> handed{false};
  std::thread reader([&, ctx = ctx] {
    derpHandoff ho(900, c->derpRecvCh());
    const std::vector<uint8_t> pkt(100, 0x04);
    handed = ho.handOver(ctx, key::NewNode().Public(), pkt);
  });
  ASSERT_TRUE(vdtest::WaitUntil([&] { return c->derpRecvCh().Len() == 1; }));
  EXPECT_FALSE(c->bind()->Close());  // the queue is full: no wake-up fits
  std::vector<uint8_t> buf(2048);
  std::vector<conn::ReceivedPacket> pkts(1);
  auto r = open->fns.back()(buf, pkts);
  EXPECT_TRUE(platform::Is(r.err, platform::net::ErrClosed));
  EXPECT_TRUE(vdtest::WaitUntil([&] { return handed.load(); }));
  cancel();  // frees the reader if it still waits
  reader.join();
  EXPECT_FALSE(c->Close());
}

// The reader rewrites a packet's buffer as soon as handOver returns, so
// handOver must return only after the copy of that very offer, whether the
// reader saw the copy while busy-polling or slept for it. The reader here
// alternates two buffers; for every packet from the second the receiver
// lets the reader's poll run out first (it copies only once the reader goes
// to sleep). A copy's token left over from a polled hand-over would let the
// next sleeping one return before its copy, and the receiver would then
// find the following packet's bytes.
TEST(DERP, HandOverReturnsAfterItsOwnCopy) {
  platform::Chan<derpReadResult> ch(1);
  constexpr int kPackets = 400;
  constexpr size_t kSize = 64;
  constexpr char kSleeps[] = "derpHandoff sleeps for the copy";
  std::vector<uint8_t> bufs[2] = {std::vector<uint8_t>(kSize), std::vector<uint8_t>(kSize)};
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  std::atomic<int> handed{0};
  std::thread reader([&, ctx = ctx] {
    derpHandoff ho(900, ch);
    const key::NodePublic src = key::NewNode().Public();
    for (int i = 0; i < kPackets; ++i) {
      std::vector<uint8_t>& buf = bufs[i % 2];
      std::fill(buf.begin(), buf.end(), static_cast<uint8_t>(i));
      if (!ho.handOver(ctx, src, buf)) return;
      ++handed;
    }
  });
  std::vector<uint8_t> got(kSize);
  std::optional<platform::SyncPoints> points;
  for (int i = 0; i < kPackets; ++i) {
    // The second buffer's next hand-over is at least one copy away.
    if (i % 2 == 0) {
      points.emplace();
      points->Arm(kSleeps, bufs[1].data());
    }
    auto res = ch.Recv();
    ASSERT_TRUE(res && res->copyBuf);
    ASSERT_EQ(res->n, kSize);
    if (i % 2 == 1) {
      ASSERT_TRUE(points->WaitHeld(kSleeps));
      points.reset();  // the reader goes on to sleep for a copy not made yet
    }
    ASSERT_EQ(res->copyBuf(got), kSize);
    ASSERT_EQ(got, std::vector<uint8_t>(kSize, static_cast<uint8_t>(i))) << "packet " << i;
  }
  points.reset();
  reader.join();
  EXPECT_EQ(handed.load(), kPackets);
  cancel();
}

TEST(DERP, HomeRegionSelection) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  auto dm = twoRegions(relay, 1, 2);
  struct Case {
    const char* name;
    bool inPoll;
    int64_t startHome;  // 0: none
    int64_t preferred;
    bool force;
    bool homeless;
    int64_t want;
    int changes;  // HomeDERPChanged events
  } cases[] = {
      {"no poll keeps the home", false, 1, 2, false, false, 1, 0},
      {"forced moves it", false, 1, 2, true, false, 2, 1},
      {"no poll and no home picks", false, 0, 2, false, false, 2, 1},
      {"in poll moves it", true, 1, 2, false, false, 2, 1},
      {"no preference keeps the home", true, 1, 0, false, false, 1, 0},
      {"same home changes nothing", true, 2, 2, false, false, 2, 0},
      {"homeless has none", true, 0, 2, false, true, 0, 0},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    transportFixture f;
    auto tracker = health::NewTracker(f.bus);
    if (cs.inPoll) tracker.GotStreamedMapResponse();
    auto o = f.options();
    o.HealthTracker = tracker;
    auto c = *NewConn(o);
    auto cli = f.bus->Client("watcher");
    auto sub = eventbus::Subscribe<HomeDERPChanged>(*cli);
    // Without a private key homes are stored but no relay is opened.
    c->setDERPMap(dm, false);
    if (cs.startHome) {
      ASSERT_EQ(c->maybeSetNearestDERP(report(cs.startHome), true), cs.startHome);
      ASSERT_TRUE(sub.Events().Recv().has_value());
    }
    c->SetHomeless(cs.homeless);
    const auto noControl = metricsOf().derpHomeNoChangeNoControl->Value();
    EXPECT_EQ(c->maybeSetNearestDERP(report(cs.preferred, {{1, platform::Millisecond * 12}}), cs.force), cs.want);
    EXPECT_EQ(c->myDerp(), cs.want);
    EXPECT_EQ(metricsOf().derpHomeNoChangeNoControl->Value(), noControl + (!cs.inPoll && !cs.force && cs.startHome));
    EXPECT_EQ(c->DERPs(), 0);
    if (cs.changes) {
      auto ev = sub.Events().Recv();
      ASSERT_TRUE(ev.has_value());
      EXPECT_EQ(ev->Old, cs.startHome);
      EXPECT_EQ(ev->New, cs.want);
    }
    // A marker published after the call arrives next: no other change was
    // published in between.
    auto marker = eventbus::Publish<HomeDERPChanged>(*f.bus->Client("marker"));
    marker.Publish(HomeDERPChanged{-1, -1});
    auto next = sub.Events().Recv();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Old, -1);
    EXPECT_FALSE(c->Close());
    cli->Close();
  }
}

TEST(DERP, FallbackIsStablePerTransport) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  auto dm = std::make_shared<veldcfg::DERPMap>();
  for (int64_t id = 1; id <= 7; ++id) dm->Regions[id] = relay.DERPMap(id).Regions[id];
  transportFixture f;
  auto c = *NewConn(f.options());
  EXPECT_EQ(c->pickDERPFallback(), 0);  // no map
  c->setDERPMap(dm, false);
  const int64_t first = c->pickDERPFallback();
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 7);
  EXPECT_EQ(c->pickDERPFallback(), first);
  // A report without a preference falls back to it.
  EXPECT_EQ(c->maybeSetNearestDERP(netcheck::Report{}, true), first);
  EXPECT_FALSE(c->Close());
}

}  // namespace
}  // namespace vd::rozivodod
