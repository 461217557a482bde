// The backend's per-connection and per-map work: an identity lookup (goal
// ≤ 1 µs), an exit-node suggestion over 10,000 peers (≤ 5 ms), and the disk
// cache with 10,000 peers: rewriting an unchanged map (≤ 200 ms, no file
// written) and a one-peer delta (≤ 1 ms).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/netmapcache/netmapcache.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/suggest.h"
#include "ipn/store/mem/mem.h"
#include "net/netmon/monitor.h"
#include "net/vdaddr/vdaddr.h"
#include "net/vddial/vddial.h"
#include "platform/fmt/fmt.h"
#include "vdtest/engine/fake_engine.h"
#include "vdtest/rozivodod/fake_conn.h"
#include "vdtest/tempdir/temp_dir.h"

namespace {

using namespace vd;
namespace json = platform::json;

// Also fixes the self node's ID in Map, one above the highest peer ID.
constexpr int kPeers = 10'000;

// Peer i: node ID i, address 100.64.x.y, user 1 + i % 50, home region
// 1 + i % 10, an exit node with the suggestion capability.
veldcfg::NodeView Peer(int i, std::string name_suffix = "") {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(i);
  n.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", i));
  n.Name = platform::Sprintf("peer%d%s.example.veld.net.", i, name_suffix);
  n.User = veldcfg::UserID(1 + i % 50);
  // A new key is drawn on each call, so two calls with the same number give nodes that differ in
  // key even when their names agree.
  n.Key = key::NewNode().Public();
  n.HomeDERP = 1 + i % 10;
  n.Online = true;
  n.Addresses.push_back(platform::net::MustParsePrefix(platform::Sprintf("100.64.%d.%d/32", i / 250, i % 250 + 1)));
  // Copied before the exit routes are added, so those routes end up among the allowed IPs but not
  // among the node's own addresses.
  n.AllowedIPs = n.Addresses;
  for (const auto& p : vdaddr::ExitRoutes()) n.AllowedIPs.push_back(p);
  n.CapMap["suggest-exit-node"] = {};
  n.Hostinfo = json::NewView(veldcfg::Hostinfo{});
  return json::NewView(std::move(n));
}

// Builds a map with the given number of peers; the users and relay regions are the same whatever
// that number is. The self node's ID and address lie outside the peers' ranges, so it never
// doubles as a peer for counts up to kPeers.
std::shared_ptr<netmap::NetworkMap> Map(int peers) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  veldcfg::Node self;
  self.ID = veldcfg::NodeID(kPeers + 1);
  self.StableID = veldcfg::StableNodeID("nSelf");
  self.User = veldcfg::UserID(1);
  self.Addresses.push_back(platform::net::MustParsePrefix("100.127.0.1/32"));
  nm->SelfNode = json::NewView(std::move(self));
  for (int i = 1; i <= peers; ++i) nm->Peers.push_back(Peer(i));
  // Covers the user IDs that Peer hands out, 1 + i % 50, so each peer's owner has a profile.
  for (int u = 1; u <= 50; ++u) {
    veldcfg::UserProfile up;
    up.ID = veldcfg::UserID(u);
    up.LoginName = platform::Sprintf("user%d@example.com", u);
    nm->UserProfiles[up.ID] = json::NewView(std::move(up));
  }
  auto dm = std::make_shared<veldcfg::DERPMap>();
  // Matches the home regions 1 to 10 that Peer assigns.
  for (int r = 1; r <= 10; ++r) {
    auto region = std::make_shared<veldcfg::DERPRegion>();
    region->RegionID = r;
    dm->Regions[r] = region;
  }
  nm->DERPMap = dm;
  return nm;
}

