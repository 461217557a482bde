// The memory an idle peer costs the whole node: the embedded node server
// (backend, real engine, peer transport, userspace stack) logs in to the
// test control server in this process, whose network holds N peers that
// never poll, and settles; the heap in use and the resident size it then
// adds, less what a node with no peer adds, are divided by N. Reported as
// the counters heap_B_per_peer and resident_B_per_peer (target: at most
// 2 KiB each, at 1,000 and at 10,000 peers).
//
// The relay and the control server (with their N records) are up before
// the first reading, so only the node's part is counted; freed memory is
// handed back to the system before each reading, so the resident figure is
// what the node keeps, not what parsing its map left behind. The process
// runs under the allocator policy the node's program sets at its start
// (platform/memory): without it the allocator carves the large buffers of
// a map's intake from the heap between the blocks the node keeps, and
// about 2 KB a peer of their pages stays resident.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "logpolicy/transport/transport.h"
#include "platform/memory/memory.h"
#include "platform/net/dial.h"
#include "vdnet/server.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/testcontrol/control.h"
#include "vdtest/testderp/server.h"
#include "vdtest/tools/tools.h"

namespace vd::vdnet {
namespace {

using platform::Second;

struct reading {
  double heap = 0;      // bytes in use by the allocator's callers
  double resident = 0;  // bytes of the process in memory
};

reading read() {
  malloc_trim(0);
  const struct mallinfo2 mi = mallinfo2();
  return {static_cast<double>(mi.uordblks + mi.hblkhd), 1024.0 * static_cast<double>(vdtest::ResidentKiB(getpid()))};
}

// What a logged-in node with peers idle peers in its map adds to the
// process once it has settled; an error's text in *err.
std::optional<reading> nodeCost(int peers, std::string* err) {
  vdtest::TempDir dir("vd-bench-idle");
  testderp::Server relay;
  testcontrol::Control control;
  if (platform::Error e = relay.Start()) return *err = "relay: " + e.Message(), std::nullopt;
  veldcfg::DERPMap dm = relay.DERPMap(900);
  for (auto& [id, region] : dm.Regions) {
    for (auto& n : region->Nodes) n->InsecureForTests = true;  // the relay's throw-away authority
  }
  control.SetDERPMap(dm);
  const veldcfg::UserID user = control.AddUser("bench");
  control.AddAuthKey("key-1", user);
  for (int i = 1; i <= peers; ++i) (void)control.AddPeer("peer-" + std::to_string(i), user);
  if (platform::Error e = control.Start()) return *err = "control: " + e.Message(), std::nullopt;

  const reading before = read();
  reading after;
  {
    Server s;
    s.Dir = dir.Path("node");
    s.Hostname = "desk-idle";
    s.AuthKey = "key-1";
    s.ControlURL = control.URL();
    // Its log lines stay in the process: nothing goes to the log service.
    s.LogTransportForTest = logpolicy::NoopPretendSuccessTransport();
    // The relay and the control server are on loopback, which the
    // default-route binding would not reach.
    s.SystemDial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
      return platform::net::Dial(ctx, network, addr);
    };
    {  // the status Up returns lists every peer: it goes before the readings
      auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 120 * Second);
      auto up = s.Up(ctx);
      cancel();
      if (!up.ok()) return *err = up.error().Message(), std::nullopt;
    }
    // Every peer in the node's map, then the heap steady (within 64 KiB)
    // over two readings a second apart.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto havePeers = [&] {
      auto nm = s.Backend()->currentNode()->NetMap();
      return nm && nm->Peers.size() >= static_cast<size_t>(peers);
    };
    while (!havePeers()) {
      if (std::chrono::steady_clock::now() > deadline) return *err = "the node never had all its peers", std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reading last = read();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      after = read();
      if (after.heap - last.heap < 65536 && last.heap - after.heap < 65536) break;
      if (std::chrono::steady_clock::now() > deadline) return *err = "the node's heap never settled", std::nullopt;
      last = after;
    }
    // VD_BENCH_HOLD_SECONDS=N keeps the settled node N seconds more, after
    // a line on standard error, so that a heap profiler's trace can be cut
    // there (the process killed) and show what the node holds.
    if (const char* hold = std::getenv("VD_BENCH_HOLD_SECONDS"); hold && peers > 0) {
      std::fprintf(stderr, "idle peers bench: settled with %d peers\n", peers);
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
    }
    (void)s.Close();  // the figures are taken
  }
  control.Close();
  relay.Close();
  return reading{after.heap - before.heap, after.resident - before.resident};
}

void BM_IdlePeersWholeNode(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  std::string err;
  // A node without peers first: it also settles what the process sets up
  // once (registries, pools), which the node with peers then finds.
  static std::optional<reading> alone;
  if (!alone) {
    platform::memory::UseNodeAllocatorPolicy();  // before the first node's threads, as the program does
    (void)nodeCost(0, &err);
    alone = nodeCost(0, &err);
  }
  if (!alone) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::optional<reading> crowded;
  for (auto _ : state) {
    crowded = nodeCost(peers, &err);
    if (!crowded) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  state.counters["node_alone_KiB"] = alone->heap / 1024;
  state.counters["heap_B_per_peer"] = (crowded->heap - alone->heap) / peers;
  state.counters["resident_B_per_peer"] = (crowded->resident - alone->resident) / peers;
}
BENCHMARK(BM_IdlePeersWholeNode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace vd::vdnet
