// The value cells of a registry's plain metrics, counted per thread.
//
// A bump is the hot operation, so each thread that bumps metrics gets cells
// of its own and adds to them with a plain load and store (no locked
// instruction, no shared cache line): the owner thread is the only writer.
// A metric's value is its base cell plus every live thread's cell; a thread
// that exits folds its cells into the base cells first. Reading and setting a
// value take the set's mutex and visit the threads; a set stores
// "wanted − sum of the thread cells" into the base cell, so additions that
// race with it are kept.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sync/mutex.h"

namespace vd::clientmetric::internal {

inline constexpr size_t kBlockSize = 256;
// Cells past kMaxThreadBlocks * kBlockSize are bumped in the base cell.
inline constexpr size_t kMaxThreadBlocks = 64;

// One thread's cells in one set; written only by that thread.
struct ThreadCells {
  std::atomic<std::atomic<int64_t>*> blocks[kMaxThreadBlocks] = {};
  ~ThreadCells();
};

// The thread's most recently used cells.
struct TlsCache {
  uint64_t set_id;
  ThreadCells* cells;
};
extern constinit thread_local TlsCache tls_cache [[gnu::tls_model("initial-exec")]];

struct Core;

// a + b, wrapping around like the atomic additions do.
inline int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

class CellSet {
 public:
  CellSet();
  ~CellSet();
  CellSet(const CellSet&) = delete;
  CellSet& operator=(const CellSet&) = delete;

  // A new cell at 0; its index.
  size_t NewCell();
  void Add(size_t idx, int64_t n) {
    TlsCache& c = tls_cache;
    if (c.set_id == id_ && idx < kMaxThreadBlocks * kBlockSize) [[likely]] {
      if (std::atomic<int64_t>* b = c.cells->blocks[idx / kBlockSize].load(std::memory_order_relaxed)) [[likely]] {
        std::atomic<int64_t>& cell = b[idx % kBlockSize];
        cell.store(WrappingAdd(cell.load(std::memory_order_relaxed), n), std::memory_order_relaxed);
        return;
      }
    }
    AddSlow(idx, n);
  }
  int64_t Value(size_t idx) const;
  void Set(size_t idx, int64_t n);
  // The values of cells [0, out.size()), read under one hold of the mutex.
  void Values(std::vector<int64_t>& out) const;

 private:
  void AddSlow(size_t idx, int64_t n);

  const uint64_t id_;
  const std::shared_ptr<Core> core_;
};

}  // namespace vd::clientmetric::internal
