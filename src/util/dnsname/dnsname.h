// DNS name helpers: normalising to a fully qualified form, label checks,
// suffix tests at label boundaries and turning arbitrary host names into one
// valid label. Everything works on bytes: comparisons are case-sensitive and
// nothing here decodes internationalised names. Validation errors are
// user-visible errors (vizerror), so their text may be shown as it stands.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"

namespace vd::dnsname {

// The longest label, and the longest name counting its trailing dot.
inline constexpr size_t kMaxLabelLength = 63;
inline constexpr size_t kMaxNameLength = 254;

// A fully qualified DNS name, always ending with a dot; "." is the root.
// Made by ToFQDN, or from text the caller knows to be fully qualified.
class FQDN {
 public:
  FQDN() = default;
  // Takes text already known to be fully qualified, unchecked.
  explicit FQDN(std::string fully_qualified) : s_(std::move(fully_qualified)) {}

  const std::string& str() const& { return s_; }
  std::string str() && { return std::move(s_); }
  operator std::string_view() const { return s_; }  // NOLINT: a text type
  std::string String() const { return s_; }

  // The name without its last byte ("." gives the empty text).
  std::string_view WithoutTrailingDot() const;
  // The text after the first dot when that is not empty, else the empty
  // text: "a.b.c." gives "b.c."; "a." and "." give "".
  FQDN Parent() const;
  // 0 for "."; otherwise the number of dots.
  int NumLabels() const;
  // Whether other is this name or lies below it ("b.c." contains "a.b.c.",
  // not "ab.c."). The root contains every name.
  bool Contains(const FQDN& other) const;

  friend bool operator==(const FQDN&, const FQDN&) = default;
  // Byte order of the text, so names can key ordered maps.
  friend auto operator<=>(const FQDN&, const FQDN&) = default;

  // The text form as JSON reads it: ToFQDN of the text.
  static platform::Result<FQDN> Parse(std::string_view s);

 private:
  std::string s_;
};

// Validates s and returns it fully qualified. The empty text and "." give
// ".". One leading dot is dropped. The name (without its trailing dot) must
// be at most 253 bytes, hold no byte at or below space nor DEL, and every
// label must be 1 to 63 bytes; labels are otherwise free (upper case kept).
// A name that already ends with a dot keeps its storage: pass it with
// std::move to avoid any copy.
platform::Result<FQDN> ToFQDN(std::string s);

// Whether s is a name that ToFQDN gives back unchanged: "." or text ending
// with a dot, not beginning with one, that passes ToFQDN's checks. Nothing
// is copied (a check on a hot path); an error is user-visible, ToFQDN's own
// for s or "%q is not fully qualified".
platform::Error CheckFQDN(std::string_view s);

// FQDN::Parent and FQDN::Contains on fully qualified text, without a copy:
// the parent is a view into fqdn.
std::string_view ParentOf(std::string_view fqdn);
bool NameContains(std::string_view zone, std::string_view name);

// Validates one label against a maximum length: not empty, at most max
// bytes, starting and ending with a letter or digit, letters, digits and
// dashes inside.
platform::Error ValidLabelLike(std::string_view s, size_t max);
inline platform::Error ValidLabel(std::string_view s) { return ValidLabelLike(s, kMaxLabelLength); }

// A label made from arbitrary text: cut to 63 bytes, leading and trailing
// bytes that are not letters or digits dropped, spaces, dots, at signs and
// underscores inside turned into dashes, letters lowered, other bytes
// dropped. Valid unless empty.
std::string SanitizeLabel(std::string_view s);

// Removes ".local", then ".localdomain", then ".lan" from the end, each at
// most once and in that order (byte-exact). A view into s.
std::string_view TrimCommonSuffixes(std::string_view s);

// SanitizeLabel(TrimCommonSuffixes(s)): "My Laptop.local" gives "my-laptop".
std::string SanitizeHostname(std::string_view s);

// Whether name ends with suffix at a label boundary. One trailing dot of
// each and one leading dot of suffix are ignored; an empty suffix, or one
// equal to the whole name, is not a suffix.
bool HasSuffix(std::string_view name, std::string_view suffix);

// name without suffix (when HasSuffix holds) and without its trailing dot:
// ("a.b.c.", "b.c") gives "a", ("a.b.c.", "x.y") gives "a.b.c". A view into
// name.
std::string_view TrimSuffix(std::string_view name, std::string_view suffix);

// The text before the first dot, or all of s when it has none. A view into s.
std::string_view FirstLabel(std::string_view s);

}  // namespace vd::dnsname

template <>
struct std::hash<vd::dnsname::FQDN> {
  size_t operator()(const vd::dnsname::FQDN& f) const noexcept { return std::hash<std::string>()(f.str()); }
};
