#include "wgengine/userspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/packet/header.h"
#include "net/vdtun/wrapper_testing.h"
#include "platform/fmt/fmt.h"
#include "platform/net/conn.h"
#include "util/clientmetric/clientmetric.h"
#include "util/eventbus/publish.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"
#include "wgengine/rozivodod/discometrics.h"
#include "wgengine/rozivodod/metrics.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::wgengine {
namespace {

using platform::Error;
using platform::net::Addr;
using platform::net::MustParseAddr;
using platform::net::Prefix;

const Error kBoom = platform::NewError("boom");

// A router that counts its calls and fails the ones it is told to.
class countingRouter final : public router::Router {
 public:
  std::atomic<int> ups{0}, sets{0}, closes{0};
  std::atomic<bool> failUp{false}, failSetNil{false}, failSet{false};
  Error Up() override {
    ups++;
    return failUp ? kBoom : Error();
  }
  Error Set(const router::Config* cfg) override {
    sets++;
    if (cfg == nullptr) return failSetNil ? kBoom : Error();
    return failSet ? platform::NewError("router broke") : Error();
  }
  Error Close() override {
    closes++;
    return {};
  }
};

// An OS DNS configurator that counts closes and can refuse settings.
class countingDNS final : public dns::OSConfigurator {
 public:
  std::atomic<int> sets{0}, closes{0};
  std::atomic<bool> failSet{false};
  Error Close() override {
    closes++;
    return {};
  }
  platform::Result<dns::OSConfig> GetBaseConfig() override { return dns::ErrGetBaseConfigNotSupported; }
  Error SetDNS(const dns::OSConfig&) override {
    sets++;
    return failSet ? platform::NewError("dns broke") : Error();
  }
  bool SupportsSplitDNS() override { return false; }
};

struct engineFixture {
  std::shared_ptr<eventbus::Bus> bus = eventbus::New();
  std::shared_ptr<netmon::Monitor> netMon = netmon::Monitor::NewStatic();
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  std::shared_ptr<countingRouter> rt = std::make_shared<countingRouter>();
  std::shared_ptr<countingDNS> osDNS = std::make_shared<countingDNS>();
  std::shared_ptr<controlknobs::Knobs> knobs = std::make_shared<controlknobs::Knobs>();
  std::atomic<int> vpnCalls{0};
  rozivodod::testLog log;
  vdtun::testing::RecordingTUN* tun = nullptr;  // owned by the engine's wrapper

  Config config(uint16_t port = 0) {
    Config c;
    auto t = std::make_unique<vdtun::testing::RecordingTUN>();
    tun = t.get();
    c.Tun = std::move(t);
    c.Router = rt;
    c.DNS = osDNS;
    c.ReconfigureVPN = [this] {
      vpnCalls++;
      return Error();
    };
    c.NetMon = netMon;
    c.HealthTracker = health::NewTracker(bus, clock);
    c.Metrics = std::make_shared<usermetric::Registry>();
    c.ControlKnobs = knobs;
    c.ListenPort = port;
    c.EventBus = bus;
    c.Clock = vdtime::DefaultClock(clock);
    c.TestOnlyPacketListener = rozivodod::loopbackListener();
    return c;
  }
  std::shared_ptr<Engine> make(Config c) {
    auto e = NewUserspaceEngine(log.logf(), std::move(c));
    EXPECT_TRUE(e.ok()) << e.error().String();
    return e.ok() ? *e : nullptr;
  }
  ~engineFixture() { bus->Close(); }
};

// A fixed listen port for one engine, held from before the engine starts:
// its transport is handed the socket that holds the port the first time it
// asks for the port by number, so no other process can be given the port in
// between (as it can a port bound, closed and then asked for); every other
// socket comes from the loopback listener.
class heldUDPPort {
 public:
  heldUDPPort() {
    auto pc = platform::net::ListenConfig{}.ListenUDP("udp4", "127.0.0.1:0");
    if (!pc.ok()) platform::Fatal("heldUDPPort: " + pc.error().Message());
    port_ = (*pc)->LocalAddr().IPPort().Port();
    held_->conn = std::move(*pc);
  }
  uint16_t port() const { return port_; }
  // The packet listener of an engine configured with port().
  rozivodod::PacketListener listener() const {
    return [held = held_, address = ":" + std::to_string(port_), next = rozivodod::loopbackListener()](
               const std::string& network, const std::string& addr)
               -> platform::Result<std::unique_ptr<platform::net::PacketConn>> {
      if (network == "udp4" && addr == address) {
        std::lock_guard<std::mutex> lock(held->mu);
        if (held->conn) return std::unique_ptr<platform::net::PacketConn>(std::move(held->conn));
      }
      return next(network, addr);
    };
  }

