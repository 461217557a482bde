// The index table: the 32-bit indices carried in WireGuard messages, mapped
// back to a peer's handshake in progress or to one of its sessions. Indices
// are drawn at random (every value, 0 included, is valid) and never collide
// while stored.
//
// Lookups, one for every received transport datagram (or run of datagrams
// of one session), take no lock: the indices are spread over shards by
// their low bits, each shard an immutable sorted list replaced whole, with
// one atomic store, by every change to it. Changes are serialised by one
// mutex; they come with handshakes, so copying a shard of a few dozen
// entries is cheap beside the handshake itself.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "syncs/atomic_value.h"
#include "wireguard/device/keypair.h"

namespace vd::device {

class Peer;       // the device's peer
class Handshake;  // a peer's handshake state, owned by the peer

// Either a handshake in progress (handshake set) or a session (keypair set),
// never both; all empty for an absent index.
struct IndexTableEntry {
  std::shared_ptr<Peer> peer;
  Handshake* handshake = nullptr;
  KeypairPtr keypair;
};

class IndexTable {
  struct Shard;

 public:
  IndexTable();

  // An entry found in place: valid, unchanged, as long as this lives (it
  // holds the version of the shard it was found in).
  class Found {
   public:
    Found() = default;
    explicit operator bool() const { return entry_ != nullptr; }
    const IndexTableEntry& operator*() const { return *entry_; }
    const IndexTableEntry* operator->() const { return entry_; }

   private:
    friend class IndexTable;
    std::shared_ptr<const Shard> shard_;
    const IndexTableEntry* entry_ = nullptr;
  };

  // Empties the table.
  void Init();
  // A fresh index filed for the peer's handshake.
  platform::Result<uint32_t> newIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake);
  // Moves a present index from its handshake to the keypair (same peer); an
  // absent index stays absent.
  void SwapIndexForKeypair(uint32_t index, KeypairPtr keypair);
  void Delete(uint32_t index);
  // Deletes the index only while it names this handshake or keypair: 0 is
  // both a valid index and a handshake's "none", so an owner that holds no
  // index never deletes another's.
  void Delete(uint32_t index, const Handshake* owner);
  void Delete(uint32_t index, const Keypair* owner);
  // The entry of index, copied (all empty when absent).
  IndexTableEntry Lookup(uint32_t index) const;
  // The entry of index in place, without a copy; empty when absent.
  Found Find(uint32_t index) const;
  // Indices stored.
  size_t Len() const { return count_.load(std::memory_order_relaxed); }

 private:
  // About 32 indices a shard at 65,536 peers (two sessions each).
  static constexpr size_t kShards = 4096;
  // The entries of one shard, sorted by index; the indices apart, so that
  // a search reads a line or two.
  struct Shard {
    std::vector<uint32_t> indices;
    std::vector<IndexTableEntry> entries;
    const IndexTableEntry* Get(uint32_t index) const;
  };
  using ShardPtr = std::shared_ptr<const Shard>;

  static size_t ShardOf(uint32_t index) { return index % kShards; }
  static void EraseAt(Shard& shard, size_t at);
  // When test accepts the current entry of index (nullptr when absent),
  // publishes a copy of its shard that change(shard, the place of index in
  // it) has changed; whether it did.
  template <class Test, class Change>
  bool changeLocked(uint32_t index, Test test, Change change) REQUIRES(mu_);

  // Serialises the changes; lookups never take it.
  platform::Mutex mu_;
  std::unique_ptr<syncs::AtomicValue<ShardPtr>[]> shards_;
  std::atomic<size_t> count_{0};
};

}  // namespace vd::device
