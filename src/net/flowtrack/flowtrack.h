// Flow keys and a bounded LRU cache of flows.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/net/addr_port.h"
#include "types/ipproto/ipproto.h"

namespace vd::flowtrack {

using platform::net::Addr;
using platform::net::AddrPort;

// A flow: protocol, source and destination address and port. A fixed
// 38-byte value (addresses in their 16-byte form, IPv4 as IPv4-mapped),
// compared and hashed bytewise, so it makes a cheap map key.
class Tuple {
 public:
  Tuple() = default;

  AddrPort Src() const { return AddrPort(SrcAddr(), src_port_); }
  AddrPort Dst() const { return AddrPort(DstAddr(), dst_port_); }
  // An address stored IPv4-mapped reads back as IPv4.
  Addr SrcAddr() const { return Addr::FromStdIP(src_); }
  Addr DstAddr() const { return Addr::FromStdIP(dst_); }
  uint16_t SrcPort() const { return src_port_; }
  uint16_t DstPort() const { return dst_port_; }
  ipproto::Proto Proto() const { return proto_; }

  // "(UDP 100.64.0.1:5000 => [fd7a:115c:a1e0::1]:53)".
  std::string String() const;
  // {"proto":17,"src":"...","dst":"..."}; the protocol may be read as a
  // number, a quoted number or a name, and a missing member stays zero.
  void MarshalJSON(platform::json::Writer& w) const;
  platform::Error UnmarshalJSON(const platform::json::Node& n);

  friend bool operator==(const Tuple& a, const Tuple& b) { return std::memcmp(&a, &b, sizeof(Tuple)) == 0; }

 private:
  friend Tuple MakeTuple(ipproto::Proto proto, const AddrPort& src, const AddrPort& dst);
  std::array<uint8_t, 16> src_{};
  std::array<uint8_t, 16> dst_{};
  uint16_t src_port_ = 0;
  uint16_t dst_port_ = 0;
  uint8_t proto_ = 0;
  [[maybe_unused]] uint8_t pad_ = 0;  // kept zero: tuples compare and hash as bytes
};
static_assert(sizeof(Tuple) == 38);

Tuple MakeTuple(ipproto::Proto proto, const AddrPort& src, const AddrPort& dst);

struct TupleHash {
  size_t operator()(const Tuple& t) const noexcept;
};

// An LRU cache keyed by Tuple. With MaxEntries set, adding beyond it drops
// the least recently used entry; entries never expire by time. Storage for
// MaxEntries entries is made on first use and reused after, so a full cache
// allocates nothing more. Not safe for concurrent use.
template <class V>
class Cache {
 public:
  // 0: no limit.
  size_t MaxEntries = 0;

  // Inserts or replaces; the key becomes the most recently used.
  void Add(const Tuple& key, V value) {
    if (int32_t e = Find(key); e >= 0) {
      entries_[e].value = std::move(value);
      MoveToFront(e);
      return;
    }
    Init();
    int32_t e = free_;
    if (e >= 0) {
      free_ = entries_[e].next;
      entries_[e].key = key;
      entries_[e].value = std::move(value);
    } else {
      e = static_cast<int32_t>(entries_.size());
      entries_.push_back(Entry{key, std::move(value), -1, -1});
    }
    PushFront(e);
    ++len_;
    IndexInsert(e);
    if (len_ * 2 > index_.size()) Rehash(index_.size() * 2);
    if (MaxEntries != 0 && len_ > MaxEntries) RemoveOldest();
  }

  // The value, and whether the key was there; a hit becomes the most
  // recently used.
  std::pair<V, bool> Get(const Tuple& key) {
    const int32_t e = Find(key);
    if (e < 0) return {V{}, false};
    MoveToFront(e);
    return {entries_[e].value, true};
  }
  // Get without the copy of the value.
  bool Touch(const Tuple& key) {
    const int32_t e = Find(key);
    if (e < 0) return false;
    MoveToFront(e);
    return true;
  }

  void RemoveOldest() {
    if (tail_ < 0) return;
    const int32_t e = tail_;
    IndexErase(e);
    Unlink(e);
    entries_[e].value = V{};
    entries_[e].next = free_;
    free_ = e;
    --len_;
  }

  size_t Len() const { return len_; }

 private:
  struct Entry {
    Tuple key;
    V value;
    int32_t prev;
    int32_t next;
  };

  void Init() {
    if (!index_.empty()) return;
    const size_t want = MaxEntries ? MaxEntries + 1 : 16;
    entries_.reserve(want);
    size_t n = 16;
    while (n < want * 2) n *= 2;
    index_.assign(n, -1);
  }
  size_t Slot(const Tuple& k) const { return TupleHash()(k) & (index_.size() - 1); }
  int32_t Find(const Tuple& k) const {
    if (index_.empty()) return -1;
    for (size_t i = Slot(k);; i = (i + 1) & (index_.size() - 1)) {
      const int32_t e = index_[i];
      if (e < 0) return -1;
      if (entries_[e].key == k) return e;
    }
  }
  void IndexInsert(int32_t e) {
    size_t i = Slot(entries_[e].key);
    while (index_[i] >= 0) i = (i + 1) & (index_.size() - 1);
    index_[i] = e;
  }
  // Linear probing with backward-shift deletion: no tombstones.
  void IndexErase(int32_t e) {
    const size_t mask = index_.size() - 1;
    size_t i = Slot(entries_[e].key);
    while (index_[i] != e) i = (i + 1) & mask;
    for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
      const int32_t x = index_[j];
      if (x < 0) break;
      const size_t home = Slot(entries_[x].key);
      // x may move to i when its home is not in (i, j].
      if (((j - home) & mask) >= ((j - i) & mask)) {
        index_[i] = x;
        i = j;
      }
    }
    index_[i] = -1;
  }
  void Rehash(size_t n) {
    index_.assign(n, -1);
    for (int32_t e = head_; e >= 0; e = entries_[e].next) IndexInsert(e);
  }
  void Unlink(int32_t e) {
    Entry& x = entries_[e];
    if (x.prev >= 0) entries_[x.prev].next = x.next; else head_ = x.next;
    if (x.next >= 0) entries_[x.next].prev = x.prev; else tail_ = x.prev;
    x.prev = x.next = -1;
  }
  void PushFront(int32_t e) {
    entries_[e].prev = -1;
    entries_[e].next = head_;
    if (head_ >= 0) entries_[head_].prev = e;
    head_ = e;
    if (tail_ < 0) tail_ = e;
  }
  void MoveToFront(int32_t e) {
    if (head_ == e) return;
    Unlink(e);
    PushFront(e);
  }

  std::vector<Entry> entries_;
  std::vector<int32_t> index_;  // entry numbers; -1 empty
  int32_t head_ = -1, tail_ = -1, free_ = -1;
  size_t len_ = 0;
};

}  // namespace vd::flowtrack
