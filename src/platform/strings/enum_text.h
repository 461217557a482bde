// The text form of a small enumeration: a table of names indexed by value,
// and a fallback form for any value outside it, such as
// "signature-unknown(7)" (the fallback prefix, the decimal value, ")").
//
//   constexpr std::string_view kNames[] = {"machine-unknown", "machine-authorized"};
//   constexpr strings::EnumText kText(kNames, "machine-unknown(");
//   kText.Format(1);                    // "machine-authorized"
//   kText.Format(9);                    // "machine-unknown(9)"
//   kText.Parse("machine-unknown(9)");  // 9
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vd::platform::strings {

class EnumText {
 public:
  constexpr EnumText(std::span<const std::string_view> names, std::string_view fallback_prefix)
      : names_(names), prefix_(fallback_prefix) {}

  // The value's name, or the fallback form for a value outside the table.
  std::string Format(int v) const;
  // The value whose name s is exactly; nothing for any other text.
  std::optional<int> ParseName(std::string_view s) const;
  // A name, or the fallback form with a decimal number that fits an int;
  // nothing for any other text.
  std::optional<int> Parse(std::string_view s) const;

 private:
  std::span<const std::string_view> names_;
  std::string_view prefix_;
};

}  // namespace vd::platform::strings
