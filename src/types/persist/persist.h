// Persist: the login state a node keeps across restarts to stay the same
// node: node keys, user, network-lock key, stable ID, attestation key and the
// key-authority states it refuses. It is the "Config" member of the
// preferences JSON.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/json/json.h"
#include "types/key/hardware_attestation.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "veldcfg/hostinfo.h"
#include "veldcfg/ids.h"

namespace vd::persist {

namespace json = platform::json;

// The optional hardware attestation key of a Persist. Reading JSON needs a
// key object put in place beforehand (its own UnmarshalJSON does the work);
// without one the member cannot be read.
class AttestationKeyRef {
 public:
  AttestationKeyRef() = default;
  explicit AttestationKeyRef(std::shared_ptr<key::HardwareAttestationKey> k) : k_(std::move(k)) {}

  key::HardwareAttestationKey* get() const { return k_.get(); }
  const std::shared_ptr<key::HardwareAttestationKey>& shared() const { return k_; }
  explicit operator bool() const { return k_ != nullptr; }
  // Absent, or a key that reports itself zero.
  bool IsZero() const { return !k_ || k_->IsZero(); }
  // The public half; the zero value when IsZero.
  key::HardwareAttestationPublic Public() const;

  void MarshalJSON(json::Writer& w) const;
  platform::Error UnmarshalJSON(const json::Node& n);
  // Equal public halves (absent and zero keys alike).
  bool Equal(const AttestationKeyRef& o) const { return Public() == o.Public(); }
  AttestationKeyRef Clone() const { return AttestationKeyRef(k_ ? k_->Clone() : nullptr); }

 private:
  std::shared_ptr<key::HardwareAttestationKey> k_;
};

struct Persist {
  key::NodePrivate PrivateNodeKey;
  key::NodePrivate OldPrivateNodeKey;
  veldcfg::UserProfile UserProfile;
  key::VLPrivate NetworkLockKey;
  veldcfg::StableNodeID NodeID;
  AttestationKeyRef AttestationKey;
  json::List<std::string> DisallowedVKAStateIDs;

  // The public half of PrivateNodeKey; false (and the zero key) without one.
  std::pair<key::NodePublic, bool> PublicNodeKeyOK() const;
  key::NodePublic PublicNodeKey() const { return PublicNodeKeyOK().first; }

  // Keys in constant time, the profile by field (groups in order), the
  // attestation keys by public half, DisallowedVKAStateIDs by elements
  // (absent equals empty).
  bool Equals(const Persist& o) const;
  bool Equal(const Persist& o) const { return Equals(o); }

  // "Persist{o=..., n=... u=\"login\" ak=-}".
  std::string Pretty() const;

  Persist Clone() const;

  VD_JSON_RECORD_BASE(Persist, (PrivateNodeKey), (OldPrivateNodeKey), (UserProfile), (NetworkLockKey), (NodeID),
                      (AttestationKey, OmitZero), (DisallowedVKAStateIDs, OmitEmpty))
};
using PersistView = Persist::View;

// Both absent, or both present and Equals.
bool PersistEquals(const Persist* a, const Persist* b);

}  // namespace vd::persist
