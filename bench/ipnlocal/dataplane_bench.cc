// The data plane of a node in a network of 10,000 peers (goals: DNS
// configuration ≤ 20 ms, a full reconfiguration pass ≤ 50 ms, a delta of
// patches alone ≤ 2 µs per mutation, lookupPeerByIP ≤ 100 ns, the
// intercepted-port predicate ≤ 20 ns without a lock).
#include <benchmark/benchmark.h>

#include "ipn/ipnlocal/intercept.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/store/mem/mem.h"
#include "net/netmon/monitor.h"
#include "net/vddial/vddial.h"
#include "platform/fmt/fmt.h"
#include "vdtest/engine/fake_engine.h"

#include "quiet_client.h"

namespace {

using namespace vd;
namespace json = platform::json;

// Shared by the map builder and the benchmarks that derive peer numbers from it. The address
// scheme in bigMap relies on its size: 10000 >> 8 is 39 and 10000 / 100 is 100, so both still fit
// the single octet they are cast to.
constexpr int kPeers = 10000;

// Peer i (1-based) holds 100.64.x.y and a name under the network's suffix;
// every hundredth routes a subnet of its own.
std::shared_ptr<netmap::NetworkMap> bigMap(const key::NodePublic& node_key) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  veldcfg::Node self;
  self.ID = veldcfg::NodeID(1);
  self.Name = "self.otter.veld.net.";
  self.Key = node_key;
  self.MachineAuthorized = true;
  self.Addresses.push_back(platform::net::MustParsePrefix("100.127.255.254/32"));
  self.Addresses.push_back(platform::net::MustParsePrefix("fd7a:115c:a1e0::1/128"));
  nm->SelfNode = json::NewView(std::move(self));
  nm->NodeKey = node_key;
  nm->Peers.reserve(kPeers);
  for (int i = 1; i <= kPeers; i++) {
    veldcfg::Node n;
    // IDs run from 2 to kPeers + 1. BM_PatchDelta computes its targets from this range, so a
    // change here must be made there too.
    n.ID = veldcfg::NodeID(i + 1);
    n.StableID = veldcfg::StableNodeID(platform::Sprintf("nPeer%d", i));
    n.Name = platform::Sprintf("p%d.otter.veld.net.", i);
    n.Key = key::NewNode().Public();
    n.HomeDERP = 1;
    // The peer number is split into a high and a low byte: peer 300 gets 300 >> 8 = 1 and 300 &
    // 255 = 44, hence 100.64.1.44. BM_LookupPeerByIP repeats this formula to find addresses that
    // exist.
    const auto a = platform::net::Addr::From4({100, 64, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    n.Addresses.push_back(platform::net::PrefixFrom(a, 32));
    n.AllowedIPs.push_back(platform::net::PrefixFrom(a, 32));
    if (i % 100 == 0) {
      n.AllowedIPs.push_back(platform::net::PrefixFrom(
          platform::net::Addr::From4({10, static_cast<uint8_t>(i / 100), 0, 0}), 16));
    }
    nm->Peers.push_back(json::NewView(std::move(n)));
  }
  nm->DNS.Proxied = true;
  auto r = std::make_shared<dnstype::Resolver>();
  r->Addr = "8.8.8.8";
  nm->DNS.Resolvers.push_back(r);
  nm->DERPMap = std::make_shared<veldcfg::DERPMap>();
  return nm;
}

// Gives the DNS and lookup benchmarks a node view holding the big map without building a whole
// backend. Each call generates new keys, so two views never share node keys.
std::shared_ptr<ipnlocal::nodeBackend> bigView() {
  auto nb = ipnlocal::nodeBackend::newNodeBackend(platform::Background(), logger::DiscardLogf(), nullptr);
  (void)nb->SetNetMap(bigMap(key::NewNode().Public()));  // no engine to re-sync
  (void)nb->updateRouteManagerPrefs(veldcfg::StableNodeID(), false, true, false);
  return nb;
}

// Times the DNS configuration alone; the view and the preferences are built before the loop.
void BM_DNSConfig(benchmark::State& state) {
  auto nb = bigView();
  const ipn::Prefs prefs = ipn::NewPrefs();
  for (auto _ : state) {
    auto cfg = nb->dnsConfigForNetmap(prefs, false, "windows", nullptr);
    // One host entry is expected per peer plus one for the self node, 10001 in all. A smaller
    // result would make the timing look better than the work deserves.
    if (!cfg || cfg->Hosts.size() != kPeers + 1) state.SkipWithError("hosts missing");
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_DNSConfig)->Unit(benchmark::kMillisecond);

// The addresses are computed up front, so the timed loop holds just an index step, the lookup and
// the check that it found a peer.
void BM_LookupPeerByIP(benchmark::State& state) {
  auto nb = bigView();
  std::vector<platform::net::Addr> addrs;
  for (int i = 1; i <= 1024; i++) {
    const int p = (i * 7919) % kPeers + 1;
    // Half the lookups are node addresses, half subnet addresses.
    addrs.push_back(i % 2 ? platform::net::Addr::From4({100, 64, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)})
                          : platform::net::Addr::From4({10, static_cast<uint8_t>(1 + p % 100), 1, 1}));
  }
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index at 1024 entries, which works because that count is a power of two.
    // Change the two together.
    auto r = nb->lookupPeerByIP(addrs[i++ & 1023]);
    if (!r.second) state.SkipWithError("address not found");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LookupPeerByIP);

// The predicate is generated and stored once; the loop measures reading the cell and testing a
// port.
void BM_InterceptPort(benchmark::State& state) {
  std::vector<uint16_t> ports = {22, 5252, 443};
  ipnlocal::atomicInterceptPorts cell;
  cell.Store(ipnlocal::generateInterceptTCPPortFunc(ports));
  uint16_t port = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cell.Contains(port));
    // The step is odd, so the port passes through all 65536 values before repeating, and the cast
    // wraps it: after 676 steps, 65572 becomes 36. Nearly all probes are therefore ports outside
    // the list.
    port = static_cast<uint16_t>(port + 97);
  }
}
BENCHMARK(BM_InterceptPort);

