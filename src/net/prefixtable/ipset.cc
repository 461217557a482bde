/*
 * Turns IP ranges into prefixes and back, and keeps sets of addresses as sorted ranges. Prefix and
 * range arithmetic runs on 128-bit integers, so one set of loops serves both families. The builder
 * collects ranges in in_ and sorts and merges them in Normalize, which the other operations call
 * before they read the list. Build copies that list into an IPSet, whose queries are binary
 * searches that rely on the ranges being sorted, disjoint and non-adjacent.
 */
#include "net/prefixtable/ipset.h"

#include <algorithm>

#include "platform/fmt/fmt.h"

namespace vd::prefixtable {

namespace {

using U128 = unsigned __int128;

// The address as a number within its family's bit space.
U128 ValueOf(const Addr& a) {
  if (a.Is4()) return a.Lo() & 0xffffffffu;
  return (static_cast<U128>(a.Hi()) << 64) | a.Lo();
}

// The inverse of ValueOf. The caller passes the family, because a small number alone could be an
// address of either one.
Addr AddrOfValue(U128 v, bool v4) {
  if (v4) {
    const uint32_t x = static_cast<uint32_t>(v);
    return Addr::From4({uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)});
  }
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return Addr::From16(b);
}

Addr NoZone(const Addr& a) { return a.HasZone() ? a.WithZone("") : a; }

}  // namespace

bool IPRange::IsValid() const {
  return from_.IsValid() && to_.IsValid() && from_.Is4() == to_.Is4() && !from_.HasZone() && !to_.HasZone() &&
         from_ <= to_;
}

bool IPRange::Contains(const Addr& a) const {
  return IsValid() && a.IsValid() && !a.HasZone() && a.Is4() == from_.Is4() && from_ <= a && a <= to_;
}

bool IPRange::Overlaps(const IPRange& o) const {
  return IsValid() && o.IsValid() && from_.Is4() == o.from_.Is4() && from_ <= o.to_ && o.from_ <= to_;
}

void IPRange::AppendPrefixes(std::vector<Prefix>& out) const {
  if (!IsValid()) return;
  const bool v4 = from_.Is4();
  const int bitlen = from_.BitLen();
  U128 start = ValueOf(from_);
  const U128 end = ValueOf(to_);
  for (;;) {
    // The largest aligned block at start that stays within end.
    int host_bits = 0;
    while (host_bits < bitlen) {
      // Doubling to 128 host bits would need a shift by the full width of the type, which is
      // undefined, so the whole IPv6 space is tested directly.
      if (host_bits + 1 == 128) {
        if (start == 0 && end == ~static_cast<U128>(0)) ++host_bits;
        break;
      }
      const U128 size = static_cast<U128>(1) << (host_bits + 1);
      // The alignment test must come first: an aligned start plus size - 1 cannot overflow 128
      // bits.
      if ((start & (size - 1)) != 0 || start + size - 1 > end) break;
      ++host_bits;
    }
    out.push_back(*AddrOfValue(start, v4).PrefixOf(bitlen - host_bits));
    const U128 last = host_bits == 128 ? ~static_cast<U128>(0) : start + ((static_cast<U128>(1) << host_bits) - 1);
    // Returning before the increment keeps start from wrapping to zero when end is the highest
    // IPv6 address.
    if (last >= end) return;
    start = last + 1;
  }
}

std::vector<Prefix> IPRange::Prefixes() const {
  std::vector<Prefix> out;
  AppendPrefixes(out);
  return out;
}

// An invalid range yields no prefixes and so gives false. out is written only on success.
bool IPRange::IsPrefix(Prefix* out) const {
  std::vector<Prefix> ps = Prefixes();
  if (ps.size() != 1) return false;
  if (out) *out = ps[0];
  return true;
}

std::string IPRange::String() const {
  if (!from_.IsValid() && !to_.IsValid()) return "zero IPRange";
  return from_.String() + "-" + to_.String();
}

IPRange RangeOfPrefix(const Prefix& p) {
  if (!p.IsValid()) return IPRange();
  const Prefix m = p.Masked();
  const int bitlen = m.Address().BitLen();
  const int host = bitlen - m.Bits();
  const U128 start = ValueOf(m.Address());
  const U128 span = host >= 128 ? ~static_cast<U128>(0) : (static_cast<U128>(1) << host) - 1;
  return IPRange(m.Address(), AddrOfValue(start + span, m.Address().Is4()));
}

