// HostMap: the network's names and their addresses, as the DNS configuration
// carries them to the resolver and the system's hosts list.
//
// A network's every peer has an entry, so the table is one sorted array of
// entries (no tree node per name), and each entry keeps its first address
// inline (a peer's name usually has one or two): the table costs one
// allocation, plus one per name too long for the string's inline room and
// one per entry of two addresses or more. The array is sorted by the names'
// bytes, the order the JSON form and the hosts list show.
//
// It reads like the ordered map it stands for: const iteration in name
// order over (name, addresses) pairs, find / contains / at by name (binary
// search), and operator[] that inserts a missing name (a shift of the
// array: for a few names; FromEntries and Append take many in one pass).
// Like the record lists and maps, a map and an address list are nil (JSON
// null) or present; equality tells nil from empty. JSON: an object of
// arrays of addresses, written and read as the generic map of lists is.
// Plain values: no locks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/document.h"
#include "platform/json/writer.h"
#include "platform/net/addr.h"
#include "util/dnsname/dnsname.h"

namespace vd::dns::resolver {

// The addresses of one name: nil, or present with zero or more addresses;
// the first is kept inline.
class HostAddrs {
 public:
  using Addr = platform::net::Addr;
  using value_type = Addr;
  using const_iterator = const Addr*;

  HostAddrs() = default;
  HostAddrs(std::initializer_list<Addr> addrs) : HostAddrs(std::span<const Addr>(addrs.begin(), addrs.size())) {}
  explicit HostAddrs(std::span<const Addr> addrs);
  HostAddrs(const HostAddrs& o) : HostAddrs() { *this = o; }
  HostAddrs(HostAddrs&& o) noexcept : store_(o.store_), n_(o.n_), cap_(o.cap_) { o.release(); }
  HostAddrs& operator=(const HostAddrs& o);
  HostAddrs& operator=(HostAddrs&& o) noexcept;
  ~HostAddrs() { freeHeap(); }

  // A present, empty list.
  static HostAddrs Empty();

  bool IsNil() const { return cap_ == 0; }
  void SetNil() {
    freeHeap();
    release();
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Addr* data() const { return cap_ > 1 ? store_.many : &store_.one; }
  const Addr* begin() const { return data(); }
  const Addr* end() const { return data() + n_; }
  const Addr& operator[](size_t i) const { return data()[i]; }
  const Addr& front() const { return data()[0]; }
  std::span<const Addr> span() const { return {data(), n_}; }
  // A copy as a vector (for callers that keep or compare one).
  std::vector<Addr> vec() const { return {begin(), end()}; }
  // Appends a; a nil list becomes present.
  void push_back(const Addr& a);

  friend bool operator==(const HostAddrs& a, const HostAddrs& b);

 private:
  // cap_ 0: nil; 1: the address (if n_ is 1) is store_.one; above 1:
  // store_.many holds cap_ addresses, n_ of them in use.
  union Store {
    Store() : many(nullptr) {}
    Addr one;
    Addr* many;
  };
  void freeHeap();
  // Forgets the storage without freeing it: nil.
  void release() {
    store_.many = nullptr;
    n_ = 0;
    cap_ = 0;
  }

  Store store_;
  uint32_t n_ = 0;
  uint32_t cap_ = 0;
};

class HostMap {
 public:
  using FQDN = dnsname::FQDN;
  using key_type = FQDN;
  using mapped_type = HostAddrs;
  using value_type = std::pair<FQDN, HostAddrs>;
  using const_iterator = std::vector<value_type>::const_iterator;

  HostMap() = default;
  // A present, empty map.
  static HostMap Empty();
  // A present map of entries given in any order; of entries with the same
  // name, the last one's addresses are kept.
  static HostMap FromEntries(std::vector<value_type> entries);

  bool IsNil() const { return !present_; }
  void SetNil() {
    entries_ = {};
    present_ = false;
  }
  void SetPresent() { present_ = true; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // Entry i in name order (i < size()).
  const value_type& entry(size_t i) const { return entries_[i]; }

  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  // The addresses of a name that is there (std::out_of_range otherwise).
  const HostAddrs& at(std::string_view name) const;
  // The name's addresses, a nil list inserted for a missing name; the map
  // becomes present.
  HostAddrs& operator[](const FQDN& name);
  // Each address appended to its name's list in the order given, as
  // operator[](name).push_back(addr) one by one would, in one pass over
  // the map.
  void Append(std::vector<std::pair<FQDN, platform::net::Addr>> adds);

  void MarshalJSON(platform::json::Writer& w) const;
  // As the generic map reads: null makes it nil; an object is merged in
  // (a name's list replaced, keys read as FQDNs).
  platform::Error UnmarshalJSON(const platform::json::Node& n);

  friend bool operator==(const HostMap& a, const HostMap& b) {
    return a.present_ == b.present_ && a.entries_ == b.entries_;
  }

 private:
  std::vector<value_type> entries_;
  bool present_ = false;
};

}  // namespace vd::dns::resolver
