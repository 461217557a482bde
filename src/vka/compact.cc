/*
 * Decides which updates survive by letting four passes set bits in one shared map from hash to
 * flags, then writes the result to the store. Compact seeds the map with the listed hashes and
 * runs the passes in a fixed order, because each reads bits set by those before it: age, active
 * chain, descendants, then connections back to the chain. The last two passes take the retained
 * hashes as their starting points. The chain pass proposes the new last active ancestor, and the
 * connection pass may move it further back.
 */
#include "vka/compact.h"

namespace vd::vka {

using platform::Error;
using platform::Errorf;
using platform::NewError;
using platform::Result;

Error markYoungAUMs(CompactableChonk& storage, Verdicts& verdict, platform::Duration min_age) {
  // The system's clock, also for a store with a clock of its own.
  const platform::Time threshold = platform::Time::Now().Add(-min_age);
  for (auto& [h, v] : verdict) {
    Result<platform::Time> t = storage.CommitTime(h);
    if (!t.ok()) return t.error();
    // With a minimum age of 24 hours and the clock at noon, an update committed at 13:00 yesterday
    // is after the threshold and marked; one from 11:00 yesterday is not.
    if (t->After(threshold)) v |= retainStateYoung;
  }
  return {};
}

Result<AUMHash> markActiveChain(Chonk& storage, Verdicts& verdict, int min_chain, const AUMHash& head) {
  Result<AUM> next = storage.AUM(head);
  if (!next.ok()) return next.error();
  AUM cur = std::move(*next);
  // Keep phase: the first MinChain updates, whatever their kinds.
  for (int i = 0; i < min_chain; i++) {
    const AUMHash h = cur.Hash();
    verdict[h] |= retainStateActive;
    auto [parent, ok] = cur.Parent();
    // A chain that ends within the keep phase, at a genesis or at a parent the store lacks, makes
    // its last held update the target whatever its kind, and no candidates are marked.
    if (!ok) return h;
    Result<AUM> p = storage.AUM(parent);
    if (!p.ok()) {
      if (p.error() == ErrNotFound) return h;
      return Errorf("reading active chain (retainStateActive) (%d, %v): %w", i, parent, p.error());
    }
    cur = std::move(*p);
  }
  // Search phase: on to a checkpoint that is old enough, or a genesis.
  for (;;) {
    const AUMHash h = cur.Hash();
    retainState& v = verdict[h];
    v |= retainStateActive;
    auto [parent, ok] = cur.Parent();
    // The young bit must already be set by markYoungAUMs. A young checkpoint is passed over unless
    // it has no parent. With min_chain = 2 this search starts at the third update, which is marked
    // active as well.
    if (cur.MessageKind == AUMKind::AUMCheckpoint && (!(v & retainStateYoung) || !ok)) break;
    Result<AUM> p = storage.AUM(parent);
    // A parent that is not found is an error here, unlike in the keep phase: no suitable
    // checkpoint has been reached yet, so there is no target to return.
    if (!p.ok()) return Errorf("searching for compaction target (%v): %w", parent, p.error());
    cur = std::move(*p);
  }
  const AUMHash target = cur.Hash();
  // Candidate marking: the target's ancestors, as far as the store holds them.
  for (;;) {
    auto [parent, ok] = cur.Parent();
    if (!ok) break;
    // The candidate bit lies outside retainStateRetained, so it keeps nothing by itself; it only
    // lets markAncestorIntersectionAUMs recognise the history before the target.
    verdict[parent] |= retainStateCandidate;
    Result<AUM> p = storage.AUM(parent);
    if (!p.ok()) {
      if (p.error() == ErrNotFound) break;
      return Errorf("reading active chain (retainStateCandidate, %v): %w", parent, p.error());
    }
    cur = std::move(*p);
  }
  return target;
}

Error markDescendantAUMs(Chonk& storage, Verdicts& verdict) {
  std::vector<AUMHash> scan;
  scan.reserve(verdict.size());
  // The starting hashes are copied out first because verdict[h] below can insert, and a rehash
  // would invalidate the iterators of this loop.
  for (const auto& [h, v] : verdict) {
    if (v & retainStateRetained) scan.push_back(h);
  }
  while (!scan.empty()) {
    std::vector<AUMHash> next;
    for (const AUMHash& h : scan) {
      retainState& v = verdict[h];
      // The bit doubles as a visited mark, so an update reached from several retained ones has its
      // children read once. The starting updates get it too.
      if (v & retainStateDescendant) continue;
      v |= retainStateDescendant;
      Result<std::vector<AUM>> children = storage.ChildAUMs(h);
      if (!children.ok()) return children.error();
      for (const AUM& c : *children) next.push_back(c.Hash());
    }
    scan = std::move(next);
  }
  return {};
}

Result<AUMHash> markAncestorIntersectionAUMs(Chonk& storage, Verdicts& verdict, AUMHash candidate) {
  std::vector<AUMHash> scan;
  scan.reserve(verdict.size());
  for (const auto& [h, v] : verdict) {
    // The target is left out because its parent normally is a candidate: walking up from it would
    // count as a meeting and needlessly pull the target back.
    if ((v & retainStateRetained) && h != candidate) scan.push_back(h);
  }
  bool moved = false;
  while (!scan.empty()) {
    std::vector<AUMHash> next;
    for (const AUMHash& h : scan) {
      if (verdict[h] & retainStateAncestor) continue;
      verdict[h] |= retainStateAncestor;
      Result<AUM> a = storage.AUM(h);
      if (!a.ok()) return Errorf("reading %v: %w", h, a.error());
      auto [parent, ok] = a->Parent();
      if (!ok) return NewError("reached genesis AUM without intersecting with candidate ancestor");
      const retainState pv = verdict[parent];
      // A retained parent already connects this branch; if that parent needs a connection of its
      // own, its own entry in the scan provides it.
      if (pv & retainStateRetained) continue;
      if (pv & retainStateCandidate) {
        // The connection meets the history before the target: keep the path
        // from here down to the target.
        candidate = parent;
        // The path from an earlier meeting point to the target is already retained and stops at
        // the check above, so a further meeting can only move the candidate to an older update.
        verdict[parent] |= retainStateAncestor;
        AUMHash cur = parent;
        for (;;) {
          Result<std::vector<AUM>> children = storage.ChildAUMs(cur);
          if (!children.ok()) return Errorf("reading children %v: %w", cur, children.error());
          bool found = false;
          for (const AUM& c : *children) {
            const AUMHash ch = c.Hash();
            const retainState cv = verdict[ch];
            // The candidate bit picks the child on the old chain, since side branches lack it. The
            // target is active, which ends the walk just before it.
            if ((cv & retainStateCandidate) && !(cv & retainStateActive)) {
              verdict[ch] |= retainStateAncestor;
              cur = ch;
              found = true;
              break;
            }
          }
          if (!found) break;
        }
        moved = true;
      }
      // After a meeting this parent already has the ancestor bit, so the next round skips it.
      next.push_back(parent);
    }
    scan = std::move(next);
  }
  if (!moved) return candidate;

  // The nearest checkpoint at or above the new candidate.
  Result<AUM> a = storage.AUM(candidate);
  if (!a.ok()) return Errorf("searching for compaction target (%v): %w", candidate, a.error());
  AUM cur = std::move(*a);
  // Say G, a checkpoint, is followed by A, then the target B, and a young X also has A as parent.
  // X meets the history at A, and this loop goes from A to G, marks both active and returns G.
  for (;;) {
    const AUMHash h = cur.Hash();
    verdict[h] |= retainStateActive;
    if (cur.MessageKind == AUMKind::AUMCheckpoint) return h;
    auto [parent, ok] = cur.Parent();
    if (!ok) return NewError("reached genesis AUM without finding an appropriate candidateAncestor");
    Result<AUM> p = storage.AUM(parent);
    if (!p.ok()) return Errorf("searching for compaction target (%v): %w", parent, p.error());
    cur = std::move(*p);
  }
}

std::pair<AUMHash, Error> Compact(CompactableChonk& storage, const AUMHash& head, const CompactionOptions& opts) {
  if (opts.MinChain == 0) return {AUMHash(), NewError("opts.MinChain must be set")};
  if (opts.MinAge == platform::Duration(0)) return {AUMHash(), NewError("opts.MinAge must be set")};
  Result<std::vector<AUMHash>> all = storage.AllAUMs();
  if (!all.ok()) return {AUMHash(), Errorf("AllAUMs: %w", all.error())};
  Verdicts verdict;
  verdict.reserve(all->size());
  for (const AUMHash& h : *all) verdict.emplace(h, 0);

  if (Error err = markYoungAUMs(storage, verdict, opts.MinAge)) return {AUMHash(), Errorf("marking young AUMs: %w", err)};
  Result<AUMHash> candidate = markActiveChain(storage, verdict, opts.MinChain, head);
  if (!candidate.ok()) return {AUMHash(), Errorf("marking active chain: %w", candidate.error())};
  if (Error err = markDescendantAUMs(storage, verdict)) return {AUMHash(), Errorf("marking descendant AUMs: %w", err)};
  Result<AUMHash> ancestor = markAncestorIntersectionAUMs(storage, verdict, *candidate);
  if (!ancestor.ok()) return {AUMHash(), Errorf("marking ancestor intersection: %w", ancestor.error())};

  // Only what the store listed is purged: the passes also mark hashes it
  // never held (the target's parent, marked as a candidate before its read
  // failed), and purging those would fail on a store that refuses unknown
  // hashes, at every later compaction too.
  std::vector<AUMHash> purge;
  purge.reserve(all->size());
  for (const AUMHash& h : *all) {
    // A candidate that was also marked as an ancestor has 0x18, and 0x18 & 0x0F is 0x08, so it
    // stays; a plain candidate has 0x10, which masks to 0 and is purged.
    if (!(verdict[h] & retainStateRetained)) purge.push_back(h);
  }
  // Written before the purge so that the store does not go on naming an ancestor that the purge
  // may have removed. If this write fails, nothing is purged.
  if (Error err = storage.SetLastActiveAncestor(*ancestor)) return {AUMHash(), err};
  return {*ancestor, storage.PurgeAUMs(purge)};
}

}  // namespace vd::vka