 private:
  struct slot {
    std::mutex mu;
    std::unique_ptr<platform::net::UDPConn> conn;  // until the transport takes it
  };
  std::shared_ptr<slot> held_ = std::make_shared<slot>();
  uint16_t port_ = 0;
};

// An engine's configuration on the fixed port held.
Config configOn(engineFixture& f, const heldUDPPort& held) {
  Config c = f.config(held.port());
  c.TestOnlyPacketListener = held.listener();
  return c;
}

TEST(Engine, ConstructionFailuresLeaveNothingRunning) {
  struct Case {
    const char* name;
    std::function<void(engineFixture&, Config&)> setup;
    std::string want;
    bool wraps;
  };
  const std::vector<Case> cases = {
      {"no metrics", [](engineFixture&, Config& c) { c.Metrics = nullptr; },
       "NewUserspaceEngine: opts.Metrics is required, please pass a *usermetric.Registry", false},
      {"bird socket", [](engineFixture&, Config& c) { c.BIRDSocket = "/run/bird.ctl"; },
       "wgengine: Config.BIRDSocket set but the feature/bird package is not linked in", false},
      {"router up", [](engineFixture& f, Config&) { f.rt->failUp = true; }, "router.Up: boom", true},
      {"router set", [](engineFixture& f, Config&) { f.rt->failSetNil = true; }, "router.Set(nil): boom", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    engineFixture f;
    Config c = f.config();
    tc.setup(f, c);
    auto e = NewUserspaceEngine(f.log.logf(), std::move(c));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().String(), tc.want);
    EXPECT_EQ(platform::Is(e.error(), kBoom), tc.wraps);
    EXPECT_EQ(f.log.count("Engine created."), 0);
    // The DNS manager was shut down when it had been made (its Down closes
    // the configurator), and the device-closed watcher left the engine alone.
    EXPECT_EQ(f.osDNS->closes.load(), tc.wraps ? 1 : 0);
    EXPECT_EQ(f.log.count("Closing the engine because"), 0);
  }
}

TEST(Engine, CloseTwiceClosesEachPartOnce) {
  engineFixture f;
  auto e = f.make(f.config());
  ASSERT_TRUE(e);
  EXPECT_EQ(f.rt->ups.load(), 1);
  EXPECT_EQ(f.rt->sets.load(), 1);  // the "clear settings" call
  EXPECT_FALSE(e->Done().IsSet());
  e->Close();
  EXPECT_TRUE(e->Done().IsSet());
  e->Close();
  EXPECT_EQ(f.rt->closes.load(), 1);
  EXPECT_EQ(f.osDNS->closes.load(), 1);
  EXPECT_TRUE(rozivodod::TransportTestPeer::closing(EngineTestPeer::transport(*e)));
}

TEST(Engine, DeviceClosingByItselfClosesTheEngineOnce) {
  engineFixture f;
  auto e = f.make(f.config());
  ASSERT_TRUE(e);
  EngineTestPeer::device(*e).Close();
  ASSERT_TRUE(e->Done().WaitFor(10 * platform::Second));
  EXPECT_EQ(f.log.count("Closing the engine because the WireGuard device has been closed..."), 1);
  EXPECT_EQ(f.rt->closes.load(), 1);
  e->Close();
  EXPECT_EQ(f.rt->closes.load(), 1);
  EXPECT_EQ(f.osDNS->closes.load(), 1);
}

TEST(Engine, LinkChangesOnTheBus) {
  engineFixture f;
  auto e = f.make(f.config());
  ASSERT_TRUE(e);
  auto client = f.bus->Client("test");
  auto pub = eventbus::Publish<netmon::ChangeDelta>(*client);
  clientmetric::Metric* major = EngineTestPeer::majorChanges();
  clientmetric::Metric* minor = EngineTestPeer::minorChanges();

  auto state = [](bool up) {
    auto s = std::make_shared<netmon::State>();
    s->HaveV4 = up;
    return std::shared_ptr<const netmon::State>(std::move(s));
  };
  const rozivodod::clientMetrics& tm = rozivodod::metricsOf();
  struct Case {
    const char* name;
    bool up, rebind;
    const char* line;
    int64_t wantMajor, wantMinor, wantRebinds, wantReSTUNs;
  };
  // Down: flush, mark the transport down, count; no rebind, no refresh.
  const std::vector<Case> cases = {
      {"down", false, false, "LinkChange: all links down; pausing", 0, 1, 0, 0},
      {"down major", false, true, "LinkChange: all links down; pausing", 1, 0, 0, 0},
      {"major", true, true, "LinkChange: major, rebinding", 1, 0, 1, 1},
      {"minor", true, false, "[v1] LinkChange: minor", 0, 1, 0, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int64_t major0 = major->Value(), minor0 = minor->Value();
    const int64_t rebind0 = tm.rebindCalls->Value(), restun0 = tm.restunCalls->Value();
    const int lines0 = f.log.count(tc.line);
    netmon::ChangeDelta d;
    d.old_state = state(!tc.up);
    d.new_state = state(tc.up);
    d.RebindLikelyRequired = tc.rebind;
    pub.Publish(d);
    ASSERT_TRUE(vdtest::WaitUntil([&] { return major->Value() - major0 + minor->Value() - minor0 == 1; }));
    // The counters move before the rebind and refresh: wait for those too.
    ASSERT_TRUE(vdtest::WaitUntil([&] { return tm.restunCalls->Value() - restun0 == tc.wantReSTUNs; }));
    // Close waits for the change in progress, so the rebind count is final.
    EXPECT_EQ(major->Value() - major0, tc.wantMajor);
    EXPECT_EQ(minor->Value() - minor0, tc.wantMinor);
    EXPECT_EQ(tm.rebindCalls->Value() - rebind0, tc.wantRebinds);
    EXPECT_EQ(f.log.count(tc.line), lines0 + 1);
  }
  EXPECT_EQ(f.log.count("rozivodod: SetNetworkUp(false)"), 1);
  EXPECT_EQ(f.log.count("rozivodod: SetNetworkUp(true)"), 1);
  client->Close();
}

TEST(Engine, TUNUpAndDownEventsRequestStatus) {
  engineFixture f;
  auto e = f.make(f.config());
  ASSERT_TRUE(e);
  std::atomic<int> statuses{0};
  e->SetStatusCallback([&](std::shared_ptr<const Status>, Error) { statuses++; });
  f.tun->SendEvent(tun::EventUp | tun::EventDown);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return statuses.load() == 2; }));
  EXPECT_EQ(f.log.count("external route: up"), 1);
  EXPECT_EQ(f.log.count("external route: down"), 1);
}

