// 4via6: which IPv4 targets a via address of this node may be forwarded
// to. A target that must never be reached through a peer is refused unless
// the knob VD_4VIA6_ALLOW_LOCAL names it (IPv4 addresses, prefixes and
// ranges, comma-separated); the knob's set is made once per process, at the
// first question.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "net/prefixtable/ipset.h"
#include "platform/error/error.h"
#include "platform/net/addr.h"

namespace vd::ipnlocal {

// The IPv4 items of the knob's text as a set, and every rejected item as
// one joined error; no set for an empty text. The set is given also when
// there were errors.
std::pair<std::optional<prefixtable::IPSet>, platform::Error> generateViaTargetAdditions(std::string_view text);

// Whether ip (the IPv4 address a via address embeds) may be reached: never
// a non-IPv4 address; an address of allowed; otherwise one that
// IsDisallowed does not refuse.
bool viaTargetAllowedWith(const std::optional<prefixtable::IPSet>& allowed, const platform::net::Addr& ip);
// The same with the knob's set, answered from viaRefusedTargets.
bool viaTargetAllowed(const platform::net::Addr& ip);

// The IPv4 targets refused with an allowed set, as sorted ranges of 32-bit
// addresses: a target is looked up without building an address set's
// 128-bit keys, in one binary search (a flow's question must stay cheap).
class viaRefusedTargets {
 public:
  explicit viaRefusedTargets(const std::optional<prefixtable::IPSet>& allowed);
  // Every non-IPv4 address is refused.
  bool Contains(const platform::net::Addr& ip) const;

 private:
  static const prefixtable::IPSet& ipv4All();
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;
};

}  // namespace vd::ipnlocal
