/*
 * Chooses the active chain among stored updates, replays it into a key state, and verifies new
 * updates on top of it. Opening, and an inform that does not simply extend the head, go through
 * computeActiveChain: back from the heads to an oldest ancestor, then forward again by rank. One
 * replay loop serves both that and the state at a given hash, with an Advancer choosing among
 * children. Replay applies stored updates without calling aumVerify, so updates must be verified
 * before they are committed. An Authority keeps its head, oldest ancestor and state but no
 * storage; callers pass in the store it was built from.
 */
#include "vka/authority.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace vd::vka {

using platform::Error;
using platform::Errorf;
using platform::NewError;
using platform::Result;

// ---- chain selection ----

Result<std::vector<chain>> computeChainCandidates(Chonk& storage, const std::optional<AUMHash>& last_known_oldest,
                                                  int max_iter) {
  // Starts a candidate at each head and moves the candidates back one parent per pass, until a
  // pass loads nothing. That last pass counts towards the limit: with max_iter 3, a chain of two
  // parent steps returns in the third pass, and one of three steps ends in the limit error.
  Result<std::vector<vka::AUM>> heads = storage.Heads();
  if (!heads.ok()) return Errorf("reading heads: %v", heads.error());
  std::vector<std::pair<AUMHash, chain>> sorted;
  sorted.reserve(heads->size());
  for (vka::AUM& h : *heads) {
    chain c;
    // The copy has to come before the move, which empties h.
    c.Oldest = h;
    c.Head = std::move(h);
    sorted.emplace_back(c.Head.Hash(), std::move(c));
  }
  // Sorting by hash makes the candidate order independent of the order in which storage lists its
  // heads, so a choice by position in computeActiveAncestor comes out the same for the same store.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<chain> out;
  out.reserve(sorted.size());
  for (auto& [_, c] : sorted) out.push_back(std::move(c));

  for (int pass = 0; pass < max_iter; pass++) {
    bool advanced = false;
    for (chain& c : out) {
      auto [parent, ok] = c.Oldest.Parent();
      if (!ok) continue;
      Result<vka::AUM> p = storage.AUM(parent);
      if (!p.ok()) {
        // The walk reached a purged or never-received update.
        if (p.error() == ErrNotFound) continue;
        return Errorf("reading parent %s: %v", parent, p.error());
      }
      c.Oldest = std::move(*p);
      // The flag is not cleared when the walk goes on past the last known ancestor, so Oldest may
      // end up older than it.
      if (last_known_oldest && parent == *last_known_oldest) c.chainsThroughActive = true;
      advanced = true;
    }
    if (!advanced) return out;
  }
  return Errorf("iteration limit exceeded (%d)", max_iter);
}

// Returns the hash from which the active chain is replayed. Forks of one history usually end at
// the same oldest update, and a single distinct ancestor needs no flag. With several, an unflagged
// one is not chosen. An empty list ends in the error too, so computeActiveChain tests for that
// first.
Result<AUMHash> computeActiveAncestor(const std::vector<chain>& chains) {
  // Distinct oldest updates in candidate order, each with the flag of the
  // last candidate that shares it.
  std::vector<std::pair<AUMHash, bool>> ancestors;
  for (const chain& c : chains) {
    const AUMHash h = c.Oldest.Hash();
    auto it = std::find_if(ancestors.begin(), ancestors.end(), [&](const auto& a) { return a.first == h; });
    if (it == ancestors.end()) {
      ancestors.emplace_back(h, c.chainsThroughActive);
    } else {
      it->second = c.chainsThroughActive;
    }
  }
  if (ancestors.size() == 1) return ancestors[0].first;
  // Several flagged: the first in candidate order (heads sorted by hash).
  for (const auto& [h, through] : ancestors) {
    if (through) return h;
  }
  return NewError("multiple distinct chains");
}

// Picks one of several children of the same parent: highest weight under the parent's state, then
// a key removal before other kinds, then the lowest hash. With weights 5, 8 and 8, where the third
// removes a key, the third wins. No rule depends on the order of the candidates, so stores holding
// the same ones agree. The list must not be empty, as the minimum is dereferenced.
vka::AUM pickNextAUM(const vka::State& state, std::vector<vka::AUM>& candidates) {
  if (candidates.size() == 1) return candidates[0];
  struct Ranked {
    uint64_t weight;
    bool remove;
    AUMHash hash;
    size_t index;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); i++) {
    ranked.push_back({candidates[i].Weight(state), candidates[i].MessageKind == AUMKind::AUMRemoveKey,
                      candidates[i].Hash(), i});
  }
  const Ranked& best = *std::min_element(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    if (a.remove != b.remove) return a.remove;
    return a.hash < b.hash;
  });
  return candidates[best.index];
}

