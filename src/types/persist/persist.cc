/*
 * Implements equality, cloning and the text form of Persist, and the JSON handling of its optional
 * attestation key, which is passed on to the key object itself.
 */
#include "types/persist/persist.h"

#include "platform/fmt/fmt.h"

namespace vd::persist {

key::HardwareAttestationPublic AttestationKeyRef::Public() const {
  // IsZero also covers an absent key, so k_ is not null below. Returning the zero value for both
  // cases is what makes Equal treat them alike.
  if (IsZero()) return key::HardwareAttestationPublic();
  return key::HardwareAttestationPublicFromPlatformKey(k_.get());
}

void AttestationKeyRef::MarshalJSON(json::Writer& w) const {
  if (!k_) return w.Null();
  k_->MarshalJSON(w);
}

platform::Error AttestationKeyRef::UnmarshalJSON(const json::Node& n) {
  // A null leaves the present key, or its absence, as it is.
  if (n.IsNull()) return platform::Error();
  if (!k_) {
    return platform::NewError("json: cannot unmarshal " + std::string(json::KindName(n.kind())) +
                              " into record field Persist.AttestationKey of type HardwareAttestationKey");
  }
  return k_->UnmarshalJSON(n);
}

std::pair<key::NodePublic, bool> Persist::PublicNodeKeyOK() const {
  if (PrivateNodeKey.IsZero()) return {key::NodePublic(), false};
  return {PrivateNodeKey.Public(), true};
}

bool Persist::Equals(const Persist& o) const {
  if (this == &o) return true;
  // The members are listed by hand, so a new Persist field goes uncompared until it is added here.
  return PrivateNodeKey.Equal(o.PrivateNodeKey) && OldPrivateNodeKey.Equal(o.OldPrivateNodeKey) &&
         UserProfile.Equal(o.UserProfile) && NetworkLockKey.Equal(o.NetworkLockKey) && NodeID == o.NodeID &&
         AttestationKey.Equal(o.AttestationKey) && json::SameElements(DisallowedVKAStateIDs, o.DisallowedVKAStateIDs);
}

bool PersistEquals(const Persist* a, const Persist* b) {
  if (!a || !b) return !a && !b;
  return a->Equals(*b);
}

std::string Persist::Pretty() const {
  std::string o, n;
  // Only public halves reach the text; a zero key leaves its place empty, as in "o=,".
  if (!OldPrivateNodeKey.IsZero()) o = OldPrivateNodeKey.Public().ShortString();
  if (!PrivateNodeKey.IsZero()) n = PrivateNodeKey.Public().ShortString();
  std::string ak = AttestationKey.IsZero() ? "-" : AttestationKey.Public().String();
  return platform::Sprintf("Persist{o=%v, n=%v u=%#v ak=%s}", o, n, UserProfile.LoginName, ak);
}

Persist Persist::Clone() const {
  Persist out = json::DeclaredClone(*this);
  // The reference holds a shared pointer, so its own Clone is used to give the copy a separate key
  // object.
  out.AttestationKey = AttestationKey.Clone();
  return out;
}

}  // namespace vd::persist
