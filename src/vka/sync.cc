// Sync offers, the intersection of two histories, and the updates the other
// side lacks.

#include "vka/sync.h"

#include "platform/fmt/fmt.h"
#include "vka/authority.h"

namespace vd::vka {

using platform::Errorf;
using platform::Result;

const platform::Error ErrNoIntersection = platform::NewError("no intersection");

SyncOfferText FromSyncOffer(const SyncOffer& offer) {
  SyncOfferText out{.head = offer.Head.String(), .ancestors = {}};
  out.ancestors.reserve(offer.Ancestors.size());
  for (const AUMHash& h : offer.Ancestors) out.ancestors.push_back(h.String());
  return out;
}

Result<SyncOffer> ToSyncOffer(std::string_view head, const std::vector<std::string>& ancestors) {
  SyncOffer out;
  if (platform::Error err = out.Head.UnmarshalText(head)) return Errorf("head.UnmarshalText: %v", err);
  out.Ancestors.resize(ancestors.size());
  for (size_t i = 0; i < ancestors.size(); ++i) {
    if (platform::Error err = out.Ancestors[i].UnmarshalText(ancestors[i])) {
      return Errorf("ancestor[%d].UnmarshalText: %v", i, err);
    }
  }
  return out;
}

Result<SyncOffer> Authority::SyncOffer(Chonk& storage) const {
  vka::SyncOffer out;
  out.Head = Head();
  const AUMHash oldest = oldestAncestor.Hash();
  AUMHash cursor = out.Head;
  for (int i = 0; i < kMaxSyncIter; ++i) {
    Result<vka::AUM> a = storage.AUM(cursor);
    if (!a.ok()) {
      // A missing update ends the walk quietly, as the stored history may stop there; other
      // storage errors fail the whole offer.
      if (a.error() == ErrNotFound) break;
      return a.error();
    }
    // This test comes before the checkpoint test because the oldest ancestor is appended after the
    // loop; if it is a checkpoint itself, it would otherwise be listed twice.
    if (cursor == oldest) break;
    if (a->MessageKind == AUMKind::AUMCheckpoint) out.Ancestors.push_back(cursor);
    auto [parent, ok] = a->Parent();
    if (!ok) break;
    cursor = parent;
  }
  out.Ancestors.push_back(oldest);
  return out;
}

Result<intersection> computeSyncIntersection(Chonk& storage, const SyncOffer& ours, const SyncOffer& theirs) {
  // Equal heads settle the question without reading storage.
  if (ours.Head == theirs.Head) return intersection{.upToDate = true, .headIntersection = ours.Head};

  // Their head on our chain: they are behind us.
  Result<vka::AUM> their_head = storage.AUM(theirs.Head);
  // Only a head that we hold can be on our chain, so an unknown one skips the walk. A head that we
  // hold on another branch is not met by the walk, and the search goes on with the ancestors.
  if (their_head.ok()) {
    AUMHash cursor = ours.Head;
    for (int i = 0; i < kMaxSyncIter; ++i) {
      Result<vka::AUM> a = storage.AUM(cursor);
      if (!a.ok()) {
        if (a.error() == ErrNotFound) break;
        return a.error();
      }
      // With a chain A, B, C, our head C and their head A, the cursor goes C, B, A and stops here
      // with A.
      if (cursor == theirs.Head) return intersection{.headIntersection = cursor};
      auto [parent, ok] = a->Parent();
      if (!ok) break;
      cursor = parent;
    }
  } else if (their_head.error() != ErrNotFound) {
    return their_head.error();
  }

  // A shared ancestor from which our fork choice leads to our head, the
  // newest first.
  for (const AUMHash& ancestor : theirs.Ancestors) {
    Result<vka::State> state = computeStateAt(storage, kMaxIter, ancestor);
    if (!state.ok()) {
      // An ancestor that we lack rules out only itself; the next one offered may still be shared.
      if (state.error() == ErrNotFound) continue;
      return Errorf("computeStateAt: %v", state.error());
    }
    Result<Advance> end = fastForward(storage, kMaxIter, *state, [&](const vka::AUM& cur, const vka::State&) {
      return cur.Hash() == ours.Head;
    });
    if (!end.ok()) return end.error();
    // An ok result alone does not say that our head was reached, so the update at which the walk
    // ended is compared again.
    if (end->next && end->next->Hash() == ours.Head) return intersection{.zodaIntersection = ancestor};
  }
  return ErrNoIntersection;
}

Result<std::vector<vka::AUM>> Authority::MissingAUMs(Chonk& storage, const vka::SyncOffer& remote) const {
  Result<vka::SyncOffer> local = SyncOffer(storage);
  if (!local.ok()) return Errorf("local syncOffer: %v", local.error());
  Result<intersection> meet = computeSyncIntersection(storage, *local, remote);
  if (!meet.ok()) return Errorf("intersection: %v", meet.error());
  if (meet->upToDate) return std::vector<vka::AUM>{};

  // An intersection that is not upToDate has exactly one of the two set, so the second dereference
  // is valid whenever the first is empty.
  const AUMHash from = meet->headIntersection ? *meet->headIntersection : *meet->zodaIntersection;
  Result<vka::State> state = computeStateAt(storage, kMaxIter, from);
  if (!state.ok()) return state.error();
  std::vector<vka::AUM> out;
  Result<Advance> end = fastForward(storage, kMaxIter, *state, [&](const vka::AUM& cur, const vka::State&) {
    // The other side already has the starting update, so it is left out. Returning false keeps the
    // walk going to its end. After a shared ancestor instead of a head, the list can include
    // updates that the other side holds.
    if (cur.Hash() != from) out.push_back(cur);
    return false;
  });
  if (!end.ok()) return end.error();
  return out;
}

}  // namespace vd::vka
