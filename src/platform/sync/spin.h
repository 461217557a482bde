// SpinFor: a bounded busy-poll for a hand-over that usually completes within
// microseconds, where sleeping at once would cost a wake-up on each side.
//
//   if (!SpinFor(std::chrono::microseconds(5), [&] { return flag.load(); })) Sleep...();
//
// Polls pred with the processor's pause hint between polls and never yields
// the processor (a yield on a busy machine waits behind every other runnable
// thread). True as soon as pred holds; false once the budget is spent, and
// then the caller sleeps as it would have without the spin. pred runs on the
// calling thread, at least once.
#pragma once

#include <chrono>

namespace vd::platform {

// The processor's spin-wait hint: lets a sibling hardware thread run and
// saves power in a busy-poll. The one place that knows the instruction.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

template <class Pred>
bool SpinFor(std::chrono::nanoseconds budget, Pred&& pred) {
  // The clock is read every few polls only: a read costs about as much as
  // the pauses between them.
  constexpr int kPollsPerClockRead = 8;
  constexpr int kPausesPerPoll = 4;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < kPollsPerClockRead; ++i) {
      if (pred()) return true;
      for (int j = 0; j < kPausesPerPoll; ++j) CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return pred();
  }
}

}  // namespace vd::platform