dns::Config resolverAt(const std::string& addr) {
  dns::Config c;
  auto r = std::make_shared<dnstype::Resolver>();
  r->Addr = addr;
  c.DefaultResolvers = dns::ResolverPtrs({r});
  return c;
}

TEST(Reconfig, UnchangedConfigurationsAndTheListenPort) {
  struct Case {
    const char* name;
    bool fixedPort;  // else port 0
    bool randomize;
    bool wantNoChanges;
  };
  const std::vector<Case> cases = {
      {"fixed port", true, false, true},
      {"port 0 always counts as a change", false, false, false},
      {"randomized port asks for 0", true, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    engineFixture f;
    f.knobs->RandomizeClientPort = tc.randomize;
    const heldUDPPort held;
    auto e = f.make(tc.fixedPort ? configOn(f, held) : f.config());
    ASSERT_TRUE(e);
    wgcfg::Config wg;
    wg.PrivateKey = key::NewNode();
    router::Config rt;
    // The first call applies router and DNS even for empty records.
    EXPECT_FALSE(e->Reconfig(wg, rt, dns::Config{}));
    EXPECT_EQ(f.rt->sets.load(), 2);
    const int dnsSets = f.osDNS->sets.load();
    EXPECT_GE(dnsSets, 1);
    EXPECT_EQ(f.vpnCalls.load(), 1);

    Error again = e->Reconfig(wg, rt, dns::Config{});
    EXPECT_EQ(again == ErrNoConfigChanges, tc.wantNoChanges) << again.String();
    if (!tc.wantNoChanges) {
      EXPECT_FALSE(again);
    }
    EXPECT_EQ(f.rt->sets.load(), 2);
    EXPECT_EQ(f.osDNS->sets.load(), dnsSets);
    EXPECT_EQ(f.log.count("rozivodod: SetPrivateKey called"), 1);

    // An absent list and an empty one differ.
    rt.Routes = platform::json::List<Prefix>(std::vector<Prefix>{});
    EXPECT_FALSE(e->Reconfig(wg, rt, dns::Config{}));
    EXPECT_EQ(f.rt->sets.load(), 3);
  }
}

// The engine remembers only a digest of the router configuration it
// applied: a change to any one field is a change (the router is set again),
// and the same contents in a new record are none.
platform::json::List<Prefix> replaceFirst(const platform::json::List<Prefix>& l, const Prefix& p) {
  std::vector<Prefix> v = l.vec();
  v[0] = p;
  return platform::json::List<Prefix>(std::move(v));
}

TEST(Reconfig, AChangeToAnyRouterFieldIsApplied) {
  engineFixture f;
  const heldUDPPort held;
  auto e = f.make(configOn(f, held));
  ASSERT_TRUE(e);
  wgcfg::Config wg;
  wg.PrivateKey = key::NewNode();
  router::Config base;
  base.LocalAddrs = platform::json::List<Prefix>(std::vector<Prefix>{platform::net::MustParsePrefix("100.64.0.1/32")});
  base.Routes = platform::json::List<Prefix>(std::vector<Prefix>{platform::net::MustParsePrefix("100.64.0.2/32"),
                                                                 platform::net::MustParsePrefix("fd7a::2/128")});
  const Prefix other = platform::net::MustParsePrefix("100.64.0.3/32");
  const struct Case {
    const char* field;
    void (*edit)(router::Config&, const Prefix&);
  } cases[] = {
      {"LocalAddrs", [](router::Config& c, const Prefix& p) { c.LocalAddrs.push_back(p); }},
      {"Routes: one more", [](router::Config& c, const Prefix& p) { c.Routes.push_back(p); }},
      {"Routes: one other", [](router::Config& c, const Prefix& p) { c.Routes = replaceFirst(c.Routes, p); }},
      {"Routes: a prefix length", [](router::Config& c, const Prefix&) {
         c.Routes = replaceFirst(c.Routes, platform::net::MustParsePrefix("100.64.0.0/31"));
       }},
      {"LocalRoutes", [](router::Config& c, const Prefix& p) { c.LocalRoutes.push_back(p); }},
      {"NewMTU", [](router::Config& c, const Prefix&) { c.NewMTU = 1280; }},
      {"SubnetRoutes", [](router::Config& c, const Prefix& p) { c.SubnetRoutes.push_back(p); }},
      {"ServiceAddrs", [](router::Config& c, const Prefix& p) { c.ServiceAddrs.push_back(p); }},
      {"SNATSubnetRoutes", [](router::Config& c, const Prefix&) { c.SNATSubnetRoutes = true; }},
      {"StatefulFiltering", [](router::Config& c, const Prefix&) { c.StatefulFiltering = true; }},
      {"NetfilterMode",
       [](router::Config& c, const Prefix&) { c.NetfilterMode = preftype::NetfilterMode::NetfilterOn; }},
      {"NetfilterKind", [](router::Config& c, const Prefix&) { c.NetfilterKind = "nftables"; }},
      {"RemoveCGNATDropRule", [](router::Config& c, const Prefix&) { c.RemoveCGNATDropRule = true; }},
  };
  ASSERT_FALSE(e->Reconfig(wg, base, dns::Config{}));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.field);
    router::Config changed = base;
    tc.edit(changed, other);
    const int sets = f.rt->sets.load();
    EXPECT_FALSE(e->Reconfig(wg, changed, dns::Config{}));
    EXPECT_EQ(f.rt->sets.load(), sets + 1);
    EXPECT_EQ(e->Reconfig(wg, router::Config(changed), dns::Config{}), ErrNoConfigChanges);
    EXPECT_FALSE(e->Reconfig(wg, base, dns::Config{}));  // back, for the next case
    EXPECT_EQ(f.rt->sets.load(), sets + 2);
  }
}

