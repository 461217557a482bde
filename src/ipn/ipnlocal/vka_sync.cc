// Synchronisation of the current profile's key authority with the control
// plane, once per network map: a bootstrap from the genesis update when the
// lock was switched on, a disablement when the control plane hands over the
// secret, and an exchange of sync offers and missing updates when the heads
// differ; each successful sync is followed by compaction.
//
// Lock order: vkaSyncLock, then mu. mu is released around every request
// (the Noise path takes it to find the control client); vkaSyncLock stays
// held, so passes never overlap. What mu guards may change while it is
// free: before each release the pass notes the profile, the authority and
// its head, and stops with an error when any of them changed, so that a
// profile switch or a local operation is never overwritten by a stale pass.

#include "envknob/envknob.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/package.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/vka.h"
#include "platform/fmt/fmt.h"
#include "vka/fs.h"
#include "vka/mem.h"

namespace vd::ipnlocal {

namespace {

using platform::Errorf;

// Kept after every successful sync: the newest 24 updates, and every update
// younger than 14 days.
const vka::CompactionOptions kVKACompaction{.MinChain = 24, .MinAge = 14 * 24 * platform::Hour};

// Borrows the bytes without copying, so the result may not outlive b.
std::span<const uint8_t> Span(const json::Bytes& b) { return {b.data(), b.size()}; }

platform::Error ErrVKAChanged() {
  return platform::NewError("the key authority changed during a request to the control plane; sync stopped");
}

}  // namespace

// Called with mu held. Without a valid profile the ID is empty, and without an authority state is
// null and head stays the zero hash, so two notes taken while the lock is off compare equal. The
// note shares ownership of the state; a replaced authority therefore can't be freed and its
// address reused, and comparing pointers is enough to notice the swap.
LocalBackend::vkaNote LocalBackend::vkaNoteLocked() {
  const ipn::LoginProfileView& profile = pm->CurrentProfile();
  vkaNote n;
  n.profile = profile.valid() ? std::string(profile.ID()) : std::string();
  n.state = vka;
  if (vka) n.head = vka->authority.Head();
  return n;
}

// Compares the profile and the identity of the state object, but not the head. The profile goes
// first, so that a switch, which may also replace the authority, is reported as a switch.
platform::Error LocalBackend::vkaCheckSameAuthorityLocked(const vkaNote& before) {
  const vkaNote now = vkaNoteLocked();
  if (now.profile != before.profile) {
    return platform::NewError("the login profile changed during a key authority request; sync stopped");
  }
  if (now.state != before.state) return ErrVKAChanged();
  return {};
}

// The stricter check: an update applied locally replaces the authority inside the same state
// object, which pointer identity can't show, so the head is compared too.
platform::Error LocalBackend::vkaCheckNoteLocked(const vkaNote& before) {
  if (platform::Error err = vkaCheckSameAuthorityLocked(before)) return err;
  if (vkaNoteLocked().head != before.head) return ErrVKAChanged();
  return {};
}

// The caller must hold neither vkaSyncLock nor mu. Three cases follow from the two flags: they
// differ and the map wants the lock, so bootstrap; they differ and it doesn't, so try to disable;
// they agree, so only the heads decide.
platform::Error LocalBackend::vkaSyncIfNeeded(const netmap::NetworkMap& nm, const ipn::PrefsView& prefs) {
  platform::MutexLock sync(vkaSyncLock);
  backendLock lock(mu);
  bool is_enabled = vka != nullptr;
  const bool want_enabled = nm.VKAEnabled;
  const vka::AUMHash netmap_head(nm.VKAHead);
  if (is_enabled || want_enabled) {
    logf("vkaSyncIfNeeded: isEnabled=%t, wantEnabled=%t, nodeHead=%v, netmapHead=%v", is_enabled, want_enabled,
         vka ? vka->authority.Head().String() : std::string("<not-enabled>"), netmap_head.String());
  }
  const persist::Persist* persisted = prefs.valid() ? prefs.get()->Persist.get() : nullptr;
  const auto [nk, have_key] = persisted ? persisted->PublicNodeKeyOK() : std::pair{key::NodePublic(), false};
  // Comes before the flags are compared, so a profile without a node key gives this error even
  // when the lock is off on both sides.
  if (!have_key) return platform::NewError("vkaSyncIfNeeded: no node key in prefs");

  bool just_enabled = false;
  if (is_enabled != want_enabled) {
    const vkaNote note = vkaNoteLocked();
    mu.Unlock();
    auto bootstrap = vkaFetchBootstrap(nk, note.head);
    mu.Lock();
    // Looked at before the request's own result: once the state has changed, neither the answer
    // nor its failure concerns the current authority.
    if (platform::Error err = vkaCheckNoteLocked(note)) return err;
    if (!bootstrap.ok()) return Errorf("fetching bootstrap: %w", bootstrap.error());
    if (want_enabled) {
      if (platform::Error err = vkaBootstrapFromGenesisLocked(bootstrap->GenesisAUM, persisted)) {
        return Errorf("bootstrap: %w", err);
      }
      is_enabled = true;
      // Forces a sync even if the genesis head already equals the map's head.
      just_enabled = true;
    } else if (platform::Error err = vkaApplyDisablementLocked(bootstrap->DisablementSecret)) {
      // Not returned as an error: is_enabled stays true, and the head comparison below still runs
      // for the authority that was kept.
      logf("Disablement failed, leaving VKA enabled. Error: %v", err);
    } else {
      health.SetVKAHealth({});
      is_enabled = false;
    }
  }

  // is_enabled implies that vka is set here, since the bootstrap creates it and a successful
  // disablement clears both.
  if (is_enabled && (just_enabled || vka->authority.Head() != netmap_head)) {
    if (platform::Error err = vkaSyncLocked(nk)) return Errorf("vka sync: %w", err);
    if (platform::Error err = vka->authority.Compact(*vka->storage, kVKACompaction)) {
      return Errorf("vka compact: %w", err);
    }
  }
  return {};
}

// Entered and left with mu held, but mu is free during each of the two requests, so a caller must
// not carry over what it read before the call. On success the authority is still the one it
// started with, possibly at a newer head.
platform::Error LocalBackend::vkaSyncLocked(const key::NodePublic& nk) {
  platform::Result<vka::SyncOffer> offer = vka->authority.SyncOffer(*vka->storage);
  if (!offer.ok()) return Errorf("offer: %w", offer.error());

  vkaNote note = vkaNoteLocked();
  mu.Unlock();
  auto answer = vkaDoSyncOffer(nk, *offer);
  mu.Lock();
  if (platform::Error err = vkaCheckNoteLocked(note)) return err;
  if (!answer.ok()) return Errorf("offer RPC: %w", answer.error());

  const std::vector<std::string> ancestors(answer->Ancestors.begin(), answer->Ancestors.end());
  platform::Result<vka::SyncOffer> control_offer = vka::ToSyncOffer(answer->Head, ancestors);
  if (!control_offer.ok()) return Errorf("control offer: %v", control_offer.error());
  // Equal heads leave nothing to exchange in either direction; the caller still compacts.
  if (control_offer->Head == offer->Head) return {};

  // Worked out before the control plane's updates are merged, because the merge may move our head,
  // and the local updates must be picked from the chain as it was offered.
  platform::Result<std::vector<vka::AUM>> to_send = vka->authority.MissingAUMs(*vka->storage, *control_offer);
  if (!to_send.ok()) return Errorf("computing missing AUMs: %w", to_send.error());

  // All updates are decoded before the first is applied, so one malformed entry fails the sync
  // with the authority and its storage untouched.
  if (!answer->MissingAUMs.empty()) {
    std::vector<vka::AUM> ours;
    ours.reserve(answer->MissingAUMs.size());
    for (size_t i = 0; i < answer->MissingAUMs.size(); ++i) {
      vka::AUM a;
      if (platform::Error err = a.Unserialize(Span(answer->MissingAUMs[i]))) {
        return Errorf("MissingAUMs[%d]: %v", i, err);
      }
      ours.push_back(std::move(a));
    }
    platform::Result<vka::Authority> next = vka->authority.InformIdempotent(*vka->storage, ours);
    if (!next.ok()) return Errorf("inform failed: %v", next.error());
    // Replaced in place, keeping the state object and thus its identity for the checks.
    vka->authority = std::move(*next);
  }

  // A fresh note is needed: after a merge the old one holds the previous head, and the check below
  // would take our own change for someone else's.
  note = vkaNoteLocked();
  mu.Unlock();
  // Sent even when to_send is empty, as the request also reports our new head.
  auto sent = vkaDoSyncSend(nk, note.head, *to_send, false);
  mu.Lock();
  if (platform::Error err = vkaCheckNoteLocked(note)) return err;
  if (!sent.ok()) return Errorf("send RPC: %v", sent.error());

  vka::AUMHash control_head;
  if (platform::Error err = control_head.UnmarshalText(sent->Head)) return Errorf("head unmarshal: %v", err);
  // Only logged, so differing heads after the exchange still count as a successful sync.
  if (control_head != vka->authority.Head()) {
    logf("VKA desync: expected consensus after sync but our head is %v and the control plane's is %v",
         vka->authority.Head().String(), control_head.String());
  }
  return {};
}

// The secret is tested against the authority it is to remove, and the storage is emptied before
// the state is dropped. If either step fails, vka stays set and the lock stays on.
platform::Error LocalBackend::vkaApplyDisablementLocked(const json::Bytes& secret) {
  if (!vka->authority.ValidDisablement(Span(secret))) return platform::NewError("incorrect disablement secret");
  if (platform::Error err = vka->storage->RemoveAll()) return err;
  vka.reset();
  return {};
}

// Sets vka only as its last step, so any failure leaves the backend without an authority.
platform::Error LocalBackend::vkaBootstrapFromGenesisLocked(const json::Bytes& genesis_bytes,
                                                            const persist::Persist* persisted) {
  vka::AUM genesis;
  if (platform::Error err = genesis.Unserialize(Span(genesis_bytes))) return Errorf("reading genesis: %v", err);
  if (persisted && !persisted->DisallowedVKAStateIDs.empty()) {
    if (!genesis.State) return platform::NewError("invalid genesis: missing State");
    // State IDs 5 and 7 give "5:7", the form in which a forced local disable records them in the
    // preferences. A match keeps this node from rejoining a lock that its user turned off here.
    const std::string id = platform::Sprintf("%d:%d", genesis.State->StateID1, genesis.State->StateID2);
    for (const std::string& refused : persisted->DisallowedVKAStateIDs) {
      if (refused == id) return Errorf("VKA with stateID of %q is disallowed on this node", refused);
    }
  }

  std::shared_ptr<vka::CompactableChonk> storage;
  if (!varRoot.empty()) {
    auto fs = vka::FS::ChonkDir(chonkPathLocked());
    if (!fs.ok()) return Errorf("chonk: %v", fs.error());
    storage = std::move(*fs);
  } else {
    // Updates kept in memory are lost when the process ends, so the authority must be bootstrapped
    // again after a restart.
    health.SetUnhealthy(noVeldnetLockStateDirWarnable(), {});
    logf("veldnet-lock using in-memory storage; no state directory");
    storage = std::make_shared<vka::Mem>();
  }
  platform::Result<vka::Authority> authority = vka::Authority::Bootstrap(*storage, genesis);
  if (!authority.ok()) return Errorf("vka bootstrap: %v", authority.error());
  const ipn::LoginProfileView& profile = pm->CurrentProfile();
  // The profile ID ties the authority to its owner; the map intake drops one that belongs to
  // another profile.
  vka = std::make_shared<vkaState>(vkaState{.profile = profile.valid() ? std::string(profile.ID()) : std::string(),
                                            .authority = std::move(*authority),
                                            .storage = std::move(storage)});
  return {};
}

}  // namespace vd::ipnlocal
