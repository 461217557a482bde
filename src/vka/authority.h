// Authority: a node's working view of the network key authority over a store
// of updates. It selects one active chain among the store's forks (from the
// oldest update the store still holds up to one head) and keeps the trust
// state that replaying that chain yields; it takes in new updates, answers
// whether a node key is authorised, compacts its store and builds
// retroactive revocations.
//
// An Authority is a plain value: it starts no tasks and takes no locks, and
// it is not safe for concurrent use; the owner serialises every call (the
// store guards each of its own calls). Every walk is bounded by 2000 steps, so
// a damaged or hostile store cannot make a call run without end.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "vka/aum.h"
#include "vka/builder.h"
#include "vka/deeplink.h"
#include "vka/chonk.h"
#include "vka/compact.h"
#include "vka/sig.h"
#include "vka/state.h"
#include "vka/sync.h"

namespace vd::vka {

// Anything that signs an update's signature hash.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual platform::Result<std::vector<Signature>> SignAUM(const AUMSigHash& sig_hash) const = 0;
};

// A network-lock private key as a Signer: exactly one signature, never fails.
class KeySigner final : public Signer {
 public:
  explicit KeySigner(key::VLPrivate k) : k_(std::move(k)) {}
  platform::Result<std::vector<Signature>> SignAUM(const AUMSigHash& sig_hash) const override {
    return k_.SignAUM(sig_hash);
  }

 private:
  key::VLPrivate k_;
};

// The limit every walk of the authority takes.
inline constexpr int kMaxIter = 2000;

class Authority {
 public:
  // Over a store that holds updates: the active chain from the store's last
  // active ancestor. Reads the last active ancestor and never writes it.
  static platform::Result<Authority> Open(Chonk& storage);
  // An empty store from a signed checkpoint, verified against its own state.
  static platform::Result<Authority> Bootstrap(Chonk& storage, const vka::AUM& bootstrap);
  // A new authority from a state, its genesis checkpoint signed by signer.
  // *genesis is the signed genesis even when Bootstrap fails; empty after a
  // failure before signing.
  static platform::Result<Authority> Create(Chonk& storage, const vka::State& state, const Signer& signer,
                                            vka::AUM* genesis);

  Authority Clone() const { return *this; }

  // Verifies each update against the state at its parent, commits them all
  // in one call and returns the authority over the new active chain. All or
  // nothing: a failure at any index commits nothing. The receiver is
  // unchanged.
  platform::Result<Authority> InformIdempotent(Chonk& storage, const std::vector<vka::AUM>& updates) const;
  // InformIdempotent, taking its result on success.
  platform::Error Inform(Chonk& storage, const std::vector<vka::AUM>& updates);

  // Whether the serialized signature authorises node key nk with a key this
  // authority trusts; for a rotation, what the chain replaced.
  platform::Result<std::optional<RotationDetails>> NodeKeyAuthorizedWithDetails(
      const key::NodePublic& nk, std::span<const uint8_t> nks) const;
  platform::Error NodeKeyAuthorized(const key::NodePublic& nk, std::span<const uint8_t> nks) const;

  // Copies of the trusted keys, in the state's order.
  std::vector<vka::Key> Keys() const;
  // The head's hash: the state's last-update hash.
  AUMHash Head() const;
  std::pair<uint64_t, uint64_t> StateIDs() const { return {state.StateID1, state.StateID2}; }
  bool KeyTrusted(const KeyID& id) const { return state.GetKey(id).ok(); }
  bool ValidDisablement(std::span<const uint8_t> secret) const { return state.checkDisablement(secret); }

  // A builder of new updates on this authority's head (signer may be null).
  UpdateBuilder NewUpdater(const Signer* signer) const { return UpdateBuilder(*this, signer); }

