// Mem: the in-memory store of authority updates, with a parent index.
//
// The empty value is an empty store. Commit times come from clock (only its
// Now), or the system's time when no clock is set; committing an update again
// gives it the new time. Purging removes an update from every answer (its
// own children stay listed under it). Thread-safe: readers share the lock,
// writers hold it alone, and no call runs anything but the clock's Now under
// it.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/sync/mutex.h"
#include "vdtime/clock.h"
#include "vka/chonk.h"

namespace vd::vka {

class Mem final : public CompactableChonk {
 public:
  Mem() = default;
  explicit Mem(std::shared_ptr<const vdtime::Clock> clock) : clock(std::move(clock)) {}

  platform::Result<vka::AUM> AUM(const AUMHash& hash) override;
  platform::Result<std::vector<AUMHash>> AllAUMs() override;
  platform::Result<std::vector<vka::AUM>> ChildAUMs(const AUMHash& prev) override;
  platform::Result<platform::Time> CommitTime(const AUMHash& hash) override;
  platform::Error CommitVerifiedAUMs(const std::vector<vka::AUM>& updates) override;
  platform::Result<std::vector<vka::AUM>> Heads() override;
  platform::Result<std::optional<AUMHash>> LastActiveAncestor() override;
  platform::Error PurgeAUMs(const std::vector<AUMHash>& hashes) override;
  platform::Error RemoveAll() override;
  platform::Error SetLastActiveAncestor(const AUMHash& hash) override;

  // Set before first use; not guarded.
  std::shared_ptr<const vdtime::Clock> clock;

 private:
  platform::Time now() const;

  platform::SharedMutex mu;
  // aums, commitTimes and parentIndex are created and cleared together.
  std::optional<std::unordered_map<AUMHash, vka::AUM, AUMHashHasher>> aums GUARDED_BY(mu);
  std::unordered_map<AUMHash, platform::Time, AUMHashHasher> commitTimes GUARDED_BY(mu);
  // Each parent's stored children, each once, in order of first commit.
  std::unordered_map<AUMHash, std::vector<AUMHash>, AUMHashHasher> parentIndex GUARDED_BY(mu);
  std::optional<AUMHash> lastActiveAncestor GUARDED_BY(mu);
};

}  // namespace vd::vka