// A started, logged-in backend over a fake engine, without a peer
// transport, holding the big map.
struct bigBackend {
  std::unique_ptr<vdd::System> sys = vdd::NewSystem();
  std::shared_ptr<vdtest::FakeEngine> engine = std::make_shared<vdtest::FakeEngine>();
  std::shared_ptr<ipnlocal::LocalBackend> b;
  // Stays empty when the constructor got all the way through. A constructor cannot return a
  // failure, so users must test this before touching b, which may be null.
  std::string err;

  bigBackend() {
    auto store = std::make_shared<store::mem::Store>();
    auto dialer = std::make_shared<vddial::Dialer>();
    dialer->SetNetMon(netmon::Monitor::NewStatic());
    engine->Log().Allow("SetSelfNode");
    engine->Log().Allow("MarkDevicePeerForHandshake");
    sys->Set(std::shared_ptr<wgengine::Engine>(engine));
    // The engine, store and dialer have to be registered before NewLocalBackend, which is handed
    // this registry.
    sys->Set(std::shared_ptr<ipn::StateStore>(store));
    sys->Set(dialer);
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = true;
    p.LoggedOut = false;
    p.Persist = std::make_shared<persist::Persist>();
    p.Persist->PrivateNodeKey = key::NewNode();
    p.Persist->NodeID = veldcfg::StableNodeID("nBench");
    p.Persist->UserProfile.ID = veldcfg::UserID{1};
    p.Persist->UserProfile.LoginName = "bench@example.com";
    {
      // The login is written into the same store the backend will use, and the manager is gone
      // before the backend is created. Cloning the preferences leaves p intact, whose node key is
      // needed again for the map below.
      auto pm = ipnlocal::profileManager::newProfileManagerWithGOOS(store, logger::DiscardLogf(), health::Tracker(), "");
      if (!pm.ok() || (*pm)->SetPrefs(json::NewView(p.Clone()), ipn::NetworkProfile{})) {
        err = "seeding the profile failed";
        return;
      }
    }
    auto made = ipnlocal::LocalBackend::NewLocalBackend(logger::DiscardLogf(), logid::PublicID(), *sys,
                                                        ipnlocal::LoginLocalBackendOSNeutral);
    if (!made.ok()) {
      err = made.error().Message();
      return;
    }
    b = *made;
    // One client object serves both as the generator's answer and as the sender of the status
    // below, so the backend sees the status come from the client it was given.
    auto cc = std::make_shared<benchipnlocal::QuietClient>();
    b->SetControlClientGenForTest(
        [cc](const controlclient::Options&) { return platform::Result<std::shared_ptr<controlclient::Client>>(cc); });
    if (platform::Error e = b->Start(ipn::Options{})) {
      err = e.Message();
      return;
    }
    controlclient::Status st;
    // The self node must carry the public half of the key saved in the profile, so that map and
    // login describe the same node.
    st.NetMap = bigMap(p.Persist->PrivateNodeKey.Public());
    st.LoggedIn = true;
    st.InMapPoll = true;
    b->SetControlClientStatus(cc.get(), st);
    // Proves that the status led to a reconfiguration with addresses in it. Without this check,
    // the benchmarks could time a backend that holds no map. The emptiness test must come first,
    // since back() needs an element.
    if (engine->Reconfigs().empty() || engine->Reconfigs().back().wg.Addresses.empty()) err = "the map was not applied";
  }
  // Also runs after an early return from the constructor, so b can still be null here. The backend
  // is shut down before the bus is closed.
  ~bigBackend() {
    if (b) b->Shutdown();
    if (const auto& bus = sys->Bus.Get()) bus->Close();
  }
};

