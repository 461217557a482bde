/*
 * Converts the policy enums and options to and from text, merges platform lists and reduces errors
 * to text. The enum functions stop the process on a value outside the enum, while the option
 * parsers take any text and fall back to a default. The error constants are matched by identity
 * through platform::Is, which is how MaybeErrorText tells a missing value from a real failure.
 */
#include "util/syspolicy/setting/types.h"

#include <algorithm>

#include "platform/strings/strings.h"
#include "version/version.h"

namespace vd::syspolicy::setting {

// MaybeErrorText drops this one and ErrNoSuchKey; ErrTypeMismatch is kept as text.
const platform::Error ErrNotConfigured = platform::NewError("not configured");
const platform::Error ErrNoSuchKey = platform::NewError("no such key");
const platform::Error ErrTypeMismatch = platform::NewError("type mismatch");

using platform::strings::EqualFold;

std::string_view ScopeString(Scope s) {
  switch (s) {
    case Scope::kDevice:
      return "Device";
    case Scope::kProfile:
      return "Profile";
    case Scope::kUser:
      return "User";
  }
  // Reached by a value outside the enumerators, such as one cast from an integer.
  platform::Fatal("unreachable");
}

// Accepts what ScopeString writes, so a scope survives the trip through text.
platform::Result<Scope> ParseScope(std::string_view text) {
  if (EqualFold(text, "device")) return Scope::kDevice;
  if (EqualFold(text, "profile")) return Scope::kProfile;
  if (EqualFold(text, "user")) return Scope::kUser;
  return platform::Errorf("%q is not a valid scope", text);
}

void VdFormat(platform::Formatter& f, Scope s, const platform::FormatSpec& fspec) {
  f.FormatString(ScopeString(s), fspec);
}

std::string_view TypeString(Type t) {
  switch (t) {
    case Type::kInvalid:
      return "Invalid";
    case Type::kBoolean:
      return "Boolean";
    case Type::kInteger:
      return "Integer";
    case Type::kString:
      return "String";
    case Type::kStringList:
      return "StringList";
    case Type::kPreferenceOption:
      return "PreferenceOption";
    case Type::kVisibility:
      return "Visibility";
    case Type::kDuration:
      return "Duration";
  }
  platform::Fatal("unreachable");
}

void VdFormat(platform::Formatter& f, Type t, const platform::FormatSpec& fspec) {
  f.FormatString(TypeString(t), fspec);
}

std::string PreferenceOption::String() const {
  switch (v_) {
    case kNeverByPolicy:
      return "never";
    case kAlwaysByPolicy:
      return "always";
    // A value such as 7 also lands here; read back from its text it becomes 0, which operator==
    // tells apart from 7.
    default:
      return "user-decides";
  }
}

platform::Error PreferenceOption::UnmarshalText(std::string_view text) {
  if (text == "never") {
    v_ = kNeverByPolicy;
  } else if (text == "always") {
    v_ = kAlwaysByPolicy;
  } else {
    // Unknown text overwrites an earlier value instead of keeping it: "Always" with a capital
    // resets the option to the user's choice.
    v_ = kShowChoiceByPolicy;
  }
  return {};
}

bool PlatformList::Has(std::string_view os) const {
  // No entries means no restriction, so even an unknown platform name matches.
  if (os_.empty()) return true;
  return std::any_of(os_.begin(), os_.end(), [&](const std::string& e) { return EqualFold(e, os); });
}

bool PlatformList::HasCurrent() const { return Has(version::OS()); }

void PlatformList::MergeFrom(const PlatformList& other) {
  // Empty stands for all platforms, so a union with it must stay empty; appending other's entries
  // would narrow the list.
  if (os_.empty()) return;
  if (other.os_.empty()) {
    os_.clear();
    return;
  }
  os_.insert(os_.end(), other.os_.begin(), other.os_.end());
  // unique removes just neighbours, hence the sort. {windows, linux} with {linux, macos} becomes
  // linux, linux, macos, windows and then three entries. Spellings that differ in case both stay,
  // which Has tolerates.
  std::sort(os_.begin(), os_.end());
  os_.erase(std::unique(os_.begin(), os_.end()), os_.end());
}

// Each call makes a new node, so find the result by type rather than by comparing it with an
// earlier one.
platform::Error ErrorText::AsError() const { return platform::Error(std::make_shared<ErrorTextNode>(text)); }

std::optional<ErrorText> MaybeErrorText(const platform::Error& err) {
  if (!err) return std::nullopt;
  if (platform::Is(err, ErrNotConfigured) || platform::Is(err, ErrNoSuchKey)) return std::nullopt;
  return ErrorText{err.Message()};  // an ErrorText's message is its text
}

}  // namespace vd::syspolicy::setting
