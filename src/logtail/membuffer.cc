/*
 * A ring of fixed size that refuses new entries when full and tells the reader how many were lost.
 * Write puts the count of refusals into the next entry it accepts, and TryReadLine turns that
 * count into a marker line, keeping the entry itself for the following call. Losses at the end
 * stay unreported until another entry is accepted.
 */
#include "logtail/membuffer.h"

#include <string>
#include <utility>

namespace vd::logtail {

memBuffer::memBuffer(size_t numEntries) : pending(numEntries) {}

std::unique_ptr<Buffer> NewMemoryBuffer(size_t numEntries) { return std::make_unique<memBuffer>(numEntries); }

// dropMu is held throughout, so no other writer can get between a refusal and its count. With zero
// places the test below always fails and the modulo is not reached.
platform::io::IoResult memBuffer::Write(std::span<const uint8_t> b) {
  platform::MutexLock dlock(dropMu);
  {
    platform::MutexLock lock(mu_);
    if (count_ < pending.size()) {
      // The free slot after the newest entry, wrapping round: with 4 places, head_ 3 and count_ 2
      // it is slot 1.
      qentry& slot = pending[(head_ + count_) % pending.size()];
      slot.msg.assign(reinterpret_cast<const char*>(b.data()), b.size());
      slot.dropCount = dropCount;
      ++count_;
      dropCount = 0;
      return {b.size(), platform::Error()};
    }
  }
  ++dropCount;
  return {0, platform::NewError("logtail: buffer full")};
}

ReadLine memBuffer::TryReadLine() {
  if (next) {
    out_ = std::move(*next);
    next.reset();
    return {out_, platform::Error()};
  }
  qentry e;
  {
    platform::MutexLock lock(mu_);
    if (count_ == 0) return {};
    // Swapping keeps the time under mu_ short; the marker is built after the lock is released.
    std::swap(e, pending[head_]);
    head_ = (head_ + 1) % pending.size();
    --count_;
  }
  if (e.dropCount == 0) {
    out_ = std::move(e.msg);
    return {out_, platform::Error()};
  }
  next = std::move(e.msg);
  out_ = "----------- " + std::to_string(e.dropCount) + " logs dropped ----------";
  return {out_, platform::Error()};
}

}  // namespace vd::logtail