Result<Advance> advanceByPrimary(const vka::State& state, std::vector<vka::AUM>& candidates) {
  // No children means the end of the chain: next stays empty, which the replay loop takes as its
  // signal to stop.
  if (candidates.empty()) return Advance{std::nullopt, state};
  vka::AUM next = pickNextAUM(state, candidates);
  Result<vka::State> s = state.applyVerifiedAUM(next);
  if (!s.ok()) return Errorf("advancing state: %v", s.error());
  return Advance{std::move(next), std::move(*s)};
}

Result<Advance> fastForwardWithAdvancer(Chonk& storage, int max_iter, const vka::State& start,
                                        const Advancer& advancer, const StopTest& done) {
  // The update named by LastAUMHash is already part of start, so the loop applies its descendants
  // and not that update itself. On success next is set, if only to the starting update, and
  // computeActiveChain dereferences it on that ground.
  if (!start.LastAUMHash) return NewError("invalid initial state");
  Result<vka::AUM> cursor = storage.AUM(*start.LastAUMHash);
  if (!cursor.ok()) return Errorf("reading next (%v): %v", *start.LastAUMHash, cursor.error());
  vka::AUM cur = std::move(*cursor);
  vka::State state = start;
  for (int i = 0; i < max_iter; i++) {
    // Testing before the children are read means that a start which already meets the condition is
    // returned without a step.
    if (done && done(cur, state)) return Advance{std::move(cur), std::move(state)};
    const AUMHash h = cur.Hash();
    Result<std::vector<vka::AUM>> children = storage.ChildAUMs(h);
    if (!children.ok()) return Errorf("getting children of %X: %v", h, children.error());
    // The children are this turn's own copy, so an advancer may move its choice out of them.
    Result<Advance> next = advancer(state, *children);
    if (!next.ok()) return Errorf("advance %X: %v", h, next.error());
    if (!next->next) return Advance{std::move(cur), std::move(state)};
    cur = std::move(*next->next);
    state = std::move(next->state);
  }
  return Errorf("iteration limit exceeded (%d)", max_iter);
}

Result<Advance> fastForward(Chonk& storage, int max_iter, const vka::State& start, const StopTest& done) {
  return fastForwardWithAdvancer(storage, max_iter, start, advanceByPrimary, done);
}

// Walks back from wanted to an update whose state needs no parent, then replays forward over the
// hashes noted on the way. If wanted is two updates after a checkpoint, the path holds three
// hashes, the checkpoint supplies the anchor, and the other two are applied in order, even where a
// sibling outranks one of them.
Result<vka::State> computeStateAt(Chonk& storage, int max_iter, const AUMHash& wanted) {
  Result<vka::AUM> top = storage.AUM(wanted);
  if (!top.ok()) return top.error();

  std::unordered_set<AUMHash, AUMHashHasher> path;
  vka::State anchor;
  vka::AUM cur = std::move(*top);
  for (int i = 0;; i++) {
    path.insert(cur.Hash());
    if (cur.MessageKind == AUMKind::AUMCheckpoint && cur.State) {
      // The anchor has to name cur as its last update, because the replay looks up its starting
      // point there.
      anchor = cur.State->cloneForUpdate(cur);
      break;
    }
    auto [parent, ok] = cur.Parent();
    if (!ok) {
      // An update without a parent starts from an empty key state, so removing or changing a key
      // has nothing to act on. A checkpoint that carries its state was already taken above.
      if (cur.MessageKind != AUMKind::AUMAddKey && cur.MessageKind != AUMKind::AUMNoOp) {
        return Errorf("invalid genesis update: %+v", cur);
      }
      Result<vka::State> s = vka::State().applyVerifiedAUM(cur);
      if (!s.ok()) return Errorf("applying genesis (%+v): %v", cur, s.error());
      anchor = std::move(*s);
      break;
    }
    // Checked before the next load, so at most max_iter parents are read: with 2, wanted and two
    // ancestors are looked at.
    if (i >= max_iter) return Errorf("iteration limit exceeded (%d)", max_iter);
    Result<vka::AUM> p = storage.AUM(parent);
    if (!p.ok()) return Errorf("reading parent (%v): %v", parent, p.error());
    cur = std::move(*p);
  }

  // Weight plays no part here, since wanted may lie on a fork that lost. Finding no match is an
  // error and not the end of the chain, because the stop test ends the replay at wanted before its
  // children are read.
  const Advancer along_path = [&](const vka::State& state, std::vector<vka::AUM>& candidates) -> Result<Advance> {
    for (vka::AUM& c : candidates) {
      if (!path.contains(c.Hash())) continue;
      Result<vka::State> s = state.applyVerifiedAUM(c);
      if (!s.ok()) return Errorf("advancing state: %v", s.error());
      return Advance{std::move(c), std::move(*s)};
    }
    return NewError("no candidate matching path");
  };
  Result<Advance> r = fastForwardWithAdvancer(
      storage, max_iter, anchor, along_path, [&](const vka::AUM&, const vka::State& s) {
        return s.LastAUMHash && *s.LastAUMHash == wanted;
      });
  if (!r.ok()) return r.error();
  // Holds the promise to callers, whatever ended the replay: the state returned is the one right
  // after wanted and not that of some other update.
  if (!r->state.LastAUMHash || *r->state.LastAUMHash != wanted) return NewError("unexpected fastForward outcome");
  return std::move(r->state);
}

