// The stack's transport endpoints as a set that the core thread changes and
// any thread reads without a lock: an open-addressed table of 64-bit keys
// (a hash of protocol and both ends), replaced by a larger one when it
// fills with live and removed keys. A replaced table is freed once no
// reader is inside a lookup (readers count themselves in and out).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/net/addr_port.h"

namespace vd::platform::netstack {

class EndpointSet {
 public:
  EndpointSet() { Publish(std::make_unique<Table>(kMinSlots)); }
  EndpointSet(const EndpointSet&) = delete;
  EndpointSet& operator=(const EndpointSet&) = delete;

  // The key of an endpoint: remote is invalid for an endpoint bound to a
  // local address and port alone.
  static uint64_t Key(uint8_t proto, const net::AddrPort& local, const net::AddrPort& remote) {
    uint64_t h = std::hash<net::AddrPort>()(local) * 0x9e3779b97f4a7c15ull;
    h ^= std::hash<net::AddrPort>()(remote) + 0x632be59bd9b4e019ull + (h << 6) + (h >> 2);
    h ^= proto;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h < kFirstKey ? h + kFirstKey : h;  // 0 and 1 mark free and removed slots
  }

  // Core thread.
  void Insert(uint64_t key) {
    Table* t = cur_.load(std::memory_order_relaxed);
    if ((t->used + 1) * 2 > t->slots.size()) t = Grow();
    size_t i = key & t->mask;
    while (t->slots[i].load(std::memory_order_relaxed) >= kFirstKey) i = (i + 1) & t->mask;
    if (t->slots[i].load(std::memory_order_relaxed) == kFree) t->used++;
    t->slots[i].store(key, std::memory_order_release);
    t->live++;
  }
  void Erase(uint64_t key) {
    Table* t = cur_.load(std::memory_order_relaxed);
    for (size_t i = key & t->mask;; i = (i + 1) & t->mask) {
      uint64_t k = t->slots[i].load(std::memory_order_relaxed);
      if (k == kFree) return;
      if (k == key) {
        t->slots[i].store(kRemoved, std::memory_order_release);
        t->live--;
        return;
      }
    }
  }

  // Any thread.
  bool Contains(uint64_t key) const {
    readers_.fetch_add(1, std::memory_order_seq_cst);
    const Table* t = cur_.load(std::memory_order_seq_cst);
    bool found = false;
    for (size_t i = key & t->mask;; i = (i + 1) & t->mask) {
      uint64_t k = t->slots[i].load(std::memory_order_acquire);
      if (k == key) {
        found = true;
        break;
      }
      if (k == kFree) break;
    }
    readers_.fetch_sub(1, std::memory_order_release);
    return found;
  }

 private:
  static constexpr uint64_t kFree = 0, kRemoved = 1, kFirstKey = 2;
  static constexpr size_t kMinSlots = 64;

  struct Table {
    explicit Table(size_t n) : slots(n), mask(n - 1) {}
    std::vector<std::atomic<uint64_t>> slots;  // value-initialised: free
    size_t mask;
    size_t used = 0;  // free no more (live or removed); core thread
    size_t live = 0;
  };

  // A table with room for twice the live keys, without removed slots.
  Table* Grow() {
    Table* old = cur_.load(std::memory_order_relaxed);
    size_t n = kMinSlots;
    while (n < (old->live + 1) * 4) n *= 2;
    auto t = std::make_unique<Table>(n);
    for (const auto& s : old->slots) {
      uint64_t k = s.load(std::memory_order_relaxed);
      if (k < kFirstKey) continue;
      size_t i = k & t->mask;
      while (t->slots[i].load(std::memory_order_relaxed) != kFree) i = (i + 1) & t->mask;
      t->slots[i].store(k, std::memory_order_relaxed);
      t->used++;
      t->live++;
    }
    return Publish(std::move(t));
  }
  Table* Publish(std::unique_ptr<Table> t) {
    Table* p = t.get();
    tables_.push_back(std::move(t));
    cur_.store(p, std::memory_order_seq_cst);
    // A reader that counts itself in from here on sees the new table.
    if (readers_.load(std::memory_order_seq_cst) == 0) tables_.erase(tables_.begin(), tables_.end() - 1);
    return p;
  }

  std::atomic<Table*> cur_{nullptr};
  mutable std::atomic<int64_t> readers_{0};
  std::vector<std::unique_ptr<Table>> tables_;  // core thread; the last is current
};

}  // namespace vd::platform::netstack
