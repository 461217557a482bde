// queue: the FIFO of the router (bounded) and of each client's dispatcher
// (unbounded), kept on one reusable array.
//
// The array grows by doubling from one entry; a bounded queue grows up to its
// bound and then reuses that array for good. Dropping the head clears its
// slot (releasing what it referred to); when the queue drains, the array is
// reset for reuse without being freed. Not thread-safe: each queue belongs to
// one task.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace vd::eventbus::internal {

template <class T>
class Queue {
 public:
  // capacity 0: unbounded.
  explicit Queue(size_t capacity = 0) : capacity_(capacity) {}

  size_t Len() const { return vals_.size() - start_; }
  bool Empty() const { return start_ == vals_.size(); }
  // The head entry; a default T when empty.
  const T& Peek() const {
    static const T zero{};
    return Empty() ? zero : vals_[start_];
  }
  void Drop() {
    if (Empty()) return;
    vals_[start_] = T{};
    ++start_;
    if (start_ == vals_.size()) {
      vals_.clear();  // keeps the reserved array
      start_ = 0;
    }
  }
  // Full: no room even after moving the live entries to the front.
  bool Full() const { return start_ == 0 && !CanAppend(); }
  void Add(T v) {
    if (!CanAppend()) {
      if (start_ == 0) platform::Fatal("Add on a full queue");
      // Move the live entries to the front; erase clears the vacated tail.
      vals_.erase(vals_.begin(), vals_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    if (vals_.size() == vals_.capacity()) vals_.reserve(std::max<size_t>(1, vals_.capacity() * 2));
    vals_.push_back(std::move(v));
  }
  std::vector<T> Snapshot() const {
    return std::vector<T>(vals_.begin() + static_cast<std::ptrdiff_t>(start_), vals_.end());
  }
  // Drops every entry and releases the array.
  void Clear() {
    std::vector<T>().swap(vals_);
    start_ = 0;
  }
  // The reserved array's size (tests).
  size_t Reserved() const { return vals_.capacity(); }

 private:
  bool CanAppend() const {
    return capacity_ == 0 || vals_.capacity() < capacity_ || vals_.size() < vals_.capacity();
  }

  std::vector<T> vals_;
  size_t start_ = 0;
  const size_t capacity_;
};

}  // namespace vd::eventbus::internal
