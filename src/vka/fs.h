// FS: the on-disk store of authority updates, one directory per login
// profile.
//
// Layout under the directory D: D/last_active_ancestor holds the 32 raw bytes
// of that hash; D/P/T holds one update, T being the 52-character text of its
// hash and P T's first two characters. An update's file is a canonical CBOR
// map {2: the update, 3: the Unix second this store first wrote it (left out
// when 0), 4: the Unix second it was purged (left out when 0)}; there is no
// key 1. Purging marks the file; only RemoveAll deletes files. Directories
// are made 0755, files written 0644, every write an atomic replacement that
// reaches the disk before the call returns; the files of one commit or purge
// are written together, with two syncs for the whole list.
//
// The heads and the children of an update come from an index that the first
// Heads, ChildAUMs or AllAUMs after a write builds by reading every file,
// and that every write drops. Thread-safe: one reader/writer lock per value,
// held across the file accesses of each call. Two values over one directory
// share nothing but the files, each of which stays whole.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "platform/sync/mutex.h"
#include "vdtime/clock.h"
#include "vka/chonk.h"

namespace vd::vka {

// One update's file.
struct fsHashInfo {
  std::optional<vka::AUM> AUM;  // 2, always written (null when absent)
  int64_t CreatedUnix = 0;      // 3, left out when 0
  int64_t PurgedUnix = 0;       // 4, left out when 0; 0 or less: not purged

  std::vector<uint8_t> Encode() const;
  // Reads the first CBOR item of data; bytes after it are not read.
  static platform::Result<fsHashInfo> Decode(std::span<const uint8_t> data);
};

class FS final : public CompactableChonk {
 public:
  // Creates dir (and missing parents) when missing; "chonk directory %q is a
  // file" when dir is one. Reads nothing yet.
  static platform::Result<std::unique_ptr<FS>> ChonkDir(const std::string& dir);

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

  // The time source of creation and purge stamps: the system's unless set
  // (tests). Set before first use; not guarded.
  vdtime::DefaultClock clock;

 private:
  explicit FS(std::string base) : base(std::move(base)) {}

  std::pair<std::string, std::string> aumDir(const AUMHash& h) const;
  platform::Result<fsHashInfo> get(const AUMHash& h) const;
  platform::Result<vka::AUM> aumLocked(const AUMHash& h) const;
  // The new file of h: its record as stored (or a new one stamped now) with
  // update applied, checked and encoded; creates the prefix directory.
  // known: the record as just read under this lock, so it is not read again.
  platform::Result<atomicfile::PendingFile> commit(const AUMHash& h, const std::function<void(fsHashInfo&)>& update,
                                                   const fsHashInfo* known = nullptr) REQUIRES(mu);
  platform::Error buildIndexLocked() REQUIRES(mu);
  platform::Error scanHashes(const std::function<void(const AUMHash&, const fsHashInfo&)>& visit) const;
  platform::Result<std::vector<vka::AUM>> headsFromIndexLocked() const REQUIRES_SHARED(mu);
  platform::Result<std::vector<vka::AUM>> childAUMsFromIndexLocked(const AUMHash& prev) const REQUIRES_SHARED(mu);
  void invalidateIndexLocked() REQUIRES(mu);
  // Runs answer under the read lock with the index built, building it under
  // the write lock first when it is absent.
  template <class T>
  platform::Result<T> withIndex(const std::function<platform::Result<T>()>& answer);

  const std::string base;
  mutable platform::SharedMutex mu;
  // Both absent, or both the result of one full scan after the last write.
  std::optional<std::unordered_set<AUMHash, AUMHashHasher>> aumIndex GUARDED_BY(mu);
  std::unordered_map<AUMHash, std::vector<AUMHash>, AUMHashHasher> parentIndex GUARDED_BY(mu);
};

}  // namespace vd::vka
