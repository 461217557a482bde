// The current profile's key authority in the backend: opening it when a
// profile becomes current, and filtering full maps and peer deltas through
// it before anything else sees their peers.

#include "ipn/ipnlocal/vka.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "envknob/envknob.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/fmt/fmt.h"
#include "vka/fs.h"

namespace vd::ipnlocal {

bool skipNKSVerification() { return envknob::Bool(kSkipNKSVerificationKnob); }

// The filters in this file call this for peers they take out, so that the removed peer can still
// be described after it has left the map.
ipnstate::VKAPeer vkaStateFromPeer(const veldcfg::Node& n) {
  ipnstate::VKAPeer p;
  p.Name = n.Name;
  p.ID = n.ID;
  p.StableID = n.StableID;
  p.NodeKey = n.Key;
  p.VeldrosinIPs.reserve(n.Addresses.size());
  for (const platform::net::Prefix& pfx : n.Addresses) {
    // A wider prefix, such as a routed subnet, fails IsSingleIP and is left out, as is a single
    // address outside the Veldrosin ranges.
    if (pfx.IsSingleIP() && vdaddr::IsVeldrosinIP(pfx.Address())) p.VeldrosinIPs.push_back(pfx.Address());
  }
  const std::vector<uint8_t> sig(n.KeySignature.begin(), n.KeySignature.end());
  vka::NodeKeySignature decoded;
  // Unserialize returns an error that tests true on failure. Decoding into a local keeps a
  // half-read signature out of p.
  if (!decoded.Unserialize(sig)) p.NodeKeySignature = std::move(decoded);
  return p;
}

// Call this only for a peer whose signature has verified: the keys in its chain are taken at their
// word and can evict other peers.
void rotationTracker::addRotationDetails(const key::NodePublic& np, const vka::RotationDetails& d) {
  for (const key::NodePublic& k : d.PrevNodeKeys) {
    if (!staleKeys) staleKeys.emplace();
    staleKeys->insert(k);
  }
  // Previous keys count as stale whatever the chain started from, but only chains with a direct
  // initial signature compete with each other. A chain of another kind, or one without an initial
  // signature, joins no group.
  if (d.InitialSig && d.InitialSig->SigKind == vka::SigKind::SigDirect) {
    if (!chainsByWrappingKey) chainsByWrappingKey.emplace();
    const json::Bytes& wk = d.InitialSig->WrappingPubkey;
    std::string group(wk.begin(), wk.end());
    (*chainsByWrappingKey)[group].push_back(
        sigRotationDetails{.np = np, .numPrevKeys = static_cast<int64_t>(d.PrevNodeKeys.size())});
  }
}

// Call this once, after the last addRotationDetails: it edits the groups in place and moves the
// stale set out of the tracker.
std::optional<std::set<key::NodePublic>> rotationTracker::obsoleteKeys() {
  if (!chainsByWrappingKey) return std::move(staleKeys);
  for (auto& [_, group] : *chainsByWrappingKey) {
    if (staleKeys) {
      // Stale keys leave the group before the ranking, so that a key already replaced can neither
      // win nor cause a tie with a live one.
      std::erase_if(group, [&](const sigRotationDetails& d) { return staleKeys->contains(d.np); });
    }
    if (group.empty()) continue;
    std::stable_sort(group.begin(), group.end(), [](const sigRotationDetails& a, const sigRotationDetails& b) {
      return a.numPrevKeys > b.numPrevKeys;
    });
    if (!staleKeys) staleKeys.emplace();
    // After the descending sort a tie for the longest chain shows in the first two entries.
    // Lengths 3, 1, 1 keep the first key and reject the other two; lengths 2, 2, 1 reject all
    // three, since nothing tells which of the leaders is newer.
    if (group.size() >= 2 && group[0].numPrevKeys == group[1].numPrevKeys) {
      logf("at least two nodes (%s and %s) have equally valid rotation signatures with the same wrapping pubkey, "
           "rejecting",
           group[0].np.String(), group[1].np.String());
      for (const sigRotationDetails& d : group) staleKeys->insert(d.np);
    } else {
      for (size_t i = 1; i < group.size(); ++i) staleKeys->insert(group[i].np);
    }
  }
  if (staleKeys && staleKeys->empty()) staleKeys.reset();
  return std::move(staleKeys);
}

// With no valid profile the ID is empty and the path is the shared parent of all profile stores;
// initVKALocked returns before it gets here in that case.
std::string LocalBackend::chonkPathLocked() {
  const ipn::LoginProfileView& profile = pm->CurrentProfile();
  const std::string id = profile.valid() ? std::string(profile.ID()) : std::string();
  return (std::filesystem::path(varRoot) / "vka-profiles" / id).string();
}

// Brings vka in line with the current profile. It can be called repeatedly: an authority already
// open for this profile is kept as it is.
platform::Error LocalBackend::initVKALocked() {
  const ipn::LoginProfileView& profile = pm->CurrentProfile();
  const std::string id = profile.valid() ? std::string(profile.ID()) : std::string();
  if (id.empty()) {
    vka.reset();
    return {};
  }
  if (vka) {
    if (vka->profile == id) return {};
    // The old profile's authority goes before anything that can fail, so an early return or an
    // error below leaves no authority rather than another profile's.
    vka.reset();
  }
  if (varRoot.empty()) {
    logf("cannot fetch existing VKA state; no state directory for veldnet-lock");
    return {};
  }
  const std::string dir = chonkPathLocked();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec) || ec) return {};  // this profile has no authority yet

  auto store = vka::FS::ChonkDir(dir);
  if (!store.ok()) return platform::Errorf("opening veldchonk: %v", store.error());
  std::shared_ptr<vka::CompactableChonk> storage = std::move(*store);
  auto authority = vka::Authority::Open(*storage);
  if (!authority.ok()) return platform::Errorf("initializing vka: %v", authority.error());
  // Assigned only once both the store and the authority have opened, so vka never holds a
  // half-built state.
  vka = std::make_shared<vkaState>(vkaState{.profile = id, .authority = std::move(*authority), .storage = storage});
  logf("vka initialized at head %s", vka->authority.Head().String());
  return {};
}

