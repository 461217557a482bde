/*
 * Gathers small writes in a block buffer and hands SHA-256 whole blocks until Sum adds the partial
 * rest. The digest depends on the byte sequence alone, not on how calls split it.
 */
#include "util/hashx/hashx.h"

#include <algorithm>
#include <cstring>

namespace vd::hashx {

// Hashes all of x_ whatever nx_ says, so the buffer must be full.
void Block512::Flush() {
  h_.Update(x_);
  nx_ = 0;
}

void Block512::HashUint(uint64_t v, size_t width) {
  // An exact fit leaves the buffer full; the next write flushes it.
  if (nx_ + width <= kBlockSize) {
    for (size_t i = 0; i < width; ++i) x_[nx_ + i] = static_cast<uint8_t>(v >> (8 * i));
    nx_ += width;
    return;
  }
  // Byte by byte, least significant first, handing a full buffer over
  // before the byte that no longer fits.
  for (size_t i = 0; i < width; ++i) {
    if (nx_ == kBlockSize) Flush();
    x_[nx_++] = static_cast<uint8_t>(v >> (8 * i));
  }
}

void Block512::HashBytes(std::span<const uint8_t> b) {
  if (nx_ > 0) {
    // n is 0 when HashUint left the buffer full; the Flush below then empties it.
    const size_t n = std::min(kBlockSize - nx_, b.size());
    if (n > 0) std::memcpy(x_.data() + nx_, b.data(), n);
    nx_ += n;
    b = b.subspan(n);
    if (nx_ < kBlockSize) return;
    Flush();
  }
  const size_t whole = b.size() - b.size() % kBlockSize;
  if (whole > 0) h_.Update(b.first(whole));
  b = b.subspan(whole);
  if (!b.empty()) std::memcpy(x_.data(), b.data(), b.size());
  nx_ = b.size();
}

Block512::Digest Block512::Sum() const {
  // Finishing a copy keeps h_ unchanged, so more input may follow a Sum.
  platform::crypto::Sha256 h = h_;
  h.Update(std::span<const uint8_t>(x_.data(), nx_));
  return h.Final();
}

void Block512::Reset() {
  h_.Reset();
  nx_ = 0;
}

}  // namespace vd::hashx