// The candidates' heads serve to find the oldest update. The head returned is the one the ranked
// replay reaches from there, so among forks the ranking decides, not the order of the heads.
Result<chain> computeActiveChain(Chonk& storage, const std::optional<AUMHash>& last_known_oldest, int max_iter) {
  Result<std::vector<chain>> chains = computeChainCandidates(storage, last_known_oldest, max_iter);
  if (!chains.ok()) return Errorf("computing candidates: %v", chains.error());
  if (chains->empty()) return NewError("no chain candidates in AUM storage");
  Result<AUMHash> ancestor = computeActiveAncestor(*chains);
  if (!ancestor.ok()) return Errorf("computing ancestor: %v", ancestor.error());
  Result<vka::AUM> oldest = storage.AUM(*ancestor);
  if (!oldest.ok()) return oldest.error();
  chain out;
  out.Oldest = *oldest;
  out.Head = std::move(*oldest);
  Result<vka::State> s = computeStateAt(storage, max_iter, *ancestor);
  if (!s.ok()) return Errorf("bootstrapping state: %v", s.error());
  Result<Advance> ff = fastForward(storage, max_iter, *s, nullptr);
  if (!ff.ok()) return Errorf("fast forward: %v", ff.error());
  out.Head = std::move(*ff->next);
  out.state = std::move(ff->state);
  return out;
}

// An update fits only the state left by its parent. An update without a parent and a state without
// a last update are both refused, which is why a genesis has to skip this check.
Error checkParent(const vka::AUM& update, const vka::State& state) {
  auto [parent, ok] = update.Parent();
  if (!ok) return NewError("aum has no parent");
  if (!state.LastAUMHash) return NewError("cannot check update parent hash against a state with no previous AUM");
  if (parent != *state.LastAUMHash) {
    return Errorf("aum with parent %x cannot be applied to a state with parent %x", parent, *state.LastAUMHash);
  }
  return {};
}

// Checks form, then the link to the parent, then signatures. Each signature must name a key in the
// state and verify under it, so one signature by an unknown key fails the update even when the
// others are good. For a genesis the caller passes the state the update itself carries.
Error aumVerify(const vka::AUM& update, const vka::State& state, bool is_genesis) {
  if (Error err = update.StaticValidate()) return Errorf("invalid: %v", err);
  if (!is_genesis) {
    if (Error err = checkParent(update, state)) return err;
  }
  if (update.Signatures.empty()) return NewError("unsigned AUM");
  // The digest leaves the signatures out, so it is the same for each signer and is computed once.
  const AUMSigHash sig_hash = update.SigHash();
  for (size_t i = 0; i < update.Signatures.size(); i++) {
    const Signature& sig = update.Signatures[i];
    Result<vka::Key> key = state.GetKey(KeyID(sig.KeyID.begin(), sig.KeyID.end()));
    if (!key.ok()) return Errorf("bad keyID on signature %d: %v", i, key.error());
    if (Error err = signatureVerify(sig, sig_hash, *key)) return Errorf("signature %d: %v", i, err);
  }
  // Without its last key the state could verify no further update, and the log could not be
  // continued.
  if (update.MessageKind == AUMKind::AUMRemoveKey && state.Keys.size() == 1) {
    Result<KeyID> id = state.Keys[0].ID();
    if (id.ok() && id->vec() == update.KeyID.vec()) return NewError("cannot remove the last key in the state");
  }
  return {};
}

