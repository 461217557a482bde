/*
 * Compares two saved logins field by field, by reference or through pointers that may be null.
 */
#include "ipn/profile.h"

namespace vd::ipn {

bool LoginProfile::Equals(const LoginProfile& o) const {
  if (this == &o) return true;
  const veldcfg::UserProfile& a = UserProfile;
  const veldcfg::UserProfile& b = o.UserProfile;
  return ID == o.ID && Name == o.Name && NetworkProfile == o.NetworkProfile && Key == o.Key && a.ID == b.ID &&
         a.LoginName == b.LoginName && a.DisplayName == b.DisplayName && a.ProfilePicURL == b.ProfilePicURL &&
         a.Groups.vec() == b.Groups.vec() && NodeID == o.NodeID && LocalUserID == o.LocalUserID &&
         ControlURL == o.ControlURL;
}

bool LoginProfilesEqual(const LoginProfile* a, const LoginProfile* b) {
  // Past this line both pointers are non-null, so a single null gives false rather than a
  // dereference.
  if (!a || !b) return !a && !b;
  return a->Equals(*b);
}

}  // namespace vd::ipn
