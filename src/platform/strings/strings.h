// ASCII text helpers: letter case and white space as protocols and file
// formats define them, independent of any locale. Bytes outside ASCII are
// left as they are.
#pragma once

#include <string>
#include <string_view>

namespace vd::platform::strings {

// c with an ASCII capital letter lowered.
constexpr char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Space, tab, newline, vertical tab, form feed or carriage return.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// s with every ASCII capital letter lowered.
std::string Lower(std::string_view s);

// Whether a and b are equal when ASCII letters are compared without case.
bool EqualFold(std::string_view a, std::string_view b);

// Whether s starts with prefix, ASCII letters compared without case.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// s without leading and trailing ASCII white space (IsSpace).
std::string_view TrimSpace(std::string_view s);

}  // namespace vd::platform::strings
