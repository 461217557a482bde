/*
 * Turns an int into its text and back through the name table, falling back to prefix, number and
 * ")" when no name fits.
 */
#include "platform/strings/enum_text.h"

#include <charconv>

namespace vd::platform::strings {

std::string EnumText::Format(int v) const {
  if (v >= 0 && static_cast<size_t>(v) < names_.size()) return std::string(names_[static_cast<size_t>(v)]);
  return std::string(prefix_) + std::to_string(v) + ")";
}

std::optional<int> EnumText::ParseName(std::string_view s) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (s == names_[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::optional<int> EnumText::Parse(std::string_view s) const {
  if (std::optional<int> v = ParseName(s)) return v;
  // At least one character must follow the prefix, or the length computed below would wrap around.
  if (s.size() <= prefix_.size() || !s.starts_with(prefix_) || !s.ends_with(")")) return std::nullopt;
  std::string_view num = s.substr(prefix_.size(), s.size() - prefix_.size() - 1);
  int n = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), n);
  // from_chars stops at the first non-digit, so "3x" is caught by the end pointer.
  if (num.empty() || r.ec != std::errc() || r.ptr != num.data() + num.size()) return std::nullopt;
  return n;
}

}  // namespace vd::platform::strings
