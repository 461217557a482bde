#include "net/dns/resolver/hostmap.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/json/json.h"

namespace vd::dns::resolver {

using platform::net::Addr;

HostAddrs::HostAddrs(std::span<const Addr> addrs) {
  cap_ = 1;
  if (addrs.size() > 1) {
    store_.many = new Addr[addrs.size()];
    cap_ = static_cast<uint32_t>(addrs.size());
  }
  std::copy(addrs.begin(), addrs.end(), cap_ > 1 ? store_.many : &store_.one);
  n_ = static_cast<uint32_t>(addrs.size());
}

HostAddrs& HostAddrs::operator=(const HostAddrs& o) {
  if (this == &o) return *this;
  if (o.IsNil()) {
    SetNil();
  } else if (o.n_ > (cap_ == 0 ? 1 : cap_)) {
    *this = HostAddrs(o.span());
  } else {
    if (cap_ == 0) {
      cap_ = 1;
      store_.one = Addr();
    }
    std::copy(o.begin(), o.end(), cap_ > 1 ? store_.many : &store_.one);
    n_ = o.n_;
  }
  return *this;
}

HostAddrs& HostAddrs::operator=(HostAddrs&& o) noexcept {
  if (this == &o) return *this;
  freeHeap();
  store_ = o.store_;
  n_ = o.n_;
  cap_ = o.cap_;
  o.release();
  return *this;
}

HostAddrs HostAddrs::Empty() {
  HostAddrs a;
  a.cap_ = 1;
  a.store_.one = Addr();
  return a;
}

void HostAddrs::freeHeap() {
  if (cap_ > 1) delete[] store_.many;
}

void HostAddrs::push_back(const Addr& a) {
  if (cap_ == 0) {
    cap_ = 1;
    store_.one = a;
    n_ = 1;
    return;
  }
  if (n_ < cap_) {
    (cap_ > 1 ? store_.many : &store_.one)[n_++] = a;
    return;
  }
  // Grows from inline to two, then doubles.
  const uint32_t cap = cap_ * 2;
  Addr* many = new Addr[cap];
  std::copy(begin(), end(), many);
  many[n_] = a;
  freeHeap();
  store_.many = many;
  cap_ = cap;
  ++n_;
}

bool operator==(const HostAddrs& a, const HostAddrs& b) {
  if (a.IsNil() || b.IsNil()) return a.IsNil() && b.IsNil();
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

namespace {

bool nameLess(const HostMap::value_type& e, std::string_view name) { return e.first.str() < name; }

// The first eight bytes from `from` of a name, in order as a number (zero
// bytes past its end; names hold no zero byte).
uint64_t headOf(const std::string& n, size_t from) {
  uint64_t h = 0;
  for (size_t i = from; i < from + 8; ++i) h = h << 8 | (i < n.size() ? static_cast<unsigned char>(n[i]) : 0u);
  return h;
}

}  // namespace

HostMap HostMap::Empty() {
  HostMap m;
  m.present_ = true;
  return m;
}

HostMap HostMap::FromEntries(std::vector<value_type> entries) {
  // Sorted by reference (name, then place), the entries themselves moved
  // once; a name's first sixteen bytes, as two numbers, decide most
  // comparisons without reading the name.
  struct ref {
    uint64_t head[2];
    uint32_t pos;
  };
  std::vector<ref> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& n = entries[i].first.str();
    order.push_back({{headOf(n, 0), headOf(n, 8)}, static_cast<uint32_t>(i)});
  }
  const auto name_of = [&](const ref& r) -> const std::string& { return entries[r.pos].first.str(); };
  std::sort(order.begin(), order.end(), [&](const ref& a, const ref& b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    if (int c = name_of(a).compare(name_of(b)); c != 0) return c < 0;
    return a.pos < b.pos;
  });
  size_t kept = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 == order.size() || name_of(order[i + 1]) != name_of(order[i])) ++kept;
  }
  HostMap m = Empty();
  m.entries_.reserve(kept);
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && name_of(order[i + 1]) == name_of(order[i])) continue;
    m.entries_.push_back(std::move(entries[order[i].pos]));
  }
  return m;
}

HostMap::const_iterator HostMap::find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name, nameLess);
  return it != entries_.end() && it->first.str() == name ? it : entries_.end();
}

const HostAddrs& HostMap::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("HostMap::at");
  return it->second;
}

HostAddrs& HostMap::operator[](const FQDN& name) {
  present_ = true;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name.str(), nameLess);
  if (it == entries_.end() || it->first != name) it = entries_.insert(it, value_type(name, HostAddrs()));
  return it->second;
}

void HostMap::Append(std::vector<std::pair<FQDN, Addr>> adds) {
  if (adds.empty()) return;
  present_ = true;
  std::stable_sort(adds.begin(), adds.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A merge of two sorted runs into a new array: the map's entries, and
  // the added names' addresses gathered behind them.
  std::vector<value_type> out;
  out.reserve(entries_.size() + adds.size());
  auto old = entries_.begin();
  for (size_t i = 0; i < adds.size();) {
    const FQDN& name = adds[i].first;
    for (; old != entries_.end() && old->first < name; ++old) out.push_back(std::move(*old));
    if (old != entries_.end() && old->first == name) {
      out.push_back(std::move(*old++));
    } else {
      out.emplace_back(name, HostAddrs());
    }
    HostAddrs& addrs = out.back().second;
    for (; i < adds.size() && adds[i].first == name; ++i) addrs.push_back(adds[i].second);
  }
  for (; old != entries_.end(); ++old) out.push_back(std::move(*old));
  entries_ = std::move(out);
}

void HostMap::MarshalJSON(platform::json::Writer& w) const {
  if (!present_) return w.Null();
  w.BeginObject();
  for (const auto& [name, addrs] : entries_) {
    w.Key(name.str());
    if (addrs.IsNil()) {
      w.Null();
      continue;
    }
    w.BeginArray();
    for (const Addr& a : addrs) platform::json::Encode(w, a);
    w.EndArray();
  }
  w.EndObject();
}

platform::Error HostMap::UnmarshalJSON(const platform::json::Node& n) {
  // Through the generic map, which holds the reading rules (merging,
  // null, the keys' text form, a type mismatch reported after the rest).
  using Generic = platform::json::Map<FQDN, platform::json::List<Addr>>;
  Generic g;
  if (present_) {
    auto& m = g.mutable_map();
    for (auto& [name, addrs] : entries_) {
      m.emplace_hint(m.end(), std::move(name),
                     addrs.IsNil() ? platform::json::List<Addr>() : platform::json::List<Addr>(addrs.vec()));
    }
  }
  platform::Error err = platform::json::Unmarshal(n, g);
  entries_.clear();
  present_ = !g.IsNil();
  entries_.reserve(g.size());
  for (auto& [name, addrs] : g.mutable_map()) {
    entries_.emplace_back(name, addrs.IsNil() ? HostAddrs() : HostAddrs(std::span<const Addr>(addrs.vec())));
  }
  return err;
}

}  // namespace vd::dns::resolver