  // Sign-device deep links (deeplink.h): the MAC over the five values, and
  // the checks of a link.
  std::array<uint8_t, 32> generateHMAC(std::string_view node_key, std::string_view vl_pub, std::string_view device_name,
                                       std::string_view os_name, std::string_view email) const;
  DeeplinkValidationResult ValidateDeeplink(std::string_view url) const;

  // This authority's own sync offer over its store.
  platform::Result<vka::SyncOffer> SyncOffer(Chonk& storage) const;
  // The updates the other side of remote lacks: from the child of the
  // intersection to our head, in chain order. Empty when both heads agree.
  platform::Result<std::vector<vka::AUM>> MissingAUMs(Chonk& storage, const vka::SyncOffer& remote) const;

  // Compacts the store from the head and moves the oldest ancestor to what
  // compaction kept; on any failure the oldest ancestor stays.
  platform::Error Compact(CompactableChonk& storage, const CompactionOptions& opts);

  // An unsigned checkpoint that forks the chain where none of remove_keys was
  // trusted yet and our_key already was (a zero fork_point asks for that
  // point; another is used as given), with the head's keys less remove_keys.
  // Returns the checkpoint and the outcome of its static validation.
  platform::Result<std::pair<vka::AUM, platform::Error>> MakeRetroactiveRevocation(
      Chonk& storage, const std::vector<KeyID>& remove_keys, const KeyID& our_key, const AUMHash& fork_point) const;

  // The fork point of MakeRetroactiveRevocation.
  platform::Result<AUMHash> findParentForRewrite(Chonk& storage, const std::vector<KeyID>& remove_keys,
                                                 const KeyID& our_key) const;

  const vka::AUM& head_aum() const { return head; }
  const vka::AUM& oldest_ancestor() const { return oldestAncestor; }
  const vka::State& current_state() const { return state; }

 private:
  vka::AUM head;            // the newest update of the active chain
  vka::AUM oldestAncestor;  // the oldest one the store holds; replays start here
  vka::State state;         // after the active chain up to head
};

// ---- chain selection, internal to the key authority (and its tests) ----

// One candidate chain during selection.
struct chain {
  vka::AUM Oldest;
  vka::AUM Head;
  vka::State state;  // filled only for the chain that is chosen
  bool chainsThroughActive = false;
};

platform::Result<std::vector<chain>> computeChainCandidates(Chonk& storage,
                                                            const std::optional<AUMHash>& last_known_oldest,
                                                            int max_iter);
platform::Result<AUMHash> computeActiveAncestor(const std::vector<chain>& chains);
platform::Result<chain> computeActiveChain(Chonk& storage, const std::optional<AUMHash>& last_known_oldest,
                                           int max_iter);
// The fork choice among the children of one update (at least one): greater
// weight, then remove-key before other kinds, then the smaller hash. May
// reorder candidates.
vka::AUM pickNextAUM(const vka::State& state, std::vector<vka::AUM>& candidates);

struct Advance {
  std::optional<vka::AUM> next;
  vka::State state;
};
using Advancer = std::function<platform::Result<Advance>(const vka::State& state, std::vector<vka::AUM>& candidates)>;
using StopTest = std::function<bool(const vka::AUM& cursor, const vka::State& state)>;

platform::Result<Advance> advanceByPrimary(const vka::State& state, std::vector<vka::AUM>& candidates);
// The update reached (always present) and the state after it.
platform::Result<Advance> fastForwardWithAdvancer(Chonk& storage, int max_iter, const vka::State& start,
                                                  const Advancer& advancer, const StopTest& done);
platform::Result<Advance> fastForward(Chonk& storage, int max_iter, const vka::State& start, const StopTest& done);
platform::Result<vka::State> computeStateAt(Chonk& storage, int max_iter, const AUMHash& wanted);
platform::Error aumVerify(const vka::AUM& update, const vka::State& state, bool is_genesis);
platform::Error checkParent(const vka::AUM& update, const vka::State& state);

}  // namespace vd::vka
