// The whole node in a local veldnet (the test control server and relay as
// programs on loopback): how long a /login takes to answer with the node
// Running, the resident memory of an idle node, alone and with 1,000 idle
// peers in its map (reported per peer), and the processor time an idle node
// uses.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/json/json.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"
#include "vdtest/veldnet/poll.h"
#include "vdtest/veldnet/veldnet.h"

namespace {

using namespace vd::vdtest;  // NOLINT
using vd::platform::Second;

const Veldnet::Programs kPrograms{VD_SIDECAR_BIN, VD_CONTROL_BIN, VD_RELAY_BIN};

// Starts net and a sidecar in it, and logs the sidecar in; the failure's
// text, empty on success.
std::string StartAndLogIn(Veldnet& net, const std::string& name, std::unique_ptr<Sidecar>* out) {
  if (vd::platform::Error err = net.Start()) return err.Message();
  Sidecar::Options o;
  o.name = name;
  auto s = net.StartSidecar(o);
  if (!s.ok()) return s.error().Message();
  auto r = (*s)->Call("/login", LoginBody(net.auth_key(), name));
  if (!r.ok()) return r.error().Message();
  if (!Flag(*r, "ok") || !Flag(*r, "connected")) return "login: " + vd::platform::json::Marshal(*r);
  *out = std::move(*s);
  return "";
}

// One /login of a fresh sidecar, from the request to the answer that says
// the node runs; the sidecar's start and its end are not timed.
void BM_LoginToRunning(benchmark::State& state) {
  TempDir tmp("vd-bench-login");
  Veldnet net(kPrograms, tmp.path());
  if (vd::platform::Error err = net.Start()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Sidecar::Options o;
    o.name = "desk-" + std::to_string(++n);
    auto s = net.StartSidecar(o);
    if (!s.ok()) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
    state.ResumeTiming();
    auto r = (*s)->Call("/login", LoginBody(net.auth_key(), o.name));
    state.PauseTiming();
    if (!r.ok() || !Flag(*r, "connected") || !IsRunning((*s)->Status())) {
      state.SkipWithError(("login: " + (r.ok() ? vd::platform::json::Marshal(*r) : r.error().Message())).c_str());
      break;
    }
    (*s)->process().Signal(SIGTERM);
    (void)(*s)->process().Wait();  // its status is the e2e tests' concern
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoginToRunning)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Resident memory of a logged-in node that has settled (no change for a
// while), in a network of its own and the exit-node peer, and in one with
// 1,000 idle peers more: "idle_node_KiB" and "per_peer_KiB".
void BM_IdleNodeMemory(benchmark::State& state) {
  constexpr int kPeers = 1000;
  long alone = 0, crowded = 0;
  for (auto _ : state) {
    for (int peers : {0, kPeers}) {
      TempDir tmp("vd-bench-mem");
      Veldnet net(kPrograms, tmp.path(), peers);
      std::unique_ptr<Sidecar> s;
      if (std::string err = StartAndLogIn(net, "desk-idle", &s); !err.empty()) {
        state.SkipWithError(err.c_str());
        return;
      }
      // Every peer in the status, then the resident size steady over 2 s.
      const size_t want = static_cast<size_t>(peers) + 1;
      if (!s->WaitForStatus([&](const Value& st) { return st.Find("peers") && st.Find("peers")->size() >= want; },
                            120 * Second)) {
        state.SkipWithError("the node never had all its peers");
        return;
      }
      long last = 0, kib = 0;
      Poll(
          [&] {
            kib = ResidentKiB(s->process().pid());
            const bool steady = last != 0 && kib - last < 64 && last - kib < 64;
            last = kib;
            return steady;
          },
          60 * Second, std::chrono::milliseconds(2000));
      (peers == 0 ? alone : crowded) = kib;
    }
  }
  state.counters["idle_node_KiB"] = static_cast<double>(alone);
  state.counters["per_peer_KiB"] = static_cast<double>(crowded - alone) / kPeers;
}
BENCHMARK(BM_IdleNodeMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Processor time of a logged-in node left alone (in a network of its own
// and the exit-node peer) over VD_IDLE_SECONDS (60 by default), as a share
// of one core: "idle_core_percent". A busy-poll or a timer that fires too
// often shows here.
void BM_IdleNodeCPU(benchmark::State& state) {
  const char* env = std::getenv("VD_IDLE_SECONDS");
  const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 60;
  double percent = 0;
  for (auto _ : state) {
    TempDir tmp("vd-bench-idle");
    Veldnet net(kPrograms, tmp.path());
    std::unique_ptr<Sidecar> s;
    if (std::string err = StartAndLogIn(net, "desk-idle", &s); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    const pid_t pid = s->process().pid();
    const double before = CPUSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the measured span itself
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    percent = 100 * (CPUSeconds(pid) - before) / elapsed;
  }
  state.counters["idle_core_percent"] = percent;
}
BENCHMARK(BM_IdleNodeCPU)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