// The engine keeps the DNS record it is handed, the one its DNS manager
// got, without a copy; an equal record in another allocation is no change,
// and a null one is the empty configuration.
TEST(Reconfig, TheDNSConfigurationIsSharedNotCopied) {
  engineFixture f;
  const heldUDPPort held;
  auto e = f.make(configOn(f, held));
  ASSERT_TRUE(e);
  wgcfg::Config wg;
  wg.PrivateKey = key::NewNode();
  const router::Config rt;
  auto make = [] {
    auto c = std::make_shared<dns::Config>();
    c->Hosts[dns::FQDN(std::string("peer-1.example.veld."))] = {MustParseAddr("100.64.0.2")};
    return std::shared_ptr<const dns::Config>(std::move(c));
  };
  auto first = make();
  const std::weak_ptr<const dns::Config> kept = first;
  ASSERT_FALSE(e->Reconfig(wg, rt, first));
  first.reset();
  EXPECT_FALSE(kept.expired()) << "the engine holds the caller's record";
  const int dnsSets = f.osDNS->sets.load();

  EXPECT_EQ(e->Reconfig(wg, rt, make()), ErrNoConfigChanges);
  EXPECT_FALSE(kept.expired()) << "an unchanged configuration keeps the record it has";
  EXPECT_EQ(f.osDNS->sets.load(), dnsSets);

  EXPECT_FALSE(e->Reconfig(wg, rt, std::shared_ptr<const dns::Config>()));
  EXPECT_TRUE(kept.expired()) << "the empty configuration replaced it";
  EXPECT_GT(f.osDNS->sets.load(), dnsSets);
  EXPECT_EQ(e->Reconfig(wg, rt, dns::Config{}), ErrNoConfigChanges);
}

TEST(Reconfig, RouterAndDNSErrorsAreJoinedAndRetried) {
  engineFixture f;
  const heldUDPPort held;
  auto e = f.make(configOn(f, held));
  ASSERT_TRUE(e);
  f.rt->failSet = true;
  f.osDNS->failSet = true;
  wgcfg::Config wg;
  router::Config rt;
  const dns::Config dn = resolverAt("8.8.8.8");
  Error err = e->Reconfig(wg, rt, dn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "router broke\ndns broke");
  EXPECT_EQ(f.vpnCalls.load(), 0);

  // The same configurations again: both failed steps are tried once more.
  f.rt->failSet = false;
  f.osDNS->failSet = false;
  const int routerSets = f.rt->sets.load(), dnsSets = f.osDNS->sets.load();
  EXPECT_FALSE(e->Reconfig(wg, rt, dn));
  EXPECT_EQ(f.rt->sets.load(), routerSets + 1);
  EXPECT_GT(f.osDNS->sets.load(), dnsSets);
  EXPECT_EQ(f.vpnCalls.load(), 1);
  // Now both count as applied.
  EXPECT_EQ(e->Reconfig(wg, rt, dn), ErrNoConfigChanges);
}

TEST(Reconfig, ResolversReachedThroughTheNetworkPickTheTUNLink) {
  engineFixture f;
  auto e = f.make(f.config());
  ASSERT_TRUE(e);
  const std::string tunName = *EngineTestPeer::tun(*e).Name();
  struct Case {
    const char* resolver;
    bool local;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", false, tunName},
      {"10.1.2.3", true, ""},
      {"10.1.2.3:5353", false, tunName},
      {"https://10.1.2.3/dns-query", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.resolver);
    router::Config rt;
    rt.Routes = platform::json::List<Prefix>({*platform::net::ParsePrefix("10.0.0.0/8")});
    if (tc.local) rt.LocalRoutes = platform::json::List<Prefix>({*platform::net::ParsePrefix("10.1.2.0/24")});
    EXPECT_FALSE(e->Reconfig(wgcfg::Config{}, rt, resolverAt(tc.resolver)));
    EXPECT_EQ(EngineTestPeer::pickLink(*e, MustParseAddr("10.1.2.3")), tc.want);
  }
}

