// Process-wide debug HTTP handlers by name, under a lock of their own (not
// tied to any tracker): the DNS resolver registers "dnsfwd" at start and the
// peer API serves it.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/server.h"

namespace vd::health {

void RegisterDebugHandler(std::string_view name, platform::http::Handler h);
// The handler of that name; empty when none.
platform::http::Handler DebugHandler(std::string_view name);

}  // namespace vd::health
