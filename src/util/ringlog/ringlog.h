// RingLog: a bounded log of the latest records; when full, each new record
// overwrites the oldest. Every operation takes the log's lock.
//
// A log that was never added to holds no storage (its lock included): a
// node keeps one per peer, and most peers never log a record.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/mutex.h"

namespace vd::ringlog {

template <class T>
class RingLog {
 public:
  // max must be at least 1: a smaller capacity is a programming error that
  // stops the process.
  explicit RingLog(size_t max) : max_(max) {
    if (max < 1) platform::Fatal("ringlog: capacity below 1");
  }
  ~RingLog() { delete state_.load(std::memory_order_acquire); }
  RingLog(const RingLog&) = delete;
  RingLog& operator=(const RingLog&) = delete;

  void Add(T v) {
    State& s = stateForAdd();
    platform::MutexLock lock(s.mu);
    if (s.buf.size() < max_) {
      s.buf.push_back(std::move(v));
      return;
    }
    s.buf[s.pos] = std::move(v);
    s.pos = (s.pos + 1) % max_;
  }
  // A copy of the records, oldest first.
  std::vector<T> GetAll() const {
    std::vector<T> out;
    const State* s = state_.load(std::memory_order_acquire);
    if (!s) return out;
    platform::MutexLock lock(s->mu);
    out.reserve(s->buf.size());
    for (size_t i = 0; i < s->buf.size(); ++i) out.push_back(s->buf[(i + s->pos) % max_]);
    return out;
  }
  size_t Len() const {
    const State* s = state_.load(std::memory_order_acquire);
    if (!s) return 0;
    platform::MutexLock lock(s->mu);
    return s->buf.size();
  }

 private:
  struct State {
    mutable platform::Mutex mu;
    size_t pos GUARDED_BY(mu) = 0;  // the oldest record once full
    std::vector<T> buf GUARDED_BY(mu);
  };

  // The storage, made by the first Add; of two first Adds at once, one's
  // storage is kept and the other's dropped.
  State& stateForAdd() {
    State* s = state_.load(std::memory_order_acquire);
    if (s) return *s;
    auto fresh = std::make_unique<State>();
    if (state_.compare_exchange_strong(s, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return *fresh.release();
    }
    return *s;
  }

  const size_t max_;
  std::atomic<State*> state_{nullptr};
};

}  // namespace vd::ringlog