TEST(Reconfig, DevicePeersOnDemandAndSync) {
  engineFixture f;
  auto e = f.make(f.config());
  ASSERT_TRUE(e);
  const key::NodePublic peer = key::NewNode().Public();
  std::atomic<bool> known{true};
  wgcfg::PeerConfig pc;
  pc.AllowedIPs = {*platform::net::ParsePrefix("100.64.0.2/32")};
  e->SetPeerConfigFunc([&](const key::NodePublic& k) -> std::pair<wgcfg::PeerConfig, bool> {
    if (k != peer || !known) return {{}, false};
    return {pc, true};
  });
  device::Device& dev = EngineTestPeer::device(*e);
  device::NoisePublicKey pk;
  std::copy(peer.Raw32().begin(), peer.Raw32().end(), pk.begin());
  // A key the backend knows but the device does not hold yet: nothing.
  e->SyncDevicePeer(peer);
  EXPECT_EQ(dev.PeerCount(), 0u);
  // The peer transport (without a network map) refuses the endpoint text,
  // so no peer is made and the line names the key's first 8 bytes.
  EXPECT_FALSE(dev.LookupPeer(pk));
  std::string hex8;
  for (size_t i = 0; i < 8; i++) hex8 += platform::Sprintf("%02x", pk[i]);
  EXPECT_EQ(f.log.count("wgcfg: failed to parse endpoint for peer " + hex8 + ": "), 1);
  // A peer made without an endpoint, as a lookup may answer.
  dev.SetPeerLookupFunc([&](const device::NoisePublicKey& k) -> std::optional<device::NewPeerConfig> {
    if (k != pk) return std::nullopt;
    return device::NewPeerConfig{pc.AllowedIPs, {}, false, nullptr};
  });
  ASSERT_TRUE(dev.LookupPeer(pk));
  EXPECT_EQ(dev.PeerCount(), 1u);
  auto st = e->ResetAndStop();
  ASSERT_TRUE(st.ok()) << st.error().String();
  ASSERT_EQ((*st)->Peers.size(), 1u);
  EXPECT_EQ((*st)->Peers[0].NodeKey, peer);
  EXPECT_TRUE(EngineTestPeer::peerByKey(*e, peer).has_value());
  // The backend forgets the peer: the device peer goes.
  known = false;
  e->SyncDevicePeer(peer);
  EXPECT_EQ(dev.PeerCount(), 0u);
}

TEST(Status, TimesStrictlyIncreaseAndRequestsCoalesce) {
  engineFixture f;
  auto e = f.make(f.config());
  ASSERT_TRUE(e);
  std::vector<platform::Time> times;
  platform::Mutex mu;
  e->SetStatusCallback([&](std::shared_ptr<const Status> st, Error err) {
    ASSERT_TRUE(st) << err.String();
    platform::MutexLock l(mu);
    times.push_back(st->AsOf);
  });
  e->RequestStatus();
  e->RequestStatus();  // the same tick of the fake clock
  {
    platform::MutexLock l(mu);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[1].Sub(times[0]), platform::Nanosecond);
  }
  // A token already queued by another caller is answered by one status.
  EngineTestPeer::queueStatusToken(*e);
  e->RequestStatus();
  {
    platform::MutexLock l(mu);
    EXPECT_EQ(times.size(), 3u);
  }
  // Many callers at once: each status is later than the last, and no more
  // statuses are computed than requested.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) ts.emplace_back([&] { e->RequestStatus(); });
  for (auto& t : ts) t.join();
  platform::MutexLock l(mu);
  EXPECT_LE(times.size(), 11u);
  // Callbacks may run out of order; the times themselves never repeat.
  std::sort(times.begin(), times.end(), [](platform::Time a, platform::Time b) { return a.Before(b); });
  for (size_t i = 1; i < times.size(); i++) EXPECT_TRUE(times[i].After(times[i - 1]));
}

TEST(Status, AfterCloseNoStatus) {
  engineFixture f;
  auto e = f.make(f.config());
  ASSERT_TRUE(e);
  std::atomic<int> errs{0};
  e->SetStatusCallback([&](std::shared_ptr<const Status> st, Error err) {
    if (!st && err.String() == "engine closing; no status") errs++;
  });
  e->Close();
  e->RequestStatus();
  EXPECT_EQ(errs.load(), 1);
  ipnstate::StatusBuilder sb;
  sb.WantPeers = true;
  e->UpdateStatus(sb);
  EXPECT_EQ(f.log.count("wgengine: getStatus: engine closing; no status"), 1);
}

