/*
 * Parses, checks and cleans DNS names. ToFQDN accepts loose text and brings it into the form with
 * a trailing dot, while CheckFQDN accepts only text already in that form; both leave the length,
 * byte and label rules to CheckName. The parent, containment and suffix functions work on views by
 * dot position and compare bytes without folding case. The sanitizers return no errors: they drop
 * or replace what doesn't fit.
 */
#include "util/dnsname/dnsname.h"

#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"
#include "util/vizerror/vizerror.h"

namespace vd::dnsname {
namespace {

// ASCII only and independent of the locale, so the bytes of a UTF-8 letter such as é are not
// letters here.
bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
bool IsDNSChar(char c) { return IsAlnum(c) || c == '-'; }
bool IsSeparator(char c) { return c == ' ' || c == '.' || c == '@' || c == '_'; }

// A byte as the rune it stands for, so that %q writes a character literal.
char32_t AsRune(char c) { return static_cast<char32_t>(static_cast<unsigned char>(c)); }

std::string_view TrimOneSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

}  // namespace

// The view points into s_ and must not outlive this object. The last byte is dropped unseen, which
// relies on a name that isn't empty ending in a dot.
std::string_view FQDN::WithoutTrailingDot() const {
  std::string_view v = s_;
  if (!v.empty()) v.remove_suffix(1);
  return v;
}

FQDN FQDN::Parent() const { return FQDN(std::string(ParentOf(s_))); }

int FQDN::NumLabels() const {
  // The root has a dot but no label. Elsewhere each label ends in one dot, so "a.b." counts 2.
  if (s_ == ".") return 0;
  int n = 0;
  for (char c : s_) n += c == '.';
  return n;
}

bool FQDN::Contains(const FQDN& other) const { return NameContains(s_, other.s_); }

// "a.b." gives "b.", while "b." and "." give an empty view because nothing follows their first
// dot.
std::string_view ParentOf(std::string_view fqdn) {
  const size_t dot = fqdn.find('.');
  if (dot == std::string_view::npos || dot + 1 >= fqdn.size()) return {};
  return fqdn.substr(dot + 1);
}

bool NameContains(std::string_view zone, std::string_view name) {
  if (zone == ".") return true;
  if (name == zone) return true;
  // The byte before the suffix must be a dot: "b." contains "a.b." but not "ab.". The size test
  // has to come first, or the index could wrap below zero.
  return name.size() > zone.size() && name.ends_with(zone) && name[name.size() - zone.size() - 1] == '.';
}

platform::Result<FQDN> FQDN::Parse(std::string_view s) { return ToFQDN(std::string(s)); }

namespace {

// ToFQDN's checks of name, the text without its leading and trailing dot;
// whole is the text as the errors quote it.
platform::Error CheckName(std::string_view name, std::string_view whole) {
  // The 1 stands for the trailing dot, which name no longer has.
  if (name.size() + 1 > kMaxNameLength) {
    std::string_view bare = name;
    return vizerror::Errorf("%q is too long to be a DNS name", bare);
  }
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the <= 0x20 test. The
    // cast lets them through.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return vizerror::Errorf("%q contains invalid character %q", whole, AsRune(c));
  }
  // Every label, the last included, is 1 to 63 bytes; an empty name (the
  // input was two dots) has no labels.
  if (!name.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t dot = name.find('.', start);
      const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
      if (label.empty() || label.size() > kMaxLabelLength) {
        return vizerror::Errorf("%q is not a valid DNS label", label);
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  return {};
}

}  // namespace

platform::Result<FQDN> ToFQDN(std::string s) {
  if (s.empty() || s == ".") return FQDN(".");
  // Drops a single leading dot, so ".a.b" becomes "a.b.". Two dots become the root.
  if (s.front() == '.') s.erase(0, 1);
  const bool has_dot = !s.empty() && s.back() == '.';
  // This view points into s, so the check must be finished before push_back, which may move the
  // buffer.
  std::string_view name(s);
  if (has_dot) name.remove_suffix(1);
  if (platform::Error err = CheckName(name, s)) return err;
  if (!has_dot) s.push_back('.');
  return FQDN(std::move(s));
}

platform::Error CheckFQDN(std::string_view s) {
  if (s == ".") return {};
  if (s.empty() || s.front() == '.' || s.back() != '.') return vizerror::Errorf("%q is not fully qualified", s);
  return CheckName(s.substr(0, s.size() - 1), s);
}

platform::Error ValidLabelLike(std::string_view s, size_t max) {
  if (s.empty()) return vizerror::New("empty DNS label");
  if (s.size() > max) return vizerror::Errorf("%q is too long, max length is %d bytes", s, max);
  if (!IsAlnum(s.front())) {
    return vizerror::Errorf("%q is not a valid DNS label: must start with a letter or number", s);
  }
  if (!IsAlnum(s.back())) return vizerror::Errorf("%q is not a valid DNS label: must end with a letter or number", s);
  // The two ends were checked above, so a hyphen can pass only between them.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (!IsDNSChar(s[i])) {
      return vizerror::Errorf("%q is not a valid DNS label: contains invalid character %q", s, AsRune(s[i]));
    }
  }
  return platform::Error();
}

std::string SanitizeLabel(std::string_view s) {
  // Cut before trimming, so that a hyphen or dot left at the end by the cut is trimmed too.
  // Nothing later adds bytes, so the limit holds.
  if (s.size() > kMaxLabelLength) s = s.substr(0, kMaxLabelLength);
  while (!s.empty() && !IsAlnum(s.front())) s.remove_prefix(1);
  while (!s.empty() && !IsAlnum(s.back())) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Separators become hyphens and other unfit bytes vanish: "Bob's Mac_1" gives "bobs-mac-1".
    if (IsSeparator(c) && i != 0 && i + 1 != s.size()) {
      out.push_back('-');
    } else if (IsDNSChar(c)) {
      out.push_back(platform::strings::LowerByte(c));
    }
  }
  return out;
}

std::string_view TrimCommonSuffixes(std::string_view s) {
  // The order shows when suffixes are stacked: "pc.lan.local" loses both, "pc.local.lan" only
  // ".lan".
  s = TrimOneSuffix(s, ".local");
  s = TrimOneSuffix(s, ".localdomain");
  s = TrimOneSuffix(s, ".lan");
  return s;
}

std::string SanitizeHostname(std::string_view s) { return SanitizeLabel(TrimCommonSuffixes(s)); }

// Outer dots on the suffix don't matter, so "b", ".b" and "b." act alike. The name must be longer
// than the suffix: "b" is not its own suffix.
bool HasSuffix(std::string_view name, std::string_view suffix) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (suffix.ends_with('.')) suffix.remove_suffix(1);
  if (suffix.starts_with('.')) suffix.remove_prefix(1);
  return !suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix) &&
         name[name.size() - suffix.size() - 1] == '.';
}

std::string_view TrimSuffix(std::string_view name, std::string_view suffix) {
  if (HasSuffix(name, suffix)) {
    if (name.ends_with('.')) name.remove_suffix(1);
    while (suffix.starts_with('.')) suffix.remove_prefix(1);
    while (suffix.ends_with('.')) suffix.remove_suffix(1);
    name.remove_suffix(suffix.size());
  }
  // Removes the joining dot left by the cut ("a.b." without "b" is first "a.", then "a"). A name
  // that did not match loses its trailing dot here as well.
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

std::string_view FirstLabel(std::string_view s) {
  const size_t dot = s.find('.');
  return dot == std::string_view::npos ? s : s.substr(0, dot);
}

}  // namespace vd::dnsname
