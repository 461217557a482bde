// Semaphore: a counting semaphore with non-blocking acquisition only.
#pragma once

#include <atomic>
#include <cstdint>

namespace vd::syncs {

class Semaphore {
 public:
  explicit Semaphore(int64_t capacity) : capacity_(capacity), free_(capacity) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a slot when one is free; never blocks.
  bool TryAcquire();
  // Gives one held slot back. Releasing a slot that is not held is a
  // programming error and stops the process.
  void Release();

 private:
  const int64_t capacity_;
  std::atomic<int64_t> free_;
};


}  // namespace vd::syncs