TEST(Ping, ImmediateAnswers) {
  engineFixture f;
  auto e = f.make(f.config());
  ASSERT_TRUE(e);
  const Addr self4 = MustParseAddr("100.64.0.1");
  const Addr peer4 = MustParseAddr("100.64.0.2");
  const Addr peer6 = MustParseAddr("fd7a:115c:a1e0::2");
  auto peerNode = std::make_shared<veldcfg::Node>();
  peerNode->Key = key::NewNode().Public();
  peerNode->ComputedName = "peer";
  e->SetPeerForIPFunc([&](const Addr& ip) -> std::pair<PeerForIP, bool> {
    if (ip == self4) return {PeerForIP{veldcfg::NodeView(), true, {}}, true};
    if (ip == peer4 || ip == peer6) return {PeerForIP{veldcfg::NodeView(peerNode), false, {}}, true};
    return {PeerForIP{}, false};
  });
  auto selfNode = std::make_shared<veldcfg::Node>();
  selfNode->Addresses = platform::json::List<Prefix>({*platform::net::ParsePrefix("100.64.0.1/32")});

  struct Case {
    const char* name;
    bool withSelf;
    Addr ip;
    const char* typ;
    std::string wantErr;
    bool wantLocal;
  };
  const std::vector<Case> cases = {
      {"own address", true, self4, "ICMP", "100.64.0.1 is local Veldrosin IP", true},
      {"no peer", true, MustParseAddr("100.64.0.9"), "VDMP", "no matching peer", false},
      {"wrong family", true, peer6, "ICMP", "no self address matching address family", false},
      {"no self node", false, peer4, "VDMP", "no self node", false},
      {"disco before a private key", true, peer4, "disco", "local veldrosind stopped", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    e->SetSelfNode(tc.withSelf ? veldcfg::NodeView(selfNode) : veldcfg::NodeView());
    int calls = 0;
    ipnstate::PingResult got;
    e->Ping(tc.ip, tc.typ, 0, [&](const ipnstate::PingResult& r) {
      calls++;
      got = r;
    });
    EXPECT_EQ(calls, 1);  // answered before Ping returned
    EXPECT_EQ(got.IP, tc.ip.String());
    EXPECT_EQ(got.Err, tc.wantErr);
    EXPECT_EQ(got.IsLocalIP, tc.wantLocal);
  }
  // A kind the engine does not send is logged and never answered.
  bool called = false;
  e->Ping(peer4, "peerapi", 0, [&](const ipnstate::PingResult&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(f.log.count("ping(100.64.0.2): sending peerapi ping to"), 1);
}

// Packets the engine injects toward WireGuard, as the device reads them
// (the device hands every outgoing packet to its packet-to-peer function).
class sentPackets {
 public:
  explicit sentPackets(Engine& e) {
    EngineTestPeer::device(e).SetPeerByIPPacketFunc(
        [this](const Addr&, const Addr&, std::span<const uint8_t> b) -> std::optional<device::NoisePublicKey> {
          platform::MutexLock l(mu_);
          sent_.emplace_back(b.begin(), b.end());
          return std::nullopt;
        });
    EngineTestPeer::tun(e).Start();
  }
  std::vector<uint8_t> next() {
    std::vector<uint8_t> p;
    EXPECT_TRUE(vdtest::WaitUntil([&] {
      platform::MutexLock l(mu_);
      if (sent_.empty()) return false;
      p = sent_.front();
      sent_.erase(sent_.begin());
      return true;
    }));
    return p;
  }

 private:
  platform::Mutex mu_;
  std::vector<std::vector<uint8_t>> sent_ GUARDED_BY(mu_);
};

// Makes the engine's self node 100.64.0.1 and "peer" the one peer, at ip.
void knowOnePeer(Engine& e, const Addr& ip) {
  auto peerNode = std::make_shared<veldcfg::Node>();
  peerNode->Key = key::NewNode().Public();
  peerNode->ComputedName = "peer";
  e.SetPeerForIPFunc([ip, peerNode](const Addr& a) -> std::pair<PeerForIP, bool> {
    if (a != ip) return {PeerForIP{}, false};
    return {PeerForIP{veldcfg::NodeView(peerNode), false, {}}, true};
  });
  auto selfNode = std::make_shared<veldcfg::Node>();
  selfNode->Addresses = platform::json::List<Prefix>({*platform::net::ParsePrefix("100.64.0.1/32")});
  e.SetSelfNode(veldcfg::NodeView(selfNode));
}

// A VDMP ping leaves toward WireGuard; the pong with its data answers it,
// and a pong after the 10 s time-out finds nothing.
TEST(Ping, VDMPPingAndItsPong) {
  engineFixture f;
  auto e = f.make(f.config());
  ASSERT_TRUE(e);
  const Addr peer4 = MustParseAddr("100.64.0.2");
  knowOnePeer(*e, peer4);
  sentPackets sent(*e);

  platform::Mutex mu;
  std::atomic<int> answers{0};
  ipnstate::PingResult got;
  e->Ping(peer4, "VDMP", 0, [&](const ipnstate::PingResult& r) {
    platform::MutexLock l(mu);
    got = r;
    answers++;
  });
  std::vector<uint8_t> ping = sent.next();
  ASSERT_EQ(ping.size(), 29u);
  EXPECT_EQ(ping[9], 99);
  EXPECT_EQ(ping[20], 'p');
  packet::VDMPPongReply pong;
  std::copy(ping.begin() + 21, ping.end(), pong.Data.begin());
  pong.PeerAPIPort = 4242;
  f.clock->Advance(250 * platform::Millisecond);
  vdtun::testing::WrapperTestPeer::OnVDMPPongReceived(EngineTestPeer::tun(*e))(pong);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return answers.load() == 1; }));
  {
    platform::MutexLock l(mu);
    EXPECT_EQ(got.Err, "");
    EXPECT_EQ(got.NodeIP, "100.64.0.2");
    EXPECT_EQ(got.NodeName, "peer");
    EXPECT_EQ(got.PeerAPIPort, 4242);
    EXPECT_DOUBLE_EQ(got.LatencySeconds, 0.25);
  }
  EXPECT_EQ(f.log.count("peerAPIPort=4242; cb=true"), 1);

  e->Ping(peer4, "VDMP", 0, [&](const ipnstate::PingResult&) { answers++; });
  ping = sent.next();
  ASSERT_EQ(ping.size(), 29u);
  std::copy(ping.begin() + 21, ping.end(), pong.Data.begin());
  f.clock->Advance(11 * platform::Second);
  vdtun::testing::WrapperTestPeer::OnVDMPPongReceived(EngineTestPeer::tun(*e))(pong);
  EXPECT_EQ(f.log.count("peerAPIPort=4242; cb=false"), 1);
  EXPECT_EQ(answers.load(), 1);

  // An ICMP echo: 28 bytes, answered by the reply that carries its 4 bytes;
  // an unknown reply is not the engine's.
  e->Ping(peer4, "ICMP", 0, [&](const ipnstate::PingResult& r) {
    platform::MutexLock l(mu);
    got = r;
    answers++;
  });
  std::vector<uint8_t> echo = sent.next();
  ASSERT_EQ(echo.size(), 28u);
  EXPECT_EQ(echo[20], 8);
  std::vector<uint8_t> reply = echo;
  packet::Parsed rp;
  rp.Decode(reply);
  reply[24] ^= 0xff;
  EXPECT_FALSE(vdtun::testing::WrapperTestPeer::OnICMPEchoResponseReceived(EngineTestPeer::tun(*e))(rp));
  reply[24] ^= 0xff;
  EXPECT_TRUE(vdtun::testing::WrapperTestPeer::OnICMPEchoResponseReceived(EngineTestPeer::tun(*e))(rp));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return answers.load() == 2; }));
  platform::MutexLock l(mu);
  EXPECT_EQ(got.NodeIP, "100.64.0.2");
  EXPECT_EQ(got.Err, "");
}

