/*
 * Byte-wise case folding and trimming, built on LowerByte and IsSpace.
 */
#include "platform/strings/strings.h"

namespace vd::platform::strings {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // With equal sizes, a matching prefix is the whole string.
  return a.size() == b.size() && HasPrefixFold(a, b);
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  // Keeps s[i] below within bounds.
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerByte(s[i]) != LowerByte(prefix[i])) return false;
  }
  return true;
}

// The result points into the caller's bytes, so it must not outlive them.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vd::platform::strings
