#include "ipn/ipnlocal/via.h"

#include <algorithm>
#include <array>

#include "envknob/envknob.h"
#include "ipn/ipnlocal/local.h"
#include "net/routelimits/routelimits.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/fmt/fmt.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::ipnlocal {

namespace {

constexpr std::string_view kAllowLocalKnob = "VD_4VIA6_ALLOW_LOCAL";

// The knob's refused targets, made at the first question and read-only
// afterwards.
const viaRefusedTargets& refusedTargets() {
  static const viaRefusedTargets refused = [] {
    auto [s, err] = generateViaTargetAdditions(envknob::String(kAllowLocalKnob));
    if (err) platform::log::Printf("%v", err);
    if (s) clientmetric::NewGauge("4via6_allow_local")->Set(1);
    return viaRefusedTargets(s);
  }();
  return refused;
}

uint32_t v4Bits(const platform::net::Addr& ip) {
  const std::array<uint8_t, 4> b = ip.As4();
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

std::pair<std::optional<prefixtable::IPSet>, platform::Error> generateViaTargetAdditions(std::string_view text) {
  text = platform::strings::TrimSpace(text);
  if (text.empty()) return {};
  std::vector<platform::Error> errs;
  prefixtable::IPSetBuilder b;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view item =
        platform::strings::TrimSpace(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!item.empty()) {
      if (auto r = prefixtable::ParseIPRange(item); item.find('-') != std::string_view::npos && r.ok()) {
        if (r->From().Is4() && r->To().Is4()) {
          b.AddRange(*r);
        } else {
          errs.push_back(platform::Errorf("rejecting %v range %v: not IPv4", kAllowLocalKnob, item));
        }
      } else if (auto p = platform::net::ParsePrefix(item); p.ok()) {
        if (p->Address().Is4()) {
          b.AddPrefix(*p);
        } else {
          errs.push_back(platform::Errorf("rejecting %v prefix %v: not IPv4", kAllowLocalKnob, item));
        }
      } else if (auto a = platform::net::ParseAddr(item); a.ok()) {
        if (a->Is4()) {
          b.Add(*a);
        } else {
          errs.push_back(platform::Errorf("rejecting %v address %v: not IPv4", kAllowLocalKnob, item));
        }
      } else {
        errs.push_back(platform::Errorf("rejecting %v value %q: not a range, prefix, or address", kAllowLocalKnob, item));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  auto set = b.Build();
  if (!set.ok()) errs.push_back(set.error());
  return {set.ok() ? *std::move(set) : prefixtable::IPSet(), platform::Join(std::move(errs))};
}

bool viaTargetAllowedWith(const std::optional<prefixtable::IPSet>& allowed, const platform::net::Addr& ip) {
  if (!ip.Is4()) return false;
  if (allowed && allowed->Contains(ip)) return true;
  return !routelimits::IsDisallowed(ip);
}

viaRefusedTargets::viaRefusedTargets(const std::optional<prefixtable::IPSet>& allowed) {
  prefixtable::IPSetBuilder b;
  b.AddSet(routelimits::DisallowedSet());
  if (allowed) b.RemoveSet(*allowed);
  b.Intersect(ipv4All());
  auto set = b.Build();
  if (!set.ok()) platform::Fatal("4via6: " + set.error().Message());
  for (const prefixtable::IPRange& r : set->Ranges()) ranges_.emplace_back(v4Bits(r.From()), v4Bits(r.To()));
}

const prefixtable::IPSet& viaRefusedTargets::ipv4All() {
  static const prefixtable::IPSet all = [] {
    prefixtable::IPSetBuilder b;
    b.AddPrefix(platform::net::MustParsePrefix("0.0.0.0/0"));
    return *b.Build();
  }();
  return all;
}

bool viaRefusedTargets::Contains(const platform::net::Addr& ip) const {
  if (!ip.Is4()) return true;
  const uint32_t a = v4Bits(ip);
  // The first range that ends at or after a.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), a,
                             [](const std::pair<uint32_t, uint32_t>& r, uint32_t v) { return r.second < v; });
  return it != ranges_.end() && it->first <= a;
}

bool viaTargetAllowed(const platform::net::Addr& ip) {
  if (!ip.Is4()) return false;
  return !refusedTargets().Contains(ip);
}

bool LocalBackend::ShouldForwardToVia(const platform::net::Addr& ip) const {
  return viaTargetAllowed(vdaddr::UnmapVia(ip));
}

}  // namespace vd::ipnlocal
