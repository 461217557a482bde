// The backend's network key authority: the current login profile's
// authority, its store, and the peers that the latest filtering removed.
//
// The backend holds at most one vkaState (its field vka, guarded by mu): the
// one of the current profile, opened from <state dir>/vka-profiles/<profile
// ID> when that directory exists. Every full network map and every list of
// peer mutations passes the authority before the backend installs it; a
// peer whose node key the authority does not authorise is removed and
// recorded in filtered, and a self node that is not signed raises the
// "veldnet-lock" health error.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ipn/ipnstate/ipnstate.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "veldcfg/aux.h"
#include "veldcfg/node.h"
#include "vka/authority.h"
#include "vka/chonk.h"

namespace vd::ipnlocal {

// The knob that turns off every node-key check of the backend (full maps
// and deltas); read on every use.
inline constexpr std::string_view kSkipNKSVerificationKnob = "VD_UNSAFE_SKIP_NKS_VERIFICATION";
bool skipNKSVerification();

// The tail of the locked-out health error.
inline constexpr std::string_view kLockedOutHelpURL = "https://veldrosin.net/s/locked-out";

// The errors the key authority's operations share.
extern const platform::Error errVKANotActive;      // "veldnet-lock is not active"
extern const platform::Error errVKAMissingNetmap;  // "missing netmap: verify that you are logged in"
// "no node-key: is veldrosin logged in?", made afresh.
platform::Error errNoNodeKey();

// A direct signature of info's node key by signer, allowing rotations by
// info's rotation key (when it has one).
vka::NodeKeySignature signNodeKey(const veldcfg::VKASignInfo& info, const key::VLPrivate& signer);

struct vkaState {
  std::string profile;  // the login profile's ID
  vka::Authority authority;
  // An FS in the profile's store directory, or a Mem without a state
  // directory. Shared so that a pass that runs without mu keeps it alive.
  std::shared_ptr<vka::CompactableChonk> storage;
  // The peers the latest filtering removed; absent when none were.
  std::optional<std::map<veldcfg::NodeID, ipnstate::VKAPeer>> filtered = std::nullopt;
};

// A peer's standing as the status report shows it: its single node
// addresses and its decoded key signature (the zero record when it carries
// none or the bytes do not decode).
ipnstate::VKAPeer vkaStateFromPeer(const veldcfg::Node& n);

// The full-map filter: removes from nm the peers st does not authorise and
// those that key rotation made obsolete (kept peers stay in their order),
// and replaces st.filtered with the removed ones (absent when none were).
// Returns the locked-out error when nm's self node does not verify; nil
// when it does or there is none.
platform::Error vkaFilterNetmap(vkaState& st, netmap::NetworkMap& nm, const logger::Logf& logf);

struct sigRotationDetails {
  key::NodePublic np;
  int64_t numPrevKeys = 0;
};

// Finds the node keys that key rotation made obsolete during one filtering
// pass. A key that any verified peer names as a previous key of its chain is
// obsolete; among the peers whose chains start from a direct signature with
// the same wrapping key only the one with the strictly longest chain stays,
// and a tie at the top rejects the whole group.
class rotationTracker {
 public:
  explicit rotationTracker(logger::Logf logf) : logf(std::move(logf)) {}

  void addRotationDetails(const key::NodePublic& np, const vka::RotationDetails& d);
  // Absent when no key is obsolete.
  std::optional<std::set<key::NodePublic>> obsoleteKeys();

 private:
  std::optional<std::set<key::NodePublic>> staleKeys;
  // Keyed by the wrapping key's bytes.
  std::optional<std::unordered_map<std::string, std::vector<sigRotationDetails>>> chainsByWrappingKey;
  logger::Logf logf;
};

}  // namespace vd::ipnlocal
