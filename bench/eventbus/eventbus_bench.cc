#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/chan/event.h"
#include "platform/sync/mutex.h"
#include "util/eventbus/eventbus.h"

namespace vd::eventbus {
namespace {

struct Stamped {
  int64_t sent_ns = 0;
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One publisher and state.range(0) callback subscribers, each on its own
// client. Every iteration publishes one event; the run ends when every
// subscriber has seen every event. Reports events per second (published and
// delivered to all) and the publish-to-callback latency percentiles.
void BM_PublishToCallback(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  auto bus = New();
  struct Sink {
    std::vector<int64_t> latency_ns;  // written by the client's callbacks only, which never overlap
    std::atomic<int64_t> count{0};
  };
  std::vector<std::unique_ptr<Sink>> sinks;
  std::vector<SubscriberFunc<Stamped>> subs;
  for (int i = 0; i < subscribers; ++i) {
    sinks.push_back(std::make_unique<Sink>());
    Sink* s = sinks.back().get();
    s->latency_ns.reserve(1 << 20);
    subs.push_back(SubscribeFunc<Stamped>(*bus->Client("sub"), [s](const Stamped& e) {
      s->latency_ns.push_back(NowNs() - e.sent_ns);
      s->count.fetch_add(1, std::memory_order_release);
    }));
  }
  auto pub = Publish<Stamped>(*bus->Client("pub"));
  int64_t n = 0;
  for (auto _ : state) {
    pub.Publish(Stamped{NowNs()});
    ++n;
  }
  // Delivery to every subscriber is part of the measured work.
  for (auto& s : sinks) {
    while (s->count.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
  bus->Close();
  std::vector<int64_t> all;
  for (auto& s : sinks) all.insert(all.end(), s->latency_ns.begin(), s->latency_ns.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    return static_cast<double>(all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))]) /
           1000.0;
  };
  state.SetItemsProcessed(n);
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = pct(1.0);
}
BENCHMARK(BM_PublishToCallback)->Arg(1)->Arg(5)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same at a paced rate, one event every state.range(1) ns (20,000 ns:
// 50,000 events per second): the latency a subscriber sees when the bus
// keeps up.
void BM_PublishToCallbackPaced(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  auto bus = New();
  platform::Mutex mu;
  std::vector<int64_t> latency_ns;
  std::atomic<int64_t> delivered{0};
  std::vector<SubscriberFunc<Stamped>> subs;
  for (int i = 0; i < subscribers; ++i) {
    subs.push_back(SubscribeFunc<Stamped>(*bus->Client("sub"), [&](const Stamped& e) {
      const int64_t d = NowNs() - e.sent_ns;
      {
        platform::MutexLock lock(mu);
        latency_ns.push_back(d);
      }
      delivered.fetch_add(1, std::memory_order_release);
    }));
  }
  auto pub = Publish<Stamped>(*bus->Client("pub"));
  int64_t n = 0;
  int64_t next = NowNs();
  for (auto _ : state) {
    while (NowNs() < next) {
    }
    next += state.range(1);
    pub.Publish(Stamped{NowNs()});
    ++n;
  }
  while (delivered.load(std::memory_order_acquire) < n * subscribers) std::this_thread::yield();
  bus->Close();
  std::sort(latency_ns.begin(), latency_ns.end());
  auto pct = [&](double p) {
    if (latency_ns.empty()) return 0.0;
    return static_cast<double>(
               latency_ns[std::min(latency_ns.size() - 1, static_cast<size_t>(p * static_cast<double>(latency_ns.size())))]) /
           1000.0;
  };
  state.SetItemsProcessed(n);
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = pct(1.0);
}
BENCHMARK(BM_PublishToCallbackPaced)->Args({5, 20'000})->Args({5, 100'000})->UseRealTime()->Unit(benchmark::kMicrosecond);

// What a publisher that asks ShouldPublish before building its event pays
// per event, with subscribers of its type and no debug watcher.
void BM_ShouldPublish(benchmark::State& state) {
  auto bus = New();
  auto sub = SubscribeFunc<Stamped>(*bus->Client("sub"), [](const Stamped&) {});
  auto pub = Publish<Stamped>(*bus->Client("pub"));
  for (auto _ : state) benchmark::DoNotOptimize(pub.ShouldPublish());
  bus->Close();
}
BENCHMARK(BM_ShouldPublish);

}  // namespace
}  // namespace vd::eventbus
