// A network map kept on disk as small JSON records, so that a restarting
// node can configure itself from its last map before the control plane
// answers.
//
// A map is split into one record per key: "msic" (machine key, services,
// display messages, key authority, domain), "dns", "derpmap", "self",
// "filter", "ssh" (only when there is a policy), "peer-<stable ID>" per peer
// and "user-<user ID>" per user profile. Cache remembers the SHA-256 of the
// bytes it last wrote or read for each key and rewrites only the records
// whose JSON changed; a full write then removes the keys it no longer
// produced.
//
// FileStore keeps each record in a file of its own (mode 0600), named by
// the lowercase hex of its key. Neither Cache nor FileStore locks: the
// backend uses them under its own mutex only.
//
// Loading trusts nothing on disk: an unreadable or malformed record, or a
// file name that is not hex, fails the load with an error and the node
// waits for the control plane as it would without a cache.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "types/netmap/netmap.h"
#include "vdtime/clock.h"
#include "veldcfg/node.h"

namespace vd::netmapcache {

// What Load reports for a key that is not stored.
extern const platform::Error ErrKeyNotFound;  // "storage key not found"

// A key-value store of records.
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  virtual platform::Error Clear(const platform::Context& ctx) = 0;
  virtual platform::Error Close(const platform::Context& ctx) = 0;
  // Calls f with each stored key that begins with prefix, in ascending
  // order of the stored names, until f returns false. A failure is handed
  // to f as an empty key with the error, and ends the listing.
  using ListFunc = std::function<bool(const std::string& key, const platform::Error& err)>;
  virtual void List(const platform::Context& ctx, std::string_view prefix, const ListFunc& f) = 0;
  // The stored bytes; a missing key is an error that Is ErrKeyNotFound.
  virtual platform::Result<std::string> Load(const platform::Context& ctx, std::string_view key) = 0;
  // Removing a missing key succeeds.
  virtual platform::Error Remove(const platform::Context& ctx, std::string_view key) = 0;
  virtual platform::Error Store(const platform::Context& ctx, std::string_view key, std::string_view value) = 0;
};

// Records as files of one directory, each named by the hex of its key.
class FileStore final : public RecordStore {
 public:
  explicit FileStore(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  platform::Error Clear(const platform::Context& ctx) override;
  platform::Error Close(const platform::Context&) override { return {}; }
  void List(const platform::Context& ctx, std::string_view prefix, const ListFunc& f) override;
  platform::Result<std::string> Load(const platform::Context& ctx, std::string_view key) override;
  platform::Error Remove(const platform::Context& ctx, std::string_view key) override;
  platform::Error Store(const platform::Context& ctx, std::string_view key, std::string_view value) override;

 private:
  std::string path(std::string_view key) const;
  std::string dir_;
};

// The FileStore of dir; null (and no error) when dir does not exist.
platform::Result<std::unique_ptr<FileStore>> OpenStore(const platform::Context& ctx, const std::string& dir);

// The lowercase hex of a key, and back (false: not hex).
std::string EncodeKey(std::string_view key);
bool DecodeKey(std::string_view name, std::string& key);

class Cache {
 public:
  // clock stamps the records' write times; it must outlive the cache.
  explicit Cache(std::unique_ptr<RecordStore> store, const vdtime::Clock* clock = nullptr);

  // Writes a whole map; records of peers and users it no longer has are
  // removed. An absent or cached map is written nowhere.
  platform::Error Store(const platform::Context& ctx, const netmap::NetworkMap* nm);
  // Writes everything but peers and users; removes nothing.
  platform::Error UpdateSelfOnly(const platform::Context& ctx, const netmap::NetworkMap* nm);
  // Writes changed peers and removes removed ones; fails unless a map was
  // written or loaded first.
  platform::Error UpdatePeers(const platform::Context& ctx, const std::vector<veldcfg::NodeView>& changed,
                              const std::vector<veldcfg::StableNodeID>& removed);
  // The stored map, with Cached set and its peers sorted by node ID.
  platform::Result<std::shared_ptr<netmap::NetworkMap>> Load(const platform::Context& ctx);
  platform::Error Clear(const platform::Context& ctx) { return store_->Clear(ctx); }
  platform::Error Close(const platform::Context& ctx) { return store_->Close(ctx); }

  RecordStore& store() { return *store_; }

 private:
  using Digest = std::array<uint8_t, 32>;
  struct written {
    Digest digest{};
    platform::Time at;
  };

  template <class R>
  platform::Error writeJSON(const platform::Context& ctx, const std::string& key, const R& record);
  // A missing key leaves record untouched and succeeds.
  template <class R>
  platform::Error readJSON(const platform::Context& ctx, const std::string& key, R& record);
  platform::Error updateSelfOnly(const platform::Context& ctx, const netmap::NetworkMap& nm);
  platform::Error removeUnwanted(const platform::Context& ctx);
  platform::Time now() const;

  std::unique_ptr<RecordStore> store_;
  const vdtime::Clock* clock_;
  // Keys the last full write and every write or read since produced.
  std::set<std::string> wantKeys_;
  std::map<std::string, written> lastWrote_;
};

}  // namespace vd::netmapcache