std::string LocalBackend::vkaHeadTextLocked() { return vka ? vka->authority.Head().String() : std::string(); }

// Works in two passes, because a peer late in the list can make an earlier one obsolete. The first
// checks signatures and collects rotation details; the second rebuilds the list.
platform::Error vkaFilterNetmap(vkaState& st, netmap::NetworkMap& nm, const logger::Logf& logf) {
  rotationTracker tracker(logf);
  // Positions in nm.Peers, which stay valid because the list is not replaced until the second pass
  // has finished.
  std::set<size_t> dropped;
  for (size_t i = 0; i < nm.Peers.size(); ++i) {
    const veldcfg::Node* p = nm.Peers[i].get();
    if (!p || p->UnsignedPeerAPIOnly) continue;
    if (p->KeySignature.empty()) {
      logf("Veldnet lock is dropping peer %v(%v) due to missing signature", p->ID, p->StableID);
      dropped.insert(i);
      continue;
    }
    const std::vector<uint8_t> sig(p->KeySignature.begin(), p->KeySignature.end());
    auto details = st.authority.NodeKeyAuthorizedWithDetails(p->Key, sig);
    if (!details.ok()) {
      logf("Veldnet lock is dropping peer %v(%v) due to failed signature check: %v", p->ID, p->StableID,
           details.error());
      dropped.insert(i);
      continue;
    }
    // A peer can verify without having rotation details, in which case there is nothing to track.
    if (*details) tracker.addRotationDetails(p->Key, **details);
  }
  const std::optional<std::set<key::NodePublic>> obsolete = tracker.obsoleteKeys();

  if (dropped.empty() && !obsolete) {
    st.filtered.reset();
  } else {
    std::vector<veldcfg::NodeView> kept;
    kept.reserve(nm.Peers.size());
    std::map<veldcfg::NodeID, ipnstate::VKAPeer> filtered;
    for (size_t i = 0; i < nm.Peers.size(); ++i) {
      const veldcfg::NodeView& pv = nm.Peers[i];
      const veldcfg::Node* p = pv.get();
      if (!p) continue;
      const bool is_obsolete = obsolete && obsolete->contains(p->Key);
      if (!dropped.contains(i) && !is_obsolete) {
        kept.push_back(pv);
        continue;
      }
      if (is_obsolete) logf("Veldnet lock is dropping peer %v(%v) due to key rotation", p->ID, p->StableID);
      // Keyed by node ID, so if two removed entries share an ID the later one is kept.
      filtered[p->ID] = vkaStateFromPeer(*p);
    }
    nm.Peers = std::move(kept);
    st.filtered = std::move(filtered);
  }

  // The self check comes after the peers are filtered, so a locked-out node still gets the
  // filtered list along with the error.
  if (const veldcfg::Node* self = nm.SelfNode.get()) {
    const std::vector<uint8_t> sig(self->KeySignature.begin(), self->KeySignature.end());
    if (!st.authority.NodeKeyAuthorizedWithDetails(self->Key, sig).ok()) {
      return platform::NewError(platform::Sprintf(
          "this node is locked out; it will not have connectivity until it is signed. For more info, see %s",
          kLockedOutHelpURL));
    }
  }
  return {};
}

void LocalBackend::vkaFilterNetmapLocked(netmap::NetworkMap& nm) {
  // Without an authority nothing is locked out.
  health.SetVKAHealth(vka ? vkaFilterNetmap(*vka, nm, logf) : platform::Error());
}

// Rewrites the list in place, keeping its length and order. Mutations that are neither upserts nor
// removals pass through unchanged.
std::vector<netmap::NodeMutationPtr> LocalBackend::vkaFilterDeltaMutsLocked(std::vector<netmap::NodeMutationPtr> muts) {
  if (!vka || skipNKSVerification()) return muts;
  for (netmap::NodeMutationPtr& m : muts) {
    if (const auto* up = dynamic_cast<const netmap::NodeMutationUpsert*>(m.get())) {
      const veldcfg::Node* n = up->Node.get();
      if (!n || n->UnsignedPeerAPIOnly) continue;
      std::string reason;
      if (n->KeySignature.empty()) {
        reason = "missing signature";
      } else {
        const std::vector<uint8_t> sig(n->KeySignature.begin(), n->KeySignature.end());
        auto details = vka->authority.NodeKeyAuthorizedWithDetails(n->Key, sig);
        if (!details.ok()) reason = platform::Sprintf("failed signature check: %v", details.error());
      }
      // An empty reason means that the signature verified, and the upsert goes on as it came.
      if (reason.empty()) continue;
      logf("Veldnet lock is dropping delta-upserted peer %v(%v) due to %v", n->ID, n->StableID, reason);
      if (!vka->filtered) vka->filtered.emplace();
      (*vka->filtered)[n->ID] = vkaStateFromPeer(*n);
      // A removal, rather than just leaving the upsert out, also takes away a version of the peer
      // installed earlier. It must come last: n points into the mutation that m releases here.
      m = std::make_shared<netmap::NodeMutationRemove>(n->ID);
    } else if (dynamic_cast<const netmap::NodeMutationRemove*>(m.get())) {
      // A peer that is gone from the network should no longer be listed as filtered out.
      if (vka->filtered) vka->filtered->erase(m->NodeIDBeingMutated());
    }
  }
  return muts;
}

}  // namespace vd::ipnlocal
