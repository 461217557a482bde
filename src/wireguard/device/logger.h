// The device's logger: every line of the WireGuard device goes through one
// of its two functions. A peer prints as its short name ("peer(AbCd…WxYz)").
#pragma once

#include "types/logger/logger.h"

namespace vd::device {

struct Logger {
  logger::Logf Verbosef;
  logger::Logf Errorf;
};

}  // namespace vd::device
