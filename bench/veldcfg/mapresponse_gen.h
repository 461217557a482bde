// A synthetic map response of n peers shaped like a large veldnet's: full
// node records with host information, endpoints, capabilities and latency
// tables, a relay map, filter rules and user profiles.
#pragma once

#include <string>

namespace vd::bench {

std::string MapResponseJSON(int peers);

}  // namespace vd::bench