// Times identity lookups on a backend that is created but not started: the map is set directly on
// its current node, so no login or control client is needed.
void BM_WhoIs(benchmark::State& state) {
  auto sys = vdd::NewSystem();
  struct BusCloser {
    std::shared_ptr<eventbus::Bus> bus;
    // Closes the bus on each way out of the function, including the early return. Declared right
    // after the registry, the closer is destroyed before it but after the backend pointer.
    ~BusCloser() { bus->Close(); }
  } closer{sys->Bus.Get()};
  auto dialer = std::make_shared<vddial::Dialer>();
  dialer->SetNetMon(netmon::Monitor::NewStatic());
  sys->Set(std::shared_ptr<wgengine::Engine>(std::make_shared<vdtest::FakeEngine>()));
  sys->Set(std::shared_ptr<rozivodod::Conn>(std::make_shared<vdtest::FakeConn>()));
  sys->Set(std::shared_ptr<ipn::StateStore>(std::make_shared<store::mem::Store>()));
  sys->Set(dialer);
  auto made = ipnlocal::LocalBackend::NewLocalBackend(logger::DiscardLogf(), logid::PublicID(), *sys,
                                                      ipnlocal::LoginLocalBackendOSNeutral);
  if (!made.ok()) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  std::shared_ptr<ipnlocal::LocalBackend> b = *made;
  (void)b->currentNode()->SetNetMap(Map(1000));  // the engine's change sets are not needed here
  // This is peer 507: 507 / 250 is 2 and 507 % 250 + 1 is 8. It lies within the 1000 peers set
  // above; a smaller map or another address formula could leave it without an owner.
  const auto addr = platform::net::MustParseAddrPort("100.64.2.8:443");
  for (auto _ : state) {
    auto answer = b->WhoIs("tcp", addr);
    // The third element of the answer tells whether a peer was found. Leaving the loop with break
    // still reaches the Shutdown below, which a return would skip.
    if (!std::get<2>(answer)) {
      state.SkipWithError("the peer was not found");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  b->Shutdown();
}
BENCHMARK(BM_WhoIs);

// All 10,000 peers are exit nodes with the suggestion capability, so none drops out early for
// lacking it.
void BM_Suggest10kPeers(benchmark::State& state) {
  std::shared_ptr<netmap::NetworkMap> nm = Map(kPeers);
  ipnlocal::SuggestInput in;
  // A raw pointer, so nm must outlive the input; it does, as both live until the function ends.
  in.nm = nm.get();
  in.peers = nm->Peers;
  in.preferredDERP = 1;
  // Region 1 gets 11 ms and region 10 gets 20 ms, so there is one clear nearest region. It is the
  // home of the 1000 peers whose number divides by ten.
  for (int r = 1; r <= 10; ++r) in.latencies[r] = (10 + r) * platform::Millisecond;
  in.pickRegion = ipnlocal::randomRegion;
  in.pickNode = ipnlocal::randomNode;
  in.prev = veldcfg::StableNodeID("n10");  // in region 1, the one of lowest latency
  for (auto _ : state) {
    auto res = ipnlocal::suggestExitNode(in);
    // With a previous choice in the nearest region the answer is expected to stay n10, although
    // the pickers are random. This makes the result checkable on each pass.
    if (!res.ok() || res->ID.v != "n10") {
      state.SkipWithError("unexpected suggestion");
      break;
    }
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_Suggest10kPeers)->Unit(benchmark::kMillisecond);

// A file store that counts its writes, to show that an unchanged rewrite
// writes nothing.
class countingStore final : public netmapcache::RecordStore {
 public:
  explicit countingStore(std::string dir) : fs_(std::move(dir)) {}
  // Read by the benchmark through a raw pointer, before and after the timed loop.
  int stores = 0;
  platform::Error Clear(const platform::Context& ctx) override { return fs_.Clear(ctx); }
  platform::Error Close(const platform::Context& ctx) override { return fs_.Close(ctx); }
  void List(const platform::Context& ctx, std::string_view prefix, const ListFunc& f) override {
    fs_.List(ctx, prefix, f);
  }
  platform::Result<std::string> Load(const platform::Context& ctx, std::string_view key) override {
    return fs_.Load(ctx, key);
  }
  // Removals are forwarded without being counted; the count covers Store calls alone.
  platform::Error Remove(const platform::Context& ctx, std::string_view key) override { return fs_.Remove(ctx, key); }
  platform::Error Store(const platform::Context& ctx, std::string_view key, std::string_view value) override {
    // Counted before the call is forwarded, so a write that fails is counted too.
    ++stores;
    return fs_.Store(ctx, key, value);
  }

 private:
  netmapcache::FileStore fs_;
};

// Stores one map once to fill the cache, then times storing the very same map again. The directory
// is declared before the cache, so the cache is destroyed first.
void BM_DiskCacheUnchangedRewrite10kPeers(benchmark::State& state) {
  vdtest::TempDir dir("netmapcache-bench");
  auto s = std::make_unique<countingStore>(dir.path());
  // Taken before ownership moves into the cache, since s is null afterwards. The pointer is used
  // only while the cache is alive.
  countingStore* counted = s.get();
  netmapcache::Cache cache(std::move(s));
  std::shared_ptr<netmap::NetworkMap> nm = Map(kPeers);
  const platform::Context ctx = platform::Background();
  if (platform::Error err = cache.Store(ctx, nm.get())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  // The baseline after the first, untimed store. If a later pass writes even one record, the count
  // moves past it and the run is reported as an error.
  const int first = counted->stores;
  for (auto _ : state) {
    if (platform::Error err = cache.Store(ctx, nm.get())) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  if (counted->stores != first) state.SkipWithError("an unchanged map was written again");
}
BENCHMARK(BM_DiskCacheUnchangedRewrite10kPeers)->Unit(benchmark::kMillisecond);

// Fills the cache with the full map first, so the timed updates change one peer among 10,000
// rather than an empty cache.
void BM_DiskCacheOnePeerDelta10kPeers(benchmark::State& state) {
  vdtest::TempDir dir("netmapcache-bench");
  netmapcache::Cache cache(std::make_unique<netmapcache::FileStore>(dir.path()));
  std::shared_ptr<netmap::NetworkMap> nm = Map(kPeers);
  const platform::Context ctx = platform::Background();
  if (platform::Error err = cache.Store(ctx, nm.get())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  // Two versions of one peer, written in turn: each delta is a change.
  const std::vector<veldcfg::NodeView> versions[2] = {{Peer(77, "-a")}, {Peer(77, "-b")}};
  int i = 0;
  for (auto _ : state) {
    // The index flips before use, so the first pass writes version b, the next version a. Even the
    // first is a change, as the stored map holds peer 77 without a suffix.
    if (platform::Error err = cache.UpdatePeers(ctx, versions[i ^= 1], {})) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_DiskCacheOnePeerDelta10kPeers)->Unit(benchmark::kMicrosecond);

}  // namespace