void BM_FullReconfig(benchmark::State& state) {
  bigBackend bb;
  if (!bb.err.empty()) {
    state.SkipWithError(bb.err.c_str());
    return;
  }
  // Each pass builds the WireGuard, router and DNS configurations and
  // hands them over; the fake engine compares them with the last ones.
  for (auto _ : state) bb.b->authReconfig();
}
BENCHMARK(BM_FullReconfig)->Unit(benchmark::kMillisecond);

// Times batches of home region changes applied to the big map, with the backend built once per
// run.
void BM_PatchDelta(benchmark::State& state) {
  bigBackend bb;
  if (!bb.err.empty()) {
    state.SkipWithError(bb.err.c_str());
    return;
  }
  constexpr int kBatch = 16;
  std::vector<netmap::NodeMutationPtr> muts;
  int64_t region = 0;
  for (auto _ : state) {
    // Building the mutations allocates, so it is kept out of the measured time.
    state.PauseTiming();
    muts.clear();
    ++region;
    for (int i = 0; i < kBatch; i++) {
      // In the first batch, region is 1, so i = 0 targets node 133 and i = 1 node 746, both moving
      // to region 2. The offsets i * 613 stay below 10000, so the 16 targets of a batch are
      // distinct, and the modulus keeps IDs within 2 to 10001. The region changes with each batch
      // and cycles through 1 to 7.
      muts.push_back(std::make_shared<netmap::NodeMutationDERPHome>(veldcfg::NodeID(2 + (region * 131 + i * 613) % kPeers),
                                                                   static_cast<veldcfg::DERPRegionID>(region % 7 + 1)));
    }
    state.ResumeTiming();
    if (!bb.b->UpdateNetmapDelta(muts)) state.SkipWithError("delta not handled");
  }
  // Counts mutations rather than batches, as the goal is stated per mutation; the time per
  // iteration covers all 16.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PatchDelta);

}  // namespace
