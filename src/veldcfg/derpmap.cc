/*
 * Reads relay region numbers from text, lists those of a map and tells whether a region can relay,
 * without shared state.
 */
#include "veldcfg/derpmap.h"

#include <charconv>

#include "platform/fmt/fmt.h"

namespace vd::veldcfg {

std::vector<DERPRegionID> DERPMap::RegionIDs() const {
  std::vector<DERPRegionID> ids;
  ids.reserve(Regions.size());
  for (const auto& [id, r] : Regions) ids.push_back(id);  // the map is ordered
  return ids;
}

platform::Result<DERPRegionID> ParseDERPRegionID(std::string_view s) {
  // A signed decimal: an optional '+' or '-' and then digits.
  std::string_view digits = s;
  // from_chars takes a leading '-' but no '+', so the plus is cut by hand. Without the check for a
  // second sign, "+-1" would be read as -1 and reported as an invalid region ID, not as invalid
  // syntax.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) digits = {};  // "+-1" is no number
  }
  int64_t n = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The pointer comparison refuses trailing text: for "1x" from_chars succeeds with 1 but stops
  // before the x.
  if (digits.empty() || r.ptr != digits.data() + digits.size() || r.ec != std::errc()) {
    if (r.ec == std::errc::result_out_of_range) {
      return platform::Errorf("strconv.ParseInt: parsing %q: value out of range", s);
    }
    return platform::Errorf("strconv.ParseInt: parsing %q: invalid syntax", s);
  }
  if (n < 1 || n > kMaxDERPRegionID) return platform::Errorf("invalid region ID: %s", s);
  return n;
}

bool CanServeDERP(DERPRegionView r) {
  if (!r.valid()) return false;
  for (const auto& n : r.Nodes()) {
    // A null entry, which a list read from JSON can hold, is skipped.
    if (n && !n->STUNOnly) return true;
  }
  return false;
}

}  // namespace vd::veldcfg
