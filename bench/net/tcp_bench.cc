// The costs of the socket layer's blocking calls over TCP on loopback: a
// one-byte read/write round trip between two threads (each side waits in
// Read for the other's byte), and how long a thread blocked in Read takes to
// return once another thread sets a deadline in the past (the wake-up that
// Close and SetDeadline send).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/context/context.h"
#include "platform/net/dial.h"

namespace vd::platform::net {
namespace {

struct Pair {
  std::unique_ptr<Listener> l;
  std::unique_ptr<Conn> a, b;
};

bool Connect(Pair& p) {
  auto l = Listen("tcp", "127.0.0.1:0");
  if (!l) return false;
  p.l = std::move(*l);
  std::thread t([&] {
    auto c = p.l->Accept();
    if (c) p.b = std::move(*c);
  });
  auto a = Dial(Background(), "tcp", p.l->Addr().String());
  t.join();
  if (!a || !p.b) return false;
  p.a = std::move(*a);
  return true;
}

void BM_TCPRoundTrip(benchmark::State& state) {
  Pair p;
  if (!Connect(p)) {
    state.SkipWithError("connect failed");
    return;
  }
  std::thread echo([&] {
    uint8_t byte;
    for (;;) {
      if (p.b->Read(std::span(&byte, 1)).err) return;
      if (p.b->Write(std::span<const uint8_t>(&byte, 1)).err) return;
    }
  });
  uint8_t byte = 1;
  for (auto _ : state) {
    if (p.a->Write(std::span<const uint8_t>(&byte, 1)).err || p.a->Read(std::span(&byte, 1)).err) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  (void)p.a->Close();  // ends the echo thread's read
  echo.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TCPRoundTrip)->UseRealTime();

// Each iteration: a reader blocks in Read (nothing ever arrives), the main
// thread waits until the reader is inside, then sets a past read deadline
// and waits for Read to return. The time measured runs from the deadline
// call to the reader's return.
void BM_TCPBlockedReadWakeUp(benchmark::State& state) {
  Pair p;
  if (!Connect(p)) {
    state.SkipWithError("connect failed");
    return;
  }
  std::atomic<int> phase{0};  // 1: about to read; 2: read returned
  std::atomic<bool> stop{false};
  std::atomic<int64_t> returned_ns{0};
  std::thread reader([&] {
    uint8_t byte;
    for (;;) {
      while (phase.load() != 1) {
        if (stop.load()) return;
      }
      (void)p.a->Read(std::span(&byte, 1));  // ends with the deadline
      returned_ns = std::chrono::steady_clock::now().time_since_epoch().count();
      phase = 2;
    }
  });
  for (auto _ : state) {
    (void)p.a->SetReadDeadline(Time());
    phase = 1;
    // Give the reader time to reach its wait: the wake-up then has to
    // interrupt a thread asleep in the kernel, the case that matters.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const int64_t start = std::chrono::steady_clock::now().time_since_epoch().count();
    (void)p.a->SetReadDeadline(Time::FromUnix(1));
    while (phase.load() != 2) {
    }
    state.SetIterationTime(static_cast<double>(returned_ns.load() - start) / 1e9);
    phase = 0;
  }
  stop = true;
  reader.join();
}
BENCHMARK(BM_TCPBlockedReadWakeUp)->UseManualTime();

}  // namespace
}  // namespace vd::platform::net