// ---- obtaining an authority ----

Result<Authority> Authority::Open(Chonk& storage) {
  // A store with no recorded ancestor gives an empty value. Selection then succeeds only if the
  // candidates share one oldest update, as no candidate can be flagged.
  Result<std::optional<AUMHash>> last = storage.LastActiveAncestor();
  if (!last.ok()) return Errorf("reading last ancestor: %v", last.error());
  Result<chain> c = computeActiveChain(storage, *last, kMaxIter);
  if (!c.ok()) return Errorf("active chain: %v", c.error());
  Authority a;
  a.head = std::move(c->Head);
  a.oldestAncestor = std::move(c->Oldest);
  a.state = std::move(c->state);
  return a;
}

Result<Authority> Authority::Bootstrap(Chonk& storage, const vka::AUM& bootstrap) {
  // The store must have no heads, so the checkpoint becomes the start of the only chain. The
  // ancestor is recorded after the commit and before Open, which reads it back to select the
  // chain.
  Result<std::vector<vka::AUM>> heads = storage.Heads();
  if (!heads.ok()) return Errorf("reading heads: %v", heads.error());
  if (!heads->empty()) return NewError("veldchonk is not empty");
  if (bootstrap.MessageKind != AUMKind::AUMCheckpoint) {
    return Errorf("bootstrap AUMs must be checkpoint messages, got %v", bootstrap.MessageKind);
  }
  if (!bootstrap.State) return NewError("bootstrap AUM is missing state");
  // The signatures are checked against the keys in the checkpoint's own state, so a genesis must
  // be signed by keys it introduces.
  if (Error err = aumVerify(bootstrap, *bootstrap.State, true)) return Errorf("invalid bootstrap: %v", err);
  if (Error err = storage.CommitVerifiedAUMs({bootstrap})) return Errorf("commit: %v", err);
  if (Error err = storage.SetLastActiveAncestor(bootstrap.Hash())) return Errorf("set ancestor: %v", err);
  return Open(storage);
}

Result<Authority> Authority::Create(Chonk& storage, const vka::State& state, const Signer& signer,
                                    vka::AUM* genesis) {
  *genesis = vka::AUM();
  vka::AUM g;
  g.MessageKind = AUMKind::AUMCheckpoint;
  g.State = state;
  // The state is validated before the signer is asked, so an invalid one costs no signature. The
  // output parameter is filled once signing has succeeded and before Bootstrap, so the caller
  // still has the signed genesis if storing it fails.
  if (Error err = g.StaticValidate()) return Errorf("invalid state: %v", err);
  Result<std::vector<Signature>> sigs = signer.SignAUM(g.SigHash());
  if (!sigs.ok()) return Errorf("signing failed: %v", sigs.error());
  for (Signature& s : *sigs) g.Signatures.push_back(std::move(s));
  *genesis = g;
  return Bootstrap(storage, g);
}

// ---- informing ----

