// KeyAuthority: the coordination server's side of the network key authority
// for the test control server. One Authority on a memory store holds the
// network's chain once a node has switched the lock on; every update and
// node-key signature a node sends is checked with the same authority code
// the nodes run, so a test sees a real peer and not a recorder.
//
//   init-begin    a signed genesis is verified and kept pending; every node
//                 of the network is named as needing a signature
//   init-finish   each signature must authorise its node under the pending
//                 genesis; then the lock is on
//   bootstrap     the genesis while on, the accepted disablement secret
//                 once disabled
//   sync offer    our offer and the updates the node lacks
//   sync send     the node's updates, taken all or nothing
//   disable       a secret the state accepts switches the lock off
//   sign          a signature that authorises a node of the network
//   affected-sigs the signatures of the network that rest on a key
//
// Switches for tests: a disablement with a secret of the test's choosing,
// and a head the maps keep naming while the chain moves on (a lagging
// control plane).
//
// Not thread-safe: Control serialises every call under its own lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "veldcfg/aux.h"
#include "veldcfg/control.h"
#include "vka/authority.h"
#include "vka/mem.h"

namespace vd::testcontrol {

class KeyAuthority {
 public:
  // A node of the network as the authority needs it.
  struct Member {
    veldcfg::NodeID id;
    key::NodePublic key;
    platform::json::Bytes rotationPubkey;  // the node's lock key, raw
    platform::json::Bytes signature;       // its current node-key signature
  };

  // The lock is on: an authority is present and not disabled.
  bool Enabled() const { return auth_.has_value() && !disabled_; }
  // What the maps carry: absent until the lock was first switched on.
  std::shared_ptr<veldcfg::VKAInfo> Info() const;
  // The chain's head; all zero without an authority.
  vka::AUMHash Head() const { return auth_ ? auth_->Head() : vka::AUMHash(); }
  // The trusted keys of the chain (empty without an authority).
  std::vector<vka::Key> Keys() const { return auth_ ? auth_->Keys() : std::vector<vka::Key>(); }
  // Every update a node sent with sync send, in order, taken or not.
  const std::vector<vka::AUM>& Received() const { return received_; }

  platform::Result<veldcfg::VKAInitBeginResponse> InitBegin(const veldcfg::VKAInitBeginRequest& req,
                                                           const std::vector<Member>& members);
  // The signature each member is to carry from now on.
  platform::Result<std::map<veldcfg::NodeID, platform::json::Bytes>> InitFinish(
      const veldcfg::VKAInitFinishRequest& req, const std::vector<Member>& members);
  veldcfg::VKABootstrapResponse Bootstrap() const;
  platform::Result<veldcfg::VKASyncOfferResponse> SyncOffer(const veldcfg::VKASyncOfferRequest& req) const;
  platform::Result<veldcfg::VKASyncSendResponse> SyncSend(const veldcfg::VKASyncSendRequest& req);
  platform::Error Disable(const veldcfg::VKADisableRequest& req);
  // The member the signature authorises (it is to carry it from now on).
  platform::Result<veldcfg::NodeID> Sign(const veldcfg::VKASubmitSignatureRequest& req,
                                         const std::vector<Member>& members) const;
  veldcfg::VKASignaturesUsingKeyResponse SignaturesUsingKey(const veldcfg::VKASignaturesUsingKeyRequest& req,
                                                            const std::vector<Member>& members) const;

  // Whether the serialized signature authorises nk under the chain.
  platform::Error CheckNodeSignature(const key::NodePublic& nk, const platform::json::Bytes& sig) const;

  // ---- Switches
  // The lock is off as though a disablement with secret had been accepted
  // (the maps say disabled; a bootstrap hands out secret, right or wrong).
  // Nothing happens before the lock was first switched on.
  void ForceDisable(platform::json::Bytes secret);
  // While on, the maps keep naming the head they named when it was set.
  void SetLaggingHead(bool on);

 private:
  // The genesis of an init-begin not finished yet, on its own store.
  struct Pending {
    vka::AUM genesis;
    std::shared_ptr<vka::Mem> store;
    std::optional<vka::Authority> auth;
  };
  std::optional<Pending> pending_;
  std::shared_ptr<vka::Mem> store_;
  std::optional<vka::Authority> auth_;
  vka::AUM genesis_;
  bool disabled_ = false;
  platform::json::Bytes secret_;   // the accepted disablement secret
  platform::json::Bytes support_;  // handed over at init-finish, kept only
  std::optional<std::string> lagging_;
  std::vector<vka::AUM> received_;
};

// The raw 32 bytes of a lock key, as trusted keys and rotation keys carry it.
platform::json::Bytes LockKeyBytes(const key::VLPublic& k);

// The serialized signature with its Ed25519 bytes altered: it still
// decodes, and authorises nothing.
platform::json::Bytes TamperedSignature(const platform::json::Bytes& sig);

}  // namespace vd::testcontrol
