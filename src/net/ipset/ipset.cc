/*
 * Picks the matching strategy once, when the function is built, and returns a closure that owns
 * all the data it needs, so the caller's span may go away afterwards.
 */
#include "net/ipset/ipset.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/prefixtable/table.h"

namespace vd::ipset {

ContainsIPFunc NewContainsIPFunc(std::span<const Prefix> prefixes) {
  std::vector<Prefix> valid;
  valid.reserve(prefixes.size());
  for (const Prefix& p : prefixes) {
    // Invalid prefixes are dropped first, so they count neither towards the size limits below nor
    // against the all-single test.
    if (p.IsValid()) valid.push_back(p);
  }
  if (valid.empty()) return [](const Addr&) { return false; };
  const bool all_single = std::all_of(valid.begin(), valid.end(), [](const Prefix& p) { return p.IsSingleIP(); });
  if (all_single) {
    if (valid.size() == 1) {
      return [a = valid[0].Address()](const Addr& ip) { return ip == a; };
    }
    if (valid.size() == 2) {
      return [a = valid[0].Address(), b = valid[1].Address()](const Addr& ip) { return ip == a || ip == b; };
    }
    // Duplicates collapse here, but the branches above count them: the same /32 given twice takes
    // the two-address test.
    std::unordered_set<Addr> set;
    set.reserve(valid.size());
    for (const Prefix& p : valid) set.insert(p.Address());
    return [set = std::move(set)](const Addr& ip) { return set.contains(ip); };
  }
  if (valid.size() == 1) {
    return [p = valid[0]](const Addr& ip) { return p.Contains(ip); };
  }
  if (valid.size() <= 6) {
    return [list = std::move(valid)](const Addr& ip) {
      for (const Prefix& p : list) {
        if (p.Contains(ip)) return true;
      }
      return false;
    };
  }
  prefixtable::PrefixSet::Builder b;
  for (const Prefix& p : valid) b.Add(p);
  // Build runs once, while the closure is made; calls only look up.
  return [set = b.Build()](const Addr& ip) { return set.Contains(ip); };
}

}  // namespace vd::ipset