Result<Authority> Authority::InformIdempotent(Chonk& storage, const std::vector<vka::AUM>& updates) const {
  // Updates are committed together after the loop. An invalid one therefore stops the call with
  // nothing written, and this object stays as it was.
  if (updates.empty()) return NewError("inform called with empty slice");
  // Holds the state after each update seen, starting with the current head. Updates later in the
  // batch find their parent's state here, since earlier ones are not yet in storage for
  // computeStateAt to read. Parents must come before their children in the list for this to work.
  std::unordered_map<AUMHash, vka::State, AUMHashHasher> memo;
  memo.emplace(Head(), state);
  std::vector<vka::AUM> to_commit;
  AUMHash prev = Head();
  AUMHash last;
  bool head_chain = true;
  for (size_t i = 0; i < updates.size(); i++) {
    const vka::AUM& update = updates[i];
    const AUMHash hash = update.Hash();
    // A known update is neither verified nor committed again; any failure of
    // the lookup makes it count as new.
    if (storage.AUM(hash).ok()) {
      // A known update has no entry in the memo, so the shortcut after the commit cannot rely on
      // the whole batch any more.
      head_chain = false;
      continue;
    }
    auto [parent, ok] = update.Parent();
    if (!ok) return Errorf("update %d: missing parent", i);
    auto it = memo.find(parent);
    if (it == memo.end()) {
      Result<vka::State> s = computeStateAt(storage, kMaxIter, parent);
      if (!s.ok()) return Errorf("update %d computing state: %v", i, s.error());
      it = memo.emplace(parent, std::move(*s)).first;
    }
    if (Error err = aumVerify(update, it->second, false)) return Errorf("update %d invalid: %v", i, err);
    Result<vka::State> next = it->second.applyVerifiedAUM(update);
    if (!next.ok()) return Errorf("update %d cannot be applied: %v", i, next.error());
    // Assigning rather than only inserting covers an update listed twice: the second copy is not
    // in storage yet either and is processed again.
    memo.insert_or_assign(hash, std::move(*next));
    // Stays true while each update has the one before it as parent, beginning at the head. Two
    // updates that both name the head as parent are a fork, and the second clears it.
    head_chain = head_chain && parent == prev;
    prev = hash;
    last = hash;
    to_commit.push_back(update);
  }
  if (Error err = storage.CommitVerifiedAUMs(to_commit)) return Errorf("commit: %v", err);

  Authority out;
  // The batch extends the head in one line, so the state after its last update is the new state
  // and the chain need not be recomputed.
  if (head_chain) {
    out.head = updates.back();
    out.oldestAncestor = oldestAncestor;
    out.state = memo.at(last);
    return out;
  }
  // Naming the present ancestor lets a candidate that passes through it win over unrelated
  // histories. The replay sees the updates just committed, so a new fork may replace the current
  // head, or lose to it and leave it in place.
  Result<chain> c = computeActiveChain(storage, oldestAncestor.Hash(), kMaxIter);
  if (!c.ok()) return Errorf("recomputing active chain: %v", c.error());
  out.head = std::move(c->Head);
  out.oldestAncestor = std::move(c->Oldest);
  out.state = std::move(c->state);
  return out;
}

Error Authority::Inform(Chonk& storage, const std::vector<vka::AUM>& updates) {
  // The object is replaced after full success; on an error it keeps its old head and state.
  Result<Authority> next = InformIdempotent(storage, updates);
  if (!next.ok()) return next.error();
  *this = std::move(*next);
  return {};
}

// ---- node keys and the state ----

Result<std::optional<RotationDetails>> Authority::NodeKeyAuthorizedWithDetails(const key::NodePublic& nk,
                                                                               std::span<const uint8_t> nks) const {
  NodeKeySignature sig;
  if (Error err = sig.Unserialize(nks)) return Errorf("unserialize: %v", err);
  if (sig.SigKind == SigKind::SigCredential) return NewError("credential signatures cannot authorize nodes on their own");
  Result<KeyID> id = sig.authorizingKeyID();
  if (!id.ok()) return id.error();
  // The authorizing key is looked up in the present state, so removing a key from the log
  // withdraws the node signatures that rest on it without touching them.
  Result<vka::Key> key = state.GetKey(*id);
  if (!key.ok()) return Errorf("key: %v", key.error());
  if (Error err = sig.verifySignature(nk, *key)) return err;
  return sig.rotationDetails();
}

Error Authority::NodeKeyAuthorized(const key::NodePublic& nk, std::span<const uint8_t> nks) const {
  Result<std::optional<RotationDetails>> r = NodeKeyAuthorizedWithDetails(nk, nks);
  return r.ok() ? Error() : r.error();
}

std::vector<vka::Key> Authority::Keys() const {
  std::vector<vka::Key> out;
  out.reserve(state.Keys.size());
  for (const vka::Key& k : state.Keys) out.push_back(k.Clone());
  return out;
}

// The hash is read from the state rather than computed from head; it is zero when no update has
// been applied.
AUMHash Authority::Head() const { return state.LastAUMHash.value_or(AUMHash()); }