// Pings still waiting when the engine goes: their 10 s time-outs fire into
// nothing (AddressSanitizer sees any reach into the destroyed engine), and
// their answers never come.
TEST(Ping, TimeOutsAfterTheEngineWentReachNothing) {
  engineFixture f;
  auto e = f.make(f.config());
  ASSERT_TRUE(e);
  const Addr peer4 = MustParseAddr("100.64.0.2");
  knowOnePeer(*e, peer4);
  std::atomic<int> answers{0};
  sentPackets sent(*e);  // outlives the engine, whose device calls it
  for (const char* typ : {"VDMP", "ICMP"}) {
    e->Ping(peer4, typ, 0, [&](const ipnstate::PingResult&) { answers++; });
    EXPECT_FALSE(sent.next().empty()) << typ;
  }
  const size_t timers = f.clock->PendingTimers();
  ASSERT_GE(timers, 2u);
  e->Close();
  std::weak_ptr<Engine> gone = e;
  e.reset();
  ASSERT_TRUE(gone.expired());
  f.clock->Advance(11 * platform::Second);
  EXPECT_LE(f.clock->PendingTimers(), timers - 2);
  EXPECT_EQ(answers.load(), 0);
}

// With RespondToPing an echo request from a peer is answered with the same
// identifier, sequence and data, the addresses swapped and the
// identification complemented.
TEST(Engine, EchoRequestsFromPeersAreAnswered) {
  engineFixture f;
  Config c = f.config();
  c.RespondToPing = true;
  auto e = f.make(std::move(c));
  ASSERT_TRUE(e);
  sentPackets sent(*e);

  packet::ICMP4Header h;
  h.IP4Header = packet::IP4Header(ipproto::ICMPv4, 0x1234, MustParseAddr("100.64.0.2"), MustParseAddr("100.64.0.1"));
  h.Type = packet::ICMP4Type::EchoRequest;
  h.Code = packet::ICMP4Code::NoCode;
  std::vector<uint8_t> body(60);
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> req = packet::Generate(h, body);
  ASSERT_EQ(req.size(), 84u);
  packet::Parsed p;
  p.Decode(req);
  const vdtun::GROFilterFunc hook =
      vdtun::testing::WrapperTestPeer::PostFilterPacketInboundFromWireGuard(EngineTestPeer::tun(*e));
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook(p, EngineTestPeer::tun(*e), nullptr).first, filter::Response::Accept);
  std::vector<uint8_t> reply = sent.next();
  ASSERT_EQ(reply.size(), 84u);
  packet::Parsed r;
  r.Decode(reply);
  EXPECT_EQ(r.Src.Address(), MustParseAddr("100.64.0.1"));
  EXPECT_EQ(r.Dst.Address(), MustParseAddr("100.64.0.2"));
  EXPECT_EQ(reply[4] << 8 | reply[5], 0xffff & ~0x1234);
  EXPECT_EQ(reply[20], 0);  // echo reply
  EXPECT_TRUE(std::equal(reply.begin() + 24, reply.end(), req.begin() + 24));
}

