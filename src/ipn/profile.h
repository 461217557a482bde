// One saved login and the network it belongs to.
#pragma once

#include <string>

#include "ipn/store.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "veldcfg/hostinfo.h"
#include "veldcfg/ids.h"

namespace vd::ipn {

namespace json = platform::json;

struct NetworkProfile {
  std::string VeldDNSName;
  std::string DomainName;
  std::string DisplayName;
  VD_JSON_RECORD(NetworkProfile, (VeldDNSName), (DomainName), (DisplayName))
};

struct LoginProfile {
  ProfileID ID;
  std::string Name;
  ipn::NetworkProfile NetworkProfile;
  StateKey Key;  // "profile-" + ID: where the preferences are stored
  veldcfg::UserProfile UserProfile;
  veldcfg::StableNodeID NodeID;
  WindowsUserID LocalUserID;
  std::string ControlURL;
  platform::Time Created;

  // Every member but Created; the user's groups in order.
  bool Equals(const LoginProfile& o) const;
  bool Equal(const LoginProfile& o) const { return Equals(o); }
  friend bool operator==(const LoginProfile& a, const LoginProfile& b) { return a.Equals(b); }
  LoginProfile Clone() const { return json::DeclaredClone(*this); }

  VD_JSON_RECORD_BASE(LoginProfile, (ID), (Name), (NetworkProfile), (Key), (UserProfile), (NodeID), (LocalUserID),
                      (ControlURL), (Created, OmitZero))
};
using LoginProfileView = LoginProfile::View;

// Both absent, or both present and Equals.
bool LoginProfilesEqual(const LoginProfile* a, const LoginProfile* b);

}  // namespace vd::ipn