platform::Result<IPRange> ParseIPRange(std::string_view s) {
  // Splits at the first dash; any later one goes to the parser as part of the second address.
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos) return platform::Errorf("invalid IP range %q", s);
  platform::Result<Addr> from = platform::net::ParseAddr(s.substr(0, dash));
  if (!from.ok()) return from.error();
  platform::Result<Addr> to = platform::net::ParseAddr(s.substr(dash + 1));
  if (!to.ok()) return to.error();
  IPRange r(*from, *to);
  if (!r.IsValid()) return platform::Errorf("invalid IP range %q", s);
  return r;
}

// IPSet: binary searches over the sorted ranges.

namespace {
// The first range whose end is not below a (the only one that may hold it).
std::vector<IPRange>::const_iterator FirstEndingAtOrAfter(const std::vector<IPRange>& rs, const Addr& a) {
  // The ranges are sorted and disjoint, so their ends ascend too, which this search needs.
  return std::lower_bound(rs.begin(), rs.end(), a, [](const IPRange& r, const Addr& x) { return r.To() < x; });
}
}  // namespace

bool IPSet::Contains(const Addr& a) const {
  if (!a.IsValid() || a.HasZone()) return false;
  auto it = FirstEndingAtOrAfter(ranges_, a);
  return it != ranges_.end() && it->Contains(a);
}

bool IPSet::ContainsRange(const IPRange& r) const {
  if (!r.IsValid()) return false;
  auto it = FirstEndingAtOrAfter(ranges_, r.From());
  // Ranges are non-adjacent, so one range must hold all of r.
  return it != ranges_.end() && it->Contains(r.From()) && it->Contains(r.To());
}

bool IPSet::ContainsPrefix(const Prefix& p) const { return ContainsRange(RangeOfPrefix(p)); }

// An empty o is contained in every set, the empty one included.
bool IPSet::ContainsSet(const IPSet& o) const {
  for (const IPRange& r : o.ranges_) {
    if (!ContainsRange(r)) return false;
  }
  return true;
}

bool IPSet::OverlapsRange(const IPRange& r) const {
  if (!r.IsValid()) return false;
  auto it = FirstEndingAtOrAfter(ranges_, r.From());
  // If this range starts after r ends, so do all the later ones, so one check settles it.
  return it != ranges_.end() && it->Overlaps(r);
}

bool IPSet::OverlapsPrefix(const Prefix& p) const { return OverlapsRange(RangeOfPrefix(p)); }

bool IPSet::Overlaps(const IPSet& o) const {
  for (const IPRange& r : o.ranges_) {
    if (OverlapsRange(r)) return true;
  }
  return false;
}

std::vector<Prefix> IPSet::Prefixes() const {
  std::vector<Prefix> out;
  // A gap separates neighbouring ranges, so no prefix could span two of them, and joining the
  // per-range lists stays minimal.
  for (const IPRange& r : ranges_) r.AppendPrefixes(out);
  return out;
}

// IPSetBuilder: adds append and sort lazily; every other operation works on
// the normalised list.

void IPSetBuilder::Fail(std::string_view what, const std::string& value) {
  // Keeps the first error only. Later calls still take effect, but Build will return this error.
  if (!err_) err_ = platform::Errorf("invalid %s %s", what, value);
}

void IPSetBuilder::Add(const Addr& a) {
  if (!a.IsValid()) return Fail("address", a.String());
  const Addr x = NoZone(a);
  AddRange(IPRange(x, x));
}

void IPSetBuilder::AddPrefix(const Prefix& p) {
  if (!p.IsValid()) return Fail("prefix", p.String());
  AddRange(RangeOfPrefix(p));
}

void IPSetBuilder::AddRange(const IPRange& r) {
  const IPRange x(NoZone(r.From()), NoZone(r.To()));
  if (!x.IsValid()) return Fail("range", r.String());
  in_.push_back(x);
  normalized_ = false;
  // A long run of adds stays bounded: merge once the list has doubled.
  if (in_.size() > 2 * normalized_size_ + 64) Normalize();
}

