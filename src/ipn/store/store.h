// Choosing and opening the node's state store from a path, and the JSON
// state file that the file store keeps.
//
// The state file ("veldrosind.state") is one JSON object: each member is one
// entry, its name the key, its value the entry's bytes in padded standard
// base64. It is written with two-space indentation, members in ascending byte
// order of their names and no final newline ("{}" when empty), always whole
// and atomically with mode 0600. A file whose object has exactly the members
// "data", "key" and "nonce" is in the sealed format, which needs a provider
// registered under "tpmseal:"; this build has none.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipn/store.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"

namespace vd::store {

using platform::Error;
using platform::Result;
using StorePtr = std::shared_ptr<ipn::StateStore>;

// Opens the store for a path.
using Provider = std::function<Result<StorePtr>(logger::Logf logf, std::string_view path)>;

// Adds a provider for paths with the given prefix. An empty prefix or one
// already present stops the process. Call before the first New. The registry
// starts with "mem:" (the in-memory store).
void Register(std::string prefix, Provider provider);

// Opens the store named by path: a registered prefix's provider, else the
// state file at path (after the legacy migration and the format check).
Result<StorePtr> New(logger::Logf logf, std::string_view path);

// Returns path, first moving the legacy state file into place when path is
// the platform's default state-file path.
std::string TryWindowsAppDataMigration(logger::Logf logf, std::string_view path);

// A store that can list its entries.
class ExportableStore : public ipn::StateStore {
 public:
  // Calls yield for every entry, in no fixed order, until it returns false.
  // The store is locked meanwhile: yield must not call the store.
  virtual void All(const std::function<bool(const ipn::StateKey&, std::string_view)>& yield) = 0;
};

// The state file store. Thread-safe: reads share the lock; a write holds it
// from its comparison through the file's replacement, so the file follows the
// order of the writes.
class FileStore final : public ExportableStore {
 public:
  Result<std::string> ReadState(const ipn::StateKey& id) override;
  // An unchanged value (a missing entry and an absent value count as empty)
  // writes nothing. A failed write of the file keeps the previous value in
  // the cache, so that a retry writes again.
  Error WriteState(const ipn::StateKey& id, std::optional<std::string_view> bs) override;
  // Every changed entry, then the file once: all of them are in it, or (the
  // write failed) none.
  Error WriteStates(std::span<const ipn::StateWrite> writes) override;
  void All(const std::function<bool(const ipn::StateKey&, std::string_view)>& yield) override;
  std::string String() const;
  const std::string& Path() const { return path_; }

 private:
  friend Result<StorePtr> NewFileStore(logger::Logf logf, std::string_view path);
  explicit FileStore(std::string path) : path_(std::move(path)) {}

  const std::string path_;
  platform::SharedMutex mu_;
  std::map<ipn::StateKey, std::string> cache_ GUARDED_BY(mu_);  // what the file holds
};

// Opens the state file at path, creating its directory (mode 0700) and the
// file ("{}") when missing; an empty file counts as missing. Temporary files
// of writes to path that never finished (their process was killed) are
// removed first.
Result<StorePtr> NewFileStore(logger::Logf logf, std::string_view path);

// The state file's bytes for these entries.
std::string EncodeStateFile(const std::map<ipn::StateKey, std::string>& entries);

// The entries of the state file at path, read only: nothing is created or
// changed, and an absent or empty file holds none. For looking at a node's
// state without opening its store (which creates the file).
Result<std::map<ipn::StateKey, std::string>> ReadStateFile(std::string_view path);

}  // namespace vd::store
