// Version comparison of texts such as "1.2.10", "10.0.19045" or "1.2-beta".
#pragma once

#include <string_view>

namespace vd::cmpver {

// Compares two version texts: -1 when a sorts below b, 0 when they are equal,
// 1 when a sorts above b. The texts are taken as alternating runs of non-digits
// and digits. Non-digit runs compare byte for byte; digit runs compare as
// unbounded numbers (leading zeros ignored), and an empty digit run sorts below
// any non-empty one. So "1.10" > "1.9", "01" == "1", "1.0" < "1.0.0",
// "1.2-beta" > "1.2" and "" < "0".
int Compare(std::string_view a, std::string_view b);

}  // namespace vd::cmpver
