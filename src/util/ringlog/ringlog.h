// RingLog: a bounded log of the latest records; when full, each new record
// overwrites the oldest. Every operation takes the log's lock.
#pragma once

#include <cstddef>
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

  void Add(T v) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    if (buf_.size() < max_) {
      buf_.push_back(std::move(v));
      return;
    }
    buf_[pos_] = std::move(v);
    pos_ = (pos_ + 1) % max_;
  }
  // A copy of the records, oldest first.
  std::vector<T> GetAll() const EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    std::vector<T> out;
    out.reserve(buf_.size());
    for (size_t i = 0; i < buf_.size(); ++i) out.push_back(buf_[(i + pos_) % max_]);
    return out;
  }
  size_t Len() const EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return buf_.size();
  }

 private:
  const size_t max_;
  mutable platform::Mutex mu_;
  size_t pos_ GUARDED_BY(mu_) = 0;  // the oldest record once full
  std::vector<T> buf_ GUARDED_BY(mu_);
};

}  // namespace vd::ringlog
