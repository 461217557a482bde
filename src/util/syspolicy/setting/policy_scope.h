// PolicyScope: the scope a policy applies to (the device, a login profile
// or a user), with its text form and containment.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "util/syspolicy/setting/types.h"

namespace vd::syspolicy::setting {

class Definition;

class PolicyScope {
 public:
  PolicyScope() = default;  // the device scope
  static PolicyScope Device() { return PolicyScope(); }
  static PolicyScope Profile(std::string profile_id) { return PolicyScope(Scope::kProfile, "", std::move(profile_id)); }
  static PolicyScope User(std::string user_id, std::string profile_id = "") {
    return PolicyScope(Scope::kUser, std::move(user_id), std::move(profile_id));
  }

  Scope Kind() const { return kind_; }
  const std::string& UserID() const { return user_id_; }
  const std::string& ProfileID() const { return profile_id_; }

  // "Device", "Profile(p)", "User(u)", "Profile(p)/User(u)".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Parses the text form (see String); on failure the scope is unchanged.
  platform::Error UnmarshalText(std::string_view text);

  // Whether other lies within this scope: not broader, and under the same
  // profile (profile scopes) or user (user scopes); the device scope holds
  // every scope.
  bool Contains(const PolicyScope& other) const;
  bool StrictlyContains(const PolicyScope& other) const { return !(*this == other) && Contains(other); }
  // Whether a policy of this scope may set the definition's setting.
  bool IsConfigurableSetting(const Definition* d) const;

  friend bool operator==(const PolicyScope&, const PolicyScope&) = default;

 private:
  PolicyScope(Scope kind, std::string user_id, std::string profile_id)
      : kind_(kind), user_id_(std::move(user_id)), profile_id_(std::move(profile_id)) {}

  Scope kind_ = Scope::kDevice;
  std::string user_id_;
  std::string profile_id_;
};

// The device scope with no IDs, after the policy system's deferred set-up.
PolicyScope DefaultScope();

}  // namespace vd::syspolicy::setting