void IPSetBuilder::AddSet(const prefixtable::IPSet& s) {
  for (const IPRange& r : s.ranges_) AddRange(r);
}

void IPSetBuilder::Remove(const Addr& a) {
  if (!a.IsValid()) return Fail("address", a.String());
  const Addr x = NoZone(a);
  RemoveRange(IPRange(x, x));
}

void IPSetBuilder::RemovePrefix(const Prefix& p) {
  if (!p.IsValid()) return Fail("prefix", p.String());
  RemoveRange(RangeOfPrefix(p));
}

void IPSetBuilder::RemoveRange(const IPRange& r) {
  const IPRange x(NoZone(r.From()), NoZone(r.To()));
  if (!x.IsValid()) return Fail("range", r.String());
  Normalize();
  std::vector<IPRange> out;
  // One contiguous removal can split at most one of the disjoint ranges in two, hence the single
  // extra place.
  out.reserve(in_.size() + 1);
  for (const IPRange& cur : in_) {
    if (!cur.Overlaps(x)) {
      out.push_back(cur);
      continue;
    }
    if (cur.From() < x.From()) out.emplace_back(cur.From(), x.From().Prev());
    if (x.To() < cur.To()) out.emplace_back(x.To().Next(), cur.To());
  }
  // Cutting keeps the order and the gaps, so normalized_ may stay true.
  in_ = std::move(out);
}

void IPSetBuilder::RemoveSet(const prefixtable::IPSet& s) {
  for (const IPRange& r : s.ranges_) RemoveRange(r);
}

// Walks both sorted lists once. With 1-10 against 5-6 and 8-20, it emits 5-6, moves on in b, then
// emits 8-10.
void IPSetBuilder::Intersect(const prefixtable::IPSet& s) {
  Normalize();
  std::vector<IPRange> out;
  size_t i = 0, j = 0;
  const auto& a = in_;
  const auto& b = s.ranges_;
  while (i < a.size() && j < b.size()) {
    if (a[i].Overlaps(b[j])) {
      out.emplace_back(std::max(a[i].From(), b[j].From()), std::min(a[i].To(), b[j].To()));
    }
    // Advance the range that ends first.
    if (a[i].To() < b[j].To()) {
      ++i;
    } else {
      ++j;
    }
  }
  in_ = std::move(out);
}

// Copies the whole list on each call, so many lookups are cheaper on a built set. Invalid inputs
// seen earlier are not reported here.
bool IPSetBuilder::Contains(const Addr& a) {
  Normalize();
  prefixtable::IPSet s;
  s.ranges_ = in_;
  return s.Contains(a);
}

void IPSetBuilder::Normalize() {
  if (normalized_) return;
  std::sort(in_.begin(), in_.end(), [](const IPRange& x, const IPRange& y) { return x.From() < y.From(); });
  std::vector<IPRange> out;
  out.reserve(in_.size());
  for (const IPRange& r : in_) {
    if (!out.empty()) {
      IPRange& last = out.back();
      const Addr after = last.To().Next();
      const bool touches = r.From().Is4() == last.From().Is4() && (r.From() <= last.To() || r.From() == after);
      if (touches) {
        // A range lying inside the previous one must not shorten it.
        if (last.To() < r.To()) last = IPRange(last.From(), r.To());
        continue;
      }
    }
    out.push_back(r);
  }
  in_ = std::move(out);
  normalized_ = true;
  normalized_size_ = in_.size();
}

platform::Result<prefixtable::IPSet> IPSetBuilder::Build() {
  Normalize();
  if (err_) return err_;
  prefixtable::IPSet s;
  // Copies rather than moves, so the builder can take more changes and build again.
  s.ranges_ = in_;
  return s;
}

prefixtable::IPSet IPSetOfPrefixes(std::span<const Prefix> prefixes) {
  IPSetBuilder b;
  for (const Prefix& p : prefixes) {
    if (p.IsValid()) b.AddPrefix(p);
  }
  // Only valid prefixes were added, so no error is recorded and the result holds a set.
  return *b.Build();
}

}  // namespace vd::prefixtable
