/*
 * Converts NetfilterMode to and from its text forms, which match exactly in both directions.
 */
#include "types/preftype/preftype.h"

#include "platform/fmt/fmt.h"

namespace vd::preftype {

std::string String(NetfilterMode m) {
  switch (m) {
    case NetfilterMode::NetfilterOff: return "off";
    case NetfilterMode::NetfilterNoDivert: return "nodivert";
    case NetfilterMode::NetfilterOn: return "on";
  }
  // Reached by a number outside the enumerators, such as 3; ParseNetfilterMode does not accept
  // this text back.
  return "???";
}

platform::Result<NetfilterMode> ParseNetfilterMode(std::string_view s) {
  if (s == "off") return NetfilterMode::NetfilterOff;
  if (s == "nodivert") return NetfilterMode::NetfilterNoDivert;
  if (s == "on") return NetfilterMode::NetfilterOn;
  return platform::Errorf("unknown netfilter mode %q", s);
}

}  // namespace vd::preftype
