/*
 * Turns policy scopes into text and back and decides which scope lies within another. All of it
 * rests on the order of the Scope values, device below profile below user, where a larger kind is
 * a narrower scope. Parsing fills a temporary scope and assigns it only at the end, so an early
 * error return leaves the target as it was.
 */
#include "util/syspolicy/setting/policy_scope.h"

#include <vector>

#include "platform/fmt/fmt.h"
#include "util/syspolicy/setting/definition.h"

namespace vd::syspolicy::setting {

std::string PolicyScope::String() const {
  if (profile_id_.empty() && user_id_.empty()) return std::string(ScopeString(kind_));
  std::string out;
  if (kind_ == Scope::kProfile || !profile_id_.empty()) {
    out += "Profile";
    if (!profile_id_.empty()) out += "(" + profile_id_ + ")";
    if (kind_ != Scope::kProfile) out += "/";
  }
  if (kind_ == Scope::kUser) {
    out += "User";
    if (!user_id_.empty()) out += "(" + user_id_ + ")";
  }
  return out;
}

platform::Error PolicyScope::UnmarshalText(std::string_view text) {
  // At most two components: a third "/" stays inside the second.
  std::vector<std::string_view> comps;
  if (const size_t slash = text.find('/'); slash == std::string_view::npos) {
    comps = {text};
  } else {
    comps = {text.substr(0, slash), text.substr(slash + 1)};
  }
  PolicyScope s;
  for (size_t i = 0; i < comps.size(); ++i) {
    const std::string_view comp = comps[i];
    std::string_view name = comp;
    std::string_view id;
    if (const size_t open = comp.find('('); open != std::string_view::npos) {
      // Pairs the first "(" with the last ")", so an ID may itself hold parentheses:
      // "user(a(b)c)trailing" gives the ID "a(b)c".
      const size_t close = comp.rfind(')');
      if (close == std::string_view::npos || close < open) {
        return platform::Errorf("%q is not a valid scope string", comp);
      }
      name = comp.substr(0, open);
      id = comp.substr(open + 1, close - open - 1);
    }
    platform::Result<Scope> kind = ParseScope(name);
    if (!kind) return kind.error();
    // The second component must be strictly narrower than the first: "user/profile" and
    // "user/user" fail, while "device/user(u)" passes and ends up as a plain user scope.
    if (i > 0 && *kind <= s.kind_) return platform::Errorf("invalid scope hierarchy: %s", text);
    s.kind_ = *kind;
    switch (*kind) {
      case Scope::kDevice:
        if (!id.empty()) return platform::Errorf("the device scope must not have an ID: %s", text);
        break;
      case Scope::kProfile:
        s.profile_id_ = std::string(id);
        break;
      case Scope::kUser:
        s.user_id_ = std::string(id);
        break;
    }
  }
  *this = std::move(s);
  return {};
}

bool PolicyScope::Contains(const PolicyScope& other) const {
  // Past this check other is at least as narrow, so comparing one ID settles it; a user scope
  // compares the user alone and ignores the profile.
  if (other.kind_ < kind_) return false;
  switch (kind_) {
    case Scope::kDevice:
      return true;
    case Scope::kProfile:
      return profile_id_ == other.profile_id_;
    case Scope::kUser:
      return user_id_ == other.user_id_;
  }
  platform::Fatal("unreachable");
}

bool PolicyScope::IsConfigurableSetting(const Definition* d) const { return d != nullptr && d->Scope() >= kind_; }

PolicyScope DefaultScope() {
  (void)Definitions();  // runs the policy system's deferred set-up first
  return PolicyScope();
}

}  // namespace vd::syspolicy::setting
