// Stores of authority updates: Chonk, all the authority needs, and
// CompactableChonk, which adds what compaction and the backend need.
//
// A store keeps a forest of updates under their hashes and one extra hash,
// the last active ancestor. It verifies nothing: callers hand it verified
// updates. Every call is guarded by the store's own lock; a sequence of calls
// is not atomic, so the owner serialises writers.
//
// AUM and CommitTime fail with ErrNotFound itself, never wrapped, when the
// update is absent or purged; callers compare it by identity (==), and a
// wrapped ErrNotFound is an ordinary failure.
#pragma once

#include <optional>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "vka/aum.h"

namespace vd::vka {

// The shared not-found error: no such update (or, from the file layer, no
// such file). Its text is the system's for a missing file.
extern const platform::Error ErrNotFound;

class Chonk {
 public:
  virtual ~Chonk() = default;
  // The stored update with that hash; ErrNotFound when there is none.
  virtual platform::Result<vka::AUM> AUM(const AUMHash& hash) = 0;
  // Every stored update whose parent is prev; empty when none (also when prev
  // itself is not stored).
  virtual platform::Result<std::vector<vka::AUM>> ChildAUMs(const AUMHash& prev) = 0;
  // Stores every update; one already stored is stored again in place, a
  // purged one becomes visible again.
  virtual platform::Error CommitVerifiedAUMs(const std::vector<vka::AUM>& updates) = 0;
  // Every stored update that no stored update names as parent, in no order.
  virtual platform::Result<std::vector<vka::AUM>> Heads() = 0;
  // The hash last set; absent (and no error) when none ever was.
  virtual platform::Result<std::optional<AUMHash>> LastActiveAncestor() = 0;
  virtual platform::Error SetLastActiveAncestor(const AUMHash& hash) = 0;
};

class CompactableChonk : public Chonk {
 public:
  // The hashes of all stored, unpurged updates, in no order.
  virtual platform::Result<std::vector<AUMHash>> AllAUMs() = 0;
  // When the store took the update in; ErrNotFound when absent or purged.
  virtual platform::Result<platform::Time> CommitTime(const AUMHash& hash) = 0;
  virtual platform::Error PurgeAUMs(const std::vector<AUMHash>& hashes) = 0;
  // Deletes every update and the last active ancestor.
  virtual platform::Error RemoveAll() = 0;
};

}  // namespace vd::vka
