/*
 * Keeps 64-bit cells that many threads can bump without sharing writes. CellSet::Add handles the
 * cached case; AddSlow finds or creates the calling thread's cells, lists them in the set's Core
 * and refills tls_cache. Value, Values and Set combine base and thread cells under Core::mu. The
 * set owns its Core and each thread refers to it weakly, so set and thread may end in either
 * order.
 */
#include "util/clientmetric/cells.h"

#include <algorithm>

namespace vd::clientmetric::internal {

// Set ids start at 1, so the 0 here matches no set and a thread's first Add goes to AddSlow.
constinit thread_local TlsCache tls_cache = {0, nullptr};

struct Core {
  platform::Mutex mu;
  // Growing the vector moves the block pointers and leaves the atomics, which cannot be moved,
  // where they are.
  std::vector<std::unique_ptr<std::atomic<int64_t>[]>> base GUARDED_BY(mu);
  size_t count GUARDED_BY(mu) = 0;
  std::vector<std::shared_ptr<ThreadCells>> threads GUARDED_BY(mu);

  // With blocks of 256, index 300 is base[1][44].
  std::atomic<int64_t>& BaseLocked(size_t idx) REQUIRES(mu) { return base[idx / kBlockSize][idx % kBlockSize]; }
  // The sum of the live threads' cells at idx.
  int64_t ThreadSumLocked(size_t idx) REQUIRES(mu) {
    // Indexes from 64 * 256 = 16384 on have no thread cells; going on would read past the end of
    // blocks.
    if (idx >= kMaxThreadBlocks * kBlockSize) return 0;
    uint64_t sum = 0;  // wrapping, like the cells
    for (const auto& t : threads) {
      // Null when the thread has not bumped a cell of this block.
      if (auto* b = t->blocks[idx / kBlockSize].load(std::memory_order_relaxed)) {
        sum += static_cast<uint64_t>(b[idx % kBlockSize].load(std::memory_order_relaxed));
      }
    }
    return static_cast<int64_t>(sum);
  }
};

ThreadCells::~ThreadCells() {
  for (auto& b : blocks) delete[] b.load(std::memory_order_relaxed);
}

namespace {

// Ids are not reused, so a cache or registration entry left by a destroyed set cannot match a new
// set, even one at the same address.
std::atomic<uint64_t> next_set_id{1};

// Negates in unsigned arithmetic, since -INT64_MIN would overflow; here it wraps to itself.
int64_t WrappingNeg(int64_t a) { return static_cast<int64_t>(0 - static_cast<uint64_t>(a)); }

// Set when the thread's registrations are gone (its exit is under way):
// later bumps on this thread go to the base cells.
constinit thread_local bool tls_exiting = false;

// This thread's cells in every set it has bumped, folded into the base cells
// when the thread exits.
struct ThreadRegs {
  struct Reg {
    uint64_t set_id;
    std::weak_ptr<Core> core;
    std::shared_ptr<ThreadCells> cells;
  };
  std::vector<Reg> regs;

  ~ThreadRegs() {
    // Both are set before the registrations go: a later bump on this thread then misses the cache
    // and, in AddSlow, keeps away from the destroyed tls_regs.
    tls_exiting = true;
    tls_cache = {0, nullptr};
    for (Reg& r : regs) Fold(r);
  }

  static void Fold(Reg& r) {
    std::shared_ptr<Core> core = r.core.lock();
    if (!core) return;  // the set is gone
    // Adding to the base and leaving the thread list happen under one hold, so a reader counts
    // these bumps exactly once.
    platform::MutexLock l(core->mu);
    for (size_t b = 0; b < kMaxThreadBlocks; ++b) {
      std::atomic<int64_t>* cells = r.cells->blocks[b].load(std::memory_order_relaxed);
      if (!cells) continue;
      for (size_t i = 0; i < kBlockSize; ++i) {
        int64_t v = cells[i].load(std::memory_order_relaxed);
        size_t idx = b * kBlockSize + i;
        if (v != 0 && idx < core->count) core->BaseLocked(idx).fetch_add(v, std::memory_order_relaxed);
      }
    }
    std::erase(core->threads, r.cells);
  }
};

thread_local ThreadRegs tls_regs;

}  // namespace

CellSet::CellSet() : id_(next_set_id.fetch_add(1)), core_(std::make_shared<Core>()) {}

CellSet::~CellSet() = default;

size_t CellSet::NewCell() {
  platform::MutexLock l(core_->mu);
  size_t idx = core_->count++;
  if (idx / kBlockSize >= core_->base.size()) {
    // Value-initialised: every cell starts at 0.
    core_->base.push_back(std::unique_ptr<std::atomic<int64_t>[]>(new std::atomic<int64_t>[kBlockSize]()));
  }
  return idx;
}

void CellSet::AddSlow(size_t idx, int64_t n) {
  if (idx >= kMaxThreadBlocks * kBlockSize || tls_exiting) {
    platform::MutexLock l(core_->mu);
    core_->BaseLocked(idx).fetch_add(n, std::memory_order_relaxed);
    return;
  }
  auto& regs = tls_regs.regs;
  auto it = std::find_if(regs.begin(), regs.end(), [this](const ThreadRegs::Reg& r) { return r.set_id == id_; });
  if (it == regs.end()) {
    // Frees the cells of sets that are gone. It is done when the thread meets a new set, which
    // keeps regs from growing without bound.
    std::erase_if(regs, [](const ThreadRegs::Reg& r) { return r.core.expired(); });
    auto cells = std::make_shared<ThreadCells>();
    {
      platform::MutexLock l(core_->mu);
      core_->threads.push_back(cells);
    }
    regs.push_back({id_, core_, cells});
    it = regs.end() - 1;
  }
  ThreadCells* tc = it->cells.get();
  std::atomic<int64_t>* block = tc->blocks[idx / kBlockSize].load(std::memory_order_relaxed);
  if (!block) {
    block = new std::atomic<int64_t>[kBlockSize]();
    // The mutex also publishes the zeroed block: a reader that takes it later sees the zeros,
    // though the store is relaxed.
    platform::MutexLock l(core_->mu);  // readers visit the blocks under the mutex
    tc->blocks[idx / kBlockSize].store(block, std::memory_order_relaxed);
  }
  // One set is remembered at a time, so a thread that alternates between two sets comes through
  // here at each switch.
  tls_cache = {id_, tc};
  std::atomic<int64_t>& cell = block[idx % kBlockSize];
  cell.store(WrappingAdd(cell.load(std::memory_order_relaxed), n), std::memory_order_relaxed);
}

int64_t CellSet::Value(size_t idx) const {
  platform::MutexLock l(core_->mu);
  return WrappingAdd(core_->BaseLocked(idx).load(std::memory_order_relaxed), core_->ThreadSumLocked(idx));
}

void CellSet::Set(size_t idx, int64_t n) {
  platform::MutexLock l(core_->mu);
  // With 10 wanted and thread cells summing to 3, the base becomes 7. A bump of 1 that lands after
  // the sum was taken then shows as 11.
  core_->BaseLocked(idx).store(WrappingAdd(n, WrappingNeg(core_->ThreadSumLocked(idx))), std::memory_order_relaxed);
}

void CellSet::Values(std::vector<int64_t>& out) const {
  platform::MutexLock l(core_->mu);
  // Entries of out past the last cell keep what they held.
  for (size_t idx = 0; idx < out.size() && idx < core_->count; ++idx) {
    out[idx] = WrappingAdd(core_->BaseLocked(idx).load(std::memory_order_relaxed), core_->ThreadSumLocked(idx));
  }
}

}  // namespace vd::clientmetric::internal