Error Authority::Compact(CompactableChonk& storage, const CompactionOptions& opts) {
  // Head and state are left alone, as compaction concerns the old end of the chain. The ancestor
  // has to be refreshed because rewrites stop at it and informs use it to select the chain.
  auto [ancestor, err] = vka::Compact(storage, Head(), opts);
  if (err) return err;
  Result<vka::AUM> a = storage.AUM(ancestor);
  if (!a.ok()) return a.error();
  oldestAncestor = std::move(*a);
  return {};
}

// ---- revocation ----

Result<AUMHash> Authority::findParentForRewrite(Chonk& storage, const std::vector<KeyID>& remove_keys,
                                                const KeyID& our_key) const {
  // Walks back from the head to the newest update whose state trusts none of the keys to remove
  // but does trust our_key, so our signature counts at the fork. If the bad key was added at
  // update 5 and ours at update 2, the walk stops at 4. With no such update it ends at the oldest
  // ancestor or a genesis, and returns that without testing its keys.
  const AUMHash oldest = oldestAncestor.Hash();
  AUMHash cursor = Head();
  for (;;) {
    if (cursor == oldest) return cursor;
    Result<vka::AUM> a = storage.AUM(cursor);
    if (!a.ok()) return Errorf("reading AUM %v: %w", cursor, a.error());
    Result<vka::State> s = computeStateAt(storage, kMaxIter, cursor);
    if (!s.ok()) return Errorf("computing state for %v: %w", cursor, s.error());
    bool any_trusted = false;
    for (const KeyID& k : remove_keys) any_trusted = any_trusted || s->GetKey(k).ok();
    if (!any_trusted && s->GetKey(our_key).ok()) return cursor;
    auto [parent, ok] = a->Parent();
    if (!ok) return cursor;
    cursor = parent;
  }
}

Result<std::pair<vka::AUM, Error>> Authority::MakeRetroactiveRevocation(Chonk& storage,
                                                                       const std::vector<KeyID>& remove_keys,
                                                                       const KeyID& our_key,
                                                                       const AUMHash& fork_point) const {
  AUMHash fork = fork_point;
  // A zero hash asks for the fork point to be found. A fork point given by the caller is used as
  // it is, without the test that a key is currently trusted.
  if (fork.IsZero()) {
    bool any_trusted = false;
    for (const KeyID& k : remove_keys) any_trusted = any_trusted || KeyTrusted(k);
    if (!any_trusted) return NewError("no provided key is currently trusted");
    Result<AUMHash> f = findParentForRewrite(storage, remove_keys, our_key);
    if (!f.ok()) return Errorf("finding parent: %v", f.error());
    fork = *f;
  }
  // Copies the present state rather than that of the fork point, so changes made after the fork
  // survive in the checkpoint, apart from the removed keys.
  vka::State s = state.Clone();
  for (const KeyID& remove : remove_keys) {
    for (size_t i = 0; i < s.Keys.size(); i++) {
      Result<KeyID> id = s.Keys[i].ID();
      if (!id.ok()) return Errorf("computing keyID: %v", id.error());
      if (id->vec() == remove.vec()) {
        s.Keys.erase(s.Keys.begin() + static_cast<std::ptrdiff_t>(i));
        // Leaving the loop after an erase avoids going on with indexes that have shifted. An ID
        // that matches no key changes nothing.
        break;
      }
    }
  }
  if (s.Keys.empty()) return NewError("cannot revoke all trusted keys");
  // The copy still names the current head as its last update, which is not where this checkpoint
  // sits in the log. Its place is given by PrevAUMHash instead.
  s.LastAUMHash.reset();
  vka::AUM checkpoint;
  checkpoint.MessageKind = AUMKind::AUMCheckpoint;
  checkpoint.State = std::move(s);
  checkpoint.PrevAUMHash = json::Bytes(fork.bytes().begin(), fork.bytes().end());
  // The validation error travels inside the pair, so the outer result is ok even when the
  // checkpoint is invalid; callers have to look at both. The checkpoint is unsigned here, and
  // aumVerify will refuse it until signatures are added.
  Error valid = checkpoint.StaticValidate();
  return std::pair<vka::AUM, Error>(std::move(checkpoint), std::move(valid));
}

}  // namespace vd::vka
