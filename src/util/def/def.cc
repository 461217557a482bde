/*
 * Turns short parameter texts into values and returns the caller's default for what it can't read.
 * Bool matches whole spellings exactly; Duration leaves the syntax to platform::ParseDuration.
 */
#include "util/def/def.h"

namespace vd::def {

bool Bool(std::string_view s, bool def) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return def;
}

platform::Duration Duration(std::string_view s, platform::Duration def) {
  if (s.empty()) return def;
  platform::Result<platform::Duration> d = platform::ParseDuration(s);
  return d.ok() ? *d : def;
}

}  // namespace vd::def
