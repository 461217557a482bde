// The operating-system service behind version: the running executable's path.
// The build compiles one implementation per platform.
#pragma once

#include <string>

#include "platform/error/error.h"

namespace vd::version {

platform::Result<std::string> ExecutablePath();

}  // namespace vd::version
