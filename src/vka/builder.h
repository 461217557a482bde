// UpdateBuilder: new authority updates built on an authority's head by a
// node that holds a trusted key. Each update is chained to the one before,
// signed, checked and applied to a working copy of the state, so later
// changes see the earlier ones; Finalize appends a checkpoint once the log
// has run 50 updates without one.
//
// One builder serves one modification and one task: made by NewUpdater,
// fed with AddKey and RemoveKey, finalised once. It never writes the store
// and never changes the authority; the authority must not be informed while
// the builder is in use (Finalize notices a head that moved).
#pragma once

#include <vector>

#include "platform/error/error.h"
#include "vka/aum.h"
#include "vka/chonk.h"
#include "vka/state.h"

namespace vd::vka {

class Authority;
class Signer;

// A checkpoint is due every this many updates.
inline constexpr int kCheckpointEvery = 50;

class UpdateBuilder {
 public:
  // signer may be null: the updates are then built unsigned. Both must
  // outlive the builder.
  UpdateBuilder(const Authority& a, const Signer* signer);

  // "cannot add key vlpub:%x: already exists" or "...: maximum number of
  // keys reached"; a failure leaves the builder as it was.
  platform::Error AddKey(const vka::Key& k);
  // "failed reading key %x: %v" for a key the working state lacks.
  platform::Error RemoveKey(const KeyID& id);
  // The updates built, with a checkpoint after them when one is due.
  platform::Result<std::vector<vka::AUM>> Finalize(Chonk& storage);

  platform::Error mkUpdate(vka::AUM update);
  platform::Error generateCheckpoint();

 private:
  const Authority& a;
  const Signer* signer;
  vka::State state;
  AUMHash parent;
  std::vector<vka::AUM> out;
};

}  // namespace vd::vka
