// Fast membership tests over a fixed list of prefixes.
#pragma once

#include <functional>
#include <span>

#include "platform/net/addr.h"
#include "platform/net/prefix.h"

namespace vd::ipset {

using platform::net::Addr;
using platform::net::Prefix;

// Whether an address is in a fixed set. Safe to call from many threads at
// once; a call allocates nothing.
using ContainsIPFunc = std::function<bool(const Addr&)>;

// The cheapest test for the list: always false when empty; address equality
// for one or two single addresses (/32, /128); a hash set for more single
// addresses; Contains for one prefix; a scan of a private copy for 2 to 6
// prefixes; a longest-prefix-match table beyond. Addresses compare by value,
// family (and zone) included; a prefix never holds an address of the other
// family, and an invalid prefix holds nothing.
ContainsIPFunc NewContainsIPFunc(std::span<const Prefix> prefixes);

}  // namespace vd::ipset
