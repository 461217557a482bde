// IP address ranges and sets.
//
// IPRange is an inclusive range of addresses of one family. IPSet is an
// immutable set of addresses of both families, kept as sorted, disjoint,
// non-adjacent ranges; IPSetBuilder makes one from addresses, ranges and
// prefixes, with removals and intersections in any order. Zones are dropped
// from everything added or removed. All of them are values, safe to share
// between threads once built.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/prefix.h"

namespace vd::prefixtable {

using platform::net::Addr;
using platform::net::Prefix;

class IPRange {
 public:
  IPRange() = default;
  IPRange(Addr from, Addr to) : from_(from), to_(to) {}

  const Addr& From() const { return from_; }
  const Addr& To() const { return to_; }
  // Both ends valid, of one family, without zones, From <= To.
  bool IsValid() const;
  bool Contains(const Addr& a) const;
  bool Overlaps(const IPRange& o) const;
  // The fewest prefixes that together cover exactly the range, lowest
  // first; none for an invalid range.
  std::vector<Prefix> Prefixes() const;
  void AppendPrefixes(std::vector<Prefix>& out) const;
  // The one prefix that is exactly this range, if there is one.
  bool IsPrefix(Prefix* out = nullptr) const;

  // "from-to"; "zero IPRange" for the zero value.
  std::string String() const;
  friend bool operator==(const IPRange&, const IPRange&) = default;

 private:
  Addr from_, to_;
};

// The range of a valid prefix (its masked form); the zero range otherwise.
IPRange RangeOfPrefix(const Prefix& p);
// Parses "from-to" (both addresses by the address parser); an address error
// comes back unchanged, two addresses that do not make a valid range give
// "invalid IP range %q".
platform::Result<IPRange> ParseIPRange(std::string_view s);

class IPSet {
 public:
  IPSet() = default;

  bool Contains(const Addr& a) const;
  bool ContainsRange(const IPRange& r) const;
  bool ContainsPrefix(const Prefix& p) const;
  // Whether every address of o is in this set.
  bool ContainsSet(const IPSet& o) const;
  bool OverlapsRange(const IPRange& r) const;
  bool OverlapsPrefix(const Prefix& p) const;
  bool Overlaps(const IPSet& o) const;

  bool Empty() const { return ranges_.empty(); }
  // The ranges in order, IPv4 before IPv6.
  const std::vector<IPRange>& Ranges() const { return ranges_; }
  // The fewest prefixes that cover exactly the set, in order.
  std::vector<Prefix> Prefixes() const;

  friend bool operator==(const IPSet&, const IPSet&) = default;

 private:
  friend class IPSetBuilder;
  std::vector<IPRange> ranges_;
};

class IPSetBuilder {
 public:
  IPSetBuilder() = default;

  // An invalid address, prefix or range is not added or removed; IPSet()
  // then reports it.
  void Add(const Addr& a);
  void AddPrefix(const Prefix& p);
  void AddRange(const IPRange& r);
  void AddSet(const IPSet& s);
  void Remove(const Addr& a);
  void RemovePrefix(const Prefix& p);
  void RemoveRange(const IPRange& r);
  void RemoveSet(const IPSet& s);
  // Keeps only the addresses that are also in s.
  void Intersect(const IPSet& s);

  // Whether the set as it stands holds a.
  bool Contains(const Addr& a);

  // The set; an error naming the first invalid input when there was one.
  platform::Result<prefixtable::IPSet> Build();

 private:
  void Normalize();
  void Fail(std::string_view what, const std::string& value);

  std::vector<IPRange> in_;
  bool normalized_ = true;  // in_ sorted, disjoint and non-adjacent
  size_t normalized_size_ = 0;
  platform::Error err_;
};

// The set of a list of prefixes (invalid ones skipped).
IPSet IPSetOfPrefixes(std::span<const Prefix> prefixes);

}  // namespace vd::prefixtable
