// The vocabulary of system policy: setting keys, scopes, value types,
// preference options, visibilities, platform lists, and the errors policy
// reads report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"

namespace vd::syspolicy::setting {

// The name of a policy setting, for example "AlwaysOn.Enabled".
using Key = std::string;

// The kind of a policy scope, from broad to narrow.
enum class Scope : int8_t { kDevice = 0, kProfile = 1, kUser = 2 };

// "Device", "Profile", "User"; any other value stops the process
// ("unreachable").
std::string_view ScopeString(Scope s);
// Any letter case of "device", "profile", "user"; otherwise the error
// "%q is not a valid scope".
platform::Result<Scope> ParseScope(std::string_view text);
void VdFormat(platform::Formatter& f, Scope s, const platform::FormatSpec& fspec);

// The value type of a setting.
enum class Type : int {
  kInvalid = 0,
  kBoolean = 1,
  kInteger = 2,
  kString = 3,
  kStringList = 4,
  kPreferenceOption = 5,
  kVisibility = 6,
  kDuration = 7,
};
// "Invalid", "Boolean", ...; any other value stops the process.
std::string_view TypeString(Type t);
void VdFormat(platform::Formatter& f, Type t, const platform::FormatSpec& fspec);

// Whether a feature is left to the user, always on, or never on.
class PreferenceOption {
 public:
  static constexpr uint8_t kShowChoiceByPolicy = 0;  // the user decides
  static constexpr uint8_t kNeverByPolicy = 1;
  static constexpr uint8_t kAlwaysByPolicy = 2;

  constexpr PreferenceOption() = default;
  constexpr explicit PreferenceOption(uint8_t v) : v_(v) {}
  uint8_t value() const { return v_; }

  // "never", "always", and "user-decides" for every other value.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Exactly "never" and "always"; anything else is the user's choice.
  platform::Error UnmarshalText(std::string_view text);

  bool IsAlways() const { return v_ == kAlwaysByPolicy; }
  bool IsNever() const { return v_ == kNeverByPolicy; }
  // Whether the user still gets to choose.
  bool Show() const { return !IsAlways() && !IsNever(); }
  bool ShouldEnable(bool user_choice) const {
    if (IsNever()) return false;
    if (IsAlways()) return true;
    return user_choice;
  }
  // Whether policy overrides a user's choice of user_choice.
  bool WillOverride(bool user_choice) const { return !Show() && ShouldEnable(user_choice) != user_choice; }
  friend bool operator==(PreferenceOption a, PreferenceOption b) { return a.v_ == b.v_; }

 private:
  uint8_t v_ = kShowChoiceByPolicy;
};

// Whether a UI element is shown ('v') or hidden ('h').
class Visibility {
 public:
  static constexpr char kVisible = 'v';
  static constexpr char kHidden = 'h';

  constexpr Visibility() = default;
  constexpr explicit Visibility(char v) : v_(v) {}
  char value() const { return v_; }
  // "hide" for hidden, "show" for every other value.
  std::string String() const { return v_ == kHidden ? "hide" : "show"; }
  std::string MarshalText() const { return String(); }
  // Exactly "hide" hides; anything else shows.
  platform::Error UnmarshalText(std::string_view text) {
    v_ = text == "hide" ? kHidden : kVisible;
    return {};
  }
  bool ShouldShow() const { return v_ != kHidden; }
  friend bool operator==(Visibility a, Visibility b) { return a.v_ == b.v_; }

 private:
  char v_ = 0;
};

// The platforms a definition applies to; empty: all.
class PlatformList {
 public:
  PlatformList() = default;
  explicit PlatformList(std::vector<std::string> os) : os_(std::move(os)) {}
  const std::vector<std::string>& List() const { return os_; }
  bool empty() const { return os_.empty(); }
  // True when empty or when an entry equals os ignoring letter case.
  bool Has(std::string_view os) const;
  bool HasCurrent() const;
  // Merges other into this list: an empty list stays empty (all); an empty
  // other makes it empty; otherwise the union, sorted bytewise.
  void MergeFrom(const PlatformList& other);

 private:
  std::vector<std::string> os_;
};

// An error reduced to its text, which survives JSON.
struct ErrorText {
  std::string text;
  // The text as an error, found again by As<ErrorTextNode>.
  platform::Error AsError() const;
  // The text form is the text itself.
  const std::string& MarshalText() const { return text; }
  platform::Error UnmarshalText(std::string_view s) {
    text = s;
    return platform::Error();
  }
  friend bool operator==(const ErrorText&, const ErrorText&) = default;
};
class ErrorTextNode final : public platform::ErrorNode {
 public:
  explicit ErrorTextNode(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// "not configured": the setting has no value.
extern const platform::Error ErrNotConfigured;
// "no such key": a store has no value under the key.
extern const platform::Error ErrNoSuchKey;
// "type mismatch": the setting's type cannot be read.
extern const platform::Error ErrTypeMismatch;

// None for no error and for "not configured" and "no such key" (also
// wrapped); an ErrorText as it is; otherwise the error's text.
std::optional<ErrorText> MaybeErrorText(const platform::Error& err);

}  // namespace vd::syspolicy::setting