// Two engines on loopback that know each other as peers: the engine hands
// disco pings and advertised disco keys to its peer transport.
class EnginePair : public ::testing::Test {
 protected:
  void SetUp() override {
    a = fa.make(fa.config());
    b = fb.make(fb.config());
    ASSERT_TRUE(a && b);
    wgcfg::Config wg;
    wg.PrivateKey = key::NewNode();
    ASSERT_FALSE(a->Reconfig(wg, router::Config{}, dns::Config{}));
    wg.PrivateKey = key::NewNode();
    ASSERT_FALSE(b->Reconfig(wg, router::Config{}, dns::Config{}));
    nodeA = nodeOf(*a, 1, "100.64.0.1", "a");
    nodeB = nodeOf(*b, 2, "100.64.0.2", "b");
    for (const auto& ep : {std::pair{a.get(), &nodeB}, std::pair{b.get(), &nodeA}}) {
      ep.first->SetPeerForIPFunc([peer = ep.second](const Addr& ip) -> std::pair<PeerForIP, bool> {
        if (ip == peer->get()->Addresses.begin()->Address()) return {PeerForIP{*peer, false, {}}, true};
        return {PeerForIP{}, false};
      });
    }
    auto self = std::make_shared<veldcfg::Node>(*nodeA.get());
    a->SetSelfNode(veldcfg::NodeView(self));
  }

  // The node record of engine e as its peer sees it: the transport's keys
  // and its loopback port.
  static veldcfg::NodeView nodeOf(Engine& e, int64_t id, const char* ip, const char* name) {
    rozivodod::Transport& t = EngineTestPeer::transport(e);
    auto n = std::make_shared<veldcfg::Node>();
    n->ID = veldcfg::NodeID(id);
    n->Key = t.publicKey();
    n->DiscoKey = t.DiscoPublicKey();
    n->Name = std::string(name) + ".example.";
    n->ComputedName = name;
    n->Addresses = platform::json::List<Prefix>({platform::net::MustParsePrefix(std::string(ip) + "/32")});
    n->Endpoints = {platform::net::AddrPort(MustParseAddr("127.0.0.1"), t.LocalPort())};
    return veldcfg::NodeView(std::move(n));
  }

  void introduce() {
    EngineTestPeer::transport(*a).UpsertPeer(nodeB);
    EngineTestPeer::transport(*b).UpsertPeer(nodeA);
  }

  ipnstate::PingResult discoPing(const Addr& ip) {
    platform::Mutex mu;
    std::optional<ipnstate::PingResult> got;
    a->Ping(ip, "disco", 0, [&](const ipnstate::PingResult& r) {
      platform::MutexLock l(mu);
      got = r;
    });
    EXPECT_TRUE(vdtest::WaitUntil([&] {
      platform::MutexLock l(mu);
      return got.has_value();
    })) << fa.log.all() << fb.log.all();
    platform::MutexLock l(mu);
    return got.value_or(ipnstate::PingResult{});
  }

  engineFixture fa, fb;
  std::shared_ptr<Engine> a, b;
  veldcfg::NodeView nodeA, nodeB;
};

TEST_F(EnginePair, DiscoPingGoesThroughThePeerTransport) {
  const Addr ipB = MustParseAddr("100.64.0.2");
  // The transport answers for a peer it does not know yet.
  ipnstate::PingResult r = discoPing(ipB);
  EXPECT_EQ(r.Err, "unknown peer");
  EXPECT_EQ(r.IP, "100.64.0.2");
  EXPECT_EQ(r.NodeName, "b");

  introduce();
  r = discoPing(ipB);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Endpoint, platform::Sprintf("127.0.0.1:%d", EngineTestPeer::transport(*b).LocalPort()));
  EXPECT_EQ(r.NodeIP, "100.64.0.2");
  EXPECT_GE(r.LatencySeconds, 0);
  EXPECT_EQ(fa.log.count("ping(100.64.0.2): sending disco ping to"), 2);
}

TEST_F(EnginePair, AdvertisedDiscoKeysReachThePeerTransport) {
  introduce();
  auto client = fa.bus->Client("test");
  auto pub = eventbus::Publish<vdtun::DiscoKeyAdvertisement>(*client);
  const key::DiscoPublic k = key::NewDisco().Public();
  const std::string applied =
      platform::Sprintf("rozivodod: updated disco key for peer %v to %v", nodeB.Key().ShortString(), k.ShortString());

  // From an address no peer owns: nothing reaches the transport.
  pub.Publish(vdtun::DiscoKeyAdvertisement{MustParseAddr("100.64.0.9"), k});
  EXPECT_TRUE(vdtest::WaitUntil([&] { return fa.log.count("wgengine: no peer found for 100.64.0.9") == 1; }));
  // From the peer, twice: its endpoint takes the key once, and the repeat
  // changes nothing.
  const rozivodod::discoMetrics& dm = rozivodod::discoMetricsOf();
  const int64_t unchanged = dm.vdmpAdvertisementUnchanged->Value();
  for (int i = 0; i < 2; i++) pub.Publish(vdtun::DiscoKeyAdvertisement{MustParseAddr("100.64.0.2"), k});
  EXPECT_TRUE(vdtest::WaitUntil([&] { return dm.vdmpAdvertisementUnchanged->Value() == unchanged + 1; }))
      << fa.log.all();
  EXPECT_EQ(fa.log.count(applied), 1);
  rozivodod::Transport& t = EngineTestPeer::transport(*a);
  platform::MutexLock l(t.mu());
  EXPECT_TRUE(t.peerMapLocked().knownPeerDiscoKey(k));
}

}  // namespace
}  // namespace vd::wgengine
