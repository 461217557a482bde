/*
 * Turns a list of TCP ports into a membership test and publishes it to concurrent readers. The
 * generator sorts and deduplicates, then keeps up to three ports inline or builds a shared,
 * read-only list. Store encodes either form in one atomic word, and Contains answers from that
 * word alone unless its large bit sends it to the shared list.
 */
#include "ipn/ipnlocal/intercept.h"

#include <algorithm>

namespace vd::ipnlocal {

namespace {

constexpr uint64_t kLargeBit = 4;
constexpr size_t kScanMax = 16;

bool largeContains(const std::vector<uint16_t>& list, const std::unordered_set<uint16_t>& set, uint16_t port) {
  if (list.size() > kScanMax) return set.contains(port);
  for (uint16_t p : list) {
    if (p == port) return true;
  }
  return false;
}

}  // namespace

bool interceptPortsFunc::operator()(uint16_t port) const {
  switch (n_) {
    case 0:
      return false;
    case 1:
      return port == p_[0];
    case 2:
      return port == p_[0] || port == p_[1];
    case 3:
      return port == p_[0] || port == p_[1] || port == p_[2];
    default:
      return largeContains(large_->list, large_->set, port);
  }
}

interceptPortsFunc generateInterceptTCPPortFunc(std::vector<uint16_t>& ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  interceptPortsFunc f;
  if (ports.size() <= 3) {
    f.n_ = static_cast<uint8_t>(ports.size());
    std::copy(ports.begin(), ports.end(), f.p_);
    return f;
  }
  auto large = std::make_shared<interceptPortsFunc::Large>();
  large->list = ports;
  // largeContains switches on the same limit, so at 16 ports or fewer the set stays empty and is
  // not consulted.
  if (ports.size() > kScanMax) large->set.insert(ports.begin(), ports.end());
  f.n_ = 4;
  f.large_ = std::move(large);
  return f;
}

uint64_t atomicInterceptPorts::pack(const interceptPortsFunc& f) {
  if (f.n_ > 3) return kLargeBit;
  uint64_t w = f.n_;
  // Port i starts at bit 16 * (i + 1): ports 22 and 443 give 2 | 22 << 16 | 443 << 32.
  for (int i = 0; i < f.n_; i++) w |= uint64_t{f.p_[i]} << (16 * (i + 1));
  return w;
}

void atomicInterceptPorts::Store(const interceptPortsFunc& f) {
  // The list goes first, so a reader that sees the large bit finds it.
  if (f.large_) large_.Store(f.large_);
  word_.store(pack(f), std::memory_order_release);
}

bool atomicInterceptPorts::Contains(uint16_t port) const {
  const uint64_t w = word_.load(std::memory_order_acquire);
  if (w & kLargeBit) {
    const auto large = large_.Load();
    return large && largeContains(large->list, large->set, port);
  }
  // Only the first n slots count, so the zero in an unused slot does not match port 0.
  const unsigned n = w & 3;
  for (unsigned i = 0; i < n; i++) {
    if (static_cast<uint16_t>(w >> (16 * (i + 1))) == port) return true;
  }
  return false;
}

}  // namespace vd::ipnlocal
