// The update builder: chaining, signing, checking and applying each new
// update, and the checkpoint that Finalize appends when one is due.

#include "vka/builder.h"

#include "platform/fmt/fmt.h"
#include "vka/authority.h"

namespace vd::vka {

using platform::Errorf;

// Turns key additions and removals into a chain of updates that starts at the authority's head.
// AddKey, RemoveKey and generateCheckpoint each fill in one kind of update and hand it to
// mkUpdate, the one place that changes state, parent and out. The state and the head are copied
// here while the authority stays a reference, so Finalize can compare the head of that time with
// the present one.
UpdateBuilder::UpdateBuilder(const Authority& a, const Signer* signer)
    : a(a), signer(signer), state(a.current_state()), parent(a.Head()) {}

// Members change only after every step that can fail has passed, which is how a refused update
// leaves no trace.
platform::Error UpdateBuilder::mkUpdate(vka::AUM update) {
  // Set before SigHash is taken, so that what gets signed already names its parent.
  update.PrevAUMHash = json::Bytes(parent.bytes().begin(), parent.bytes().end());
  if (signer) {
    platform::Result<std::vector<Signature>> sigs = signer->SignAUM(update.SigHash());
    if (!sigs.ok()) return Errorf("signing failed: %v", sigs.error());
    for (Signature& s : *sigs) update.Signatures.push_back(std::move(s));
  }
  if (platform::Error err = update.StaticValidate()) return Errorf("generated update was invalid: %v", err);
  platform::Result<vka::State> next = state.applyVerifiedAUM(update);
  if (!next.ok()) return Errorf("update cannot be applied: %v", next.error());
  state = std::move(*next);
  // Must come before the move below, which may empty update; the next update takes this hash as
  // its parent.
  parent = update.Hash();
  out.push_back(std::move(update));
  return {};
}

platform::Error UpdateBuilder::AddKey(const vka::Key& k) {
  platform::Result<KeyID> id = k.ID();
  if (!id.ok()) return id.error();
  if (state.GetKey(*id).ok()) return Errorf("cannot add key vlpub:%x: already exists", k.Public.vec());
  if (state.Keys.size() >= kMaxKeys) {
    return Errorf("cannot add key vlpub:%x: maximum number of keys reached", k.Public.vec());
  }
  vka::AUM update;
  update.MessageKind = AUMKind::AUMAddKey;
  update.Key = k;
  return mkUpdate(std::move(update));
}

platform::Error UpdateBuilder::RemoveKey(const KeyID& id) {
  if (platform::Result<vka::Key> k = state.GetKey(id); !k.ok()) {
    return Errorf("failed reading key %x: %v", id.vec(), k.error());
  }
  vka::AUM update;
  update.MessageKind = AUMKind::AUMRemoveKey;
  update.KeyID = id;
  return mkUpdate(std::move(update));
}

platform::Error UpdateBuilder::generateCheckpoint() {
  vka::State s = a.current_state();
  // With nothing built the loop is skipped and s stays the authority's current state.
  for (size_t i = 0; i < out.size(); ++i) {
    platform::Result<vka::State> next = s.applyVerifiedAUM(out[i]);
    if (!next.ok()) return Errorf("applying update %d: %v", i, next.error());
    s = std::move(*next);
  }
  s.LastAUMHash.reset();
  vka::AUM update;
  update.MessageKind = AUMKind::AUMCheckpoint;
  update.State = std::move(s);
  return mkUpdate(std::move(update));
}

platform::Result<std::vector<vka::AUM>> UpdateBuilder::Finalize(Chonk& storage) {
  const int built = static_cast<int>(out.size());
  bool due = false;
  if (built < kCheckpointEvery) {
    AUMHash cursor = a.Head();
    due = true;
    // Walks back from the head until built and stored updates together make 50: with 1 built, up
    // to 49 are read. Meeting a checkpoint or an update without a parent in that stretch means
    // none is due yet.
    for (int i = 0; i < kCheckpointEvery - built; ++i) {
      platform::Result<vka::AUM> u = storage.AUM(cursor);
      if (!u.ok()) {
        // A gap in the store just ends the walk without a checkpoint; another read error fails
        // Finalize.
        if (u.error() == ErrNotFound) {
          due = false;
          break;
        }
        return Errorf("reading AUM (%v): %v", cursor, u.error());
      }
      auto [p, has_parent] = u->Parent();
      if (u->MessageKind == AUMKind::AUMCheckpoint || !has_parent) {
        due = false;
        break;
      }
      cursor = p;
    }
  }
  if (due) {
    if (platform::Error err = generateCheckpoint()) return Errorf("generating checkpoint: %v", err);
  }
  if (!out.empty()) {
    // A lone checkpoint is checked too, since it is then the first update in out.
    const AUMHash head = a.Head();
    auto [first_parent, _] = out.front().Parent();
    if (first_parent != head) {
      return Errorf("updates no longer apply to head: based on %x but head is %x", first_parent, head);
    }
  }
  return out;
}

}  // namespace vd::vka
