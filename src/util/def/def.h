// Parsing with a default: query parameters of the local API that fall back
// to a default when they are empty or malformed.
#pragma once

#include <string_view>

#include "platform/time/time.h"

namespace vd::def {

// Empty text gives def; 1, t, T, TRUE, true, True give true; 0, f, F, FALSE,
// false, False give false; anything else gives def.
bool Bool(std::string_view s, bool def);

// Empty text gives def; a duration text ("300ms", "2h45m", "1.5h", a lone
// "0") gives its value; anything else (a number without a unit included)
// gives def.
platform::Duration Duration(std::string_view s, platform::Duration def);

}  // namespace vd::def
