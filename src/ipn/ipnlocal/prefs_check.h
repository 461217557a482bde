// The preference checks that need no backend state.
#pragma once

#include <string_view>

#include "ipn/prefs.h"
#include "platform/error/error.h"

namespace vd::ipnlocal {

// A host name that preferences may never carry ("bad hostname [test]").
inline constexpr std::string_view kTestHostname = "invalid-hostname-for-test.veldrosin.example.";

// One error per advertised route with bits set beyond its length, in route
// order, joined.
platform::Error checkAdvertiseRoutes(const ipn::Prefs& p);

}  // namespace vd::ipnlocal
