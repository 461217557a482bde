// The Linux distribution the program runs on. This program is built for
// Windows, so there is none: Get is the empty text, and callers that test for
// particular distributions never match.
#pragma once

#include <string>

namespace vd::distro {

using Distro = std::string;

inline const Distro& Get() {
  static const Distro d;
  return d;
}

}  // namespace vd::distro
