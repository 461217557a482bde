// ThreadTurn: a thread's place among the threads that asked for Tag's
// turns, in the order they first asked (the first gets 0, the next 1, ...);
// a thread keeps its place for its life. It spreads threads over a fixed set
// of workers or descriptors (place modulo their number), each thread keeping
// to one of them. Thread-safe; one counter per Tag.
#pragma once

#include <atomic>
#include <cstddef>

namespace vd::platform {

template <class Tag>
size_t ThreadTurn() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

}  // namespace vd::platform
