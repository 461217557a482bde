#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "platform/chan/select.h"
#include "platform/context/context.h"
#include "platform/task/task.h"
#include "vdtime/clock.h"

namespace vd::platform {
namespace {

// One value from the benchmark thread to a receiving thread, per iteration;
// capacity 0 is a rendezvous, larger ones let the sender run ahead.
void BM_ChanHandoff(benchmark::State& state) {
  Chan<int> c(static_cast<size_t>(state.range(0)));
  std::thread receiver([&] {
    while (c.Recv()) {
    }
  });
  int i = 0;
  for (auto _ : state) c.Send(i++);
  c.Close();
  receiver.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanHandoff)->Arg(0)->Arg(1)->Arg(128)->UseRealTime();

// A request and its reply between two threads over unbuffered channels.
void BM_ChanPingPong(benchmark::State& state) {
  Chan<int> ping, pong;
  std::thread echo([&] {
    while (std::optional<int> v = ping.Recv()) pong.Send(*v);
  });
  int i = 0;
  for (auto _ : state) {
    ping.Send(i++);
    benchmark::DoNotOptimize(pong.Recv());
  }
  ping.Close();
  echo.join();
}
BENCHMARK(BM_ChanPingPong)->UseRealTime();

// Select over two ready channels and an unset event (no wait).
void BM_SelectReady(benchmark::State& state) {
  Chan<int> a(1), b(1);
  Event e;
  for (auto _ : state) {
    a.TrySend(1);
    b.TrySend(2);
    Select(OnRecv(a), OnRecv(b), OnEvent(e));
    Select(OnRecv(a), OnRecv(b), OnEvent(e));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SelectReady);

// Arm a real timer far in the future and stop it (the common time-out that
// never fires).
void BM_AfterFuncScheduleStop(benchmark::State& state) {
  vdtime::StdClock clock;
  for (auto _ : state) {
    auto t = clock.AfterFunc(3600 * Second, [] {});
    benchmark::DoNotOptimize(t->Stop());
  }
}
BENCHMARK(BM_AfterFuncScheduleStop);

// The same with many other timers pending (the heap is deep).
void BM_AfterFuncScheduleStopWith10kPending(benchmark::State& state) {
  vdtime::StdClock clock;
  std::vector<std::shared_ptr<vdtime::TimerController>> pending;
  for (int i = 0; i < 10000; ++i) pending.push_back(clock.AfterFunc((3600 + i) * Second, [] {}));
  for (auto _ : state) {
    auto t = clock.AfterFunc(3600 * Second + Millisecond, [] {});
    benchmark::DoNotOptimize(t->Stop());
  }
  for (auto& t : pending) t->Stop();
}
BENCHMARK(BM_AfterFuncScheduleStopWith10kPending);

// Go of a short task and wait for it (the latency of one task).
void BM_GoAndWait(benchmark::State& state) {
  for (auto _ : state) {
    Event done;
    Go([&] { done.Set(); });
    done.Wait();
  }
}
BENCHMARK(BM_GoAndWait)->UseRealTime();

// Go of many short tasks, waiting once per batch of 1000 (throughput).
void BM_GoBatch(benchmark::State& state) {
  std::atomic<int> n{0};
  for (auto _ : state) {
    WaitGroup wg;
    for (int i = 0; i < 1000; ++i) wg.Go([&] { n.fetch_add(1, std::memory_order_relaxed); });
    wg.Wait();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_GoBatch)->UseRealTime();

// A burst of tasks that all block (as connection tasks wait for requests),
// then one more: the time until that last one runs, on a fresh pool, so
// every blocked task needs a thread started for it.
void BM_GoBurstOfBlockedTasks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TaskPool pool;
    Event release, last;
    for (int i = 0; i < n; ++i) pool.Go([&] { release.Wait(); });
    pool.Go([&] { last.Set(); });
    last.Wait();
    state.PauseTiming();
    release.Set();
    pool.Shutdown();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GoBurstOfBlockedTasks)->Arg(256)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Derive a cancellable context and cancel it, under a cancellable parent.
void BM_ContextWithCancel(benchmark::State& state) {
  auto [parent, cancel_parent] = WithCancel(Background());
  for (auto _ : state) {
    auto [ctx, cancel] = WithCancel(parent);
    cancel();
  }
  cancel_parent();
}
BENCHMARK(BM_ContextWithCancel);

}  // namespace
}  // namespace vd::platform
