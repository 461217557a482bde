// The TCP ports the node handles itself (SSH, the web client, served
// ports), asked on the packet path for every new connection: a predicate
// chosen by the number of ports, and a cell that publishes it without a
// lock. Up to three ports live in one atomic word, so the common cases
// cost one load and at most three comparisons.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "syncs/atomic_value.h"

namespace vd::ipnlocal {

// Whether a TCP port is intercepted; an immutable value.
class interceptPortsFunc {
 public:
  interceptPortsFunc() = default;
  bool operator()(uint16_t port) const;
  size_t size() const { return n_ <= 3 ? n_ : large_->list.size(); }

 private:
  friend interceptPortsFunc generateInterceptTCPPortFunc(std::vector<uint16_t>& ports);
  friend class atomicInterceptPorts;
  struct Large {
    std::vector<uint16_t> list;  // sorted, distinct; scanned up to 16
    std::unordered_set<uint16_t> set;  // filled beyond 16
  };
  uint8_t n_ = 0;
  uint16_t p_[3] = {0, 0, 0};
  std::shared_ptr<const Large> large_;
};

// Sorts ports and drops duplicates in place, then picks the predicate by
// their number: none, one to three comparisons, a scan up to 16 ports,
// else a hash set.
interceptPortsFunc generateInterceptTCPPortFunc(std::vector<uint16_t>& ports);

// The published predicate: stored whole under the writer's lock, read from
// any task without one.
class atomicInterceptPorts {
 public:
  void Store(const interceptPortsFunc& f);
  bool Contains(uint16_t port) const;

 private:
  // Bits 0-1: the number of ports (0-3); bit 2: the ports are in large_;
  // bits 16-63: up to three ports.
  static uint64_t pack(const interceptPortsFunc& f);
  std::atomic<uint64_t> word_{0};
  syncs::AtomicValue<std::shared_ptr<const interceptPortsFunc::Large>> large_;
};

}  // namespace vd::ipnlocal
