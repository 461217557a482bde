// Preference types shared by the preferences and the configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vd::preftype {

// How far the node may manage the host's packet-filter rules. A number in
// JSON.
enum class NetfilterMode : int32_t {
  NetfilterOff = 0,
  NetfilterNoDivert = 1,
  NetfilterOn = 2,
};

// "off", "nodivert", "on"; "???" for other values.
std::string String(NetfilterMode m);
// Exactly "off", "nodivert" or "on".
platform::Result<NetfilterMode> ParseNetfilterMode(std::string_view s);

}  // namespace vd::preftype
