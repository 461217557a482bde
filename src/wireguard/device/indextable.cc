/*
 * Every change except Init goes through changeLocked, which runs under mu_, tests the index's
 * current entry, edits a copy of its shard and publishes the copy. The public methods differ only
 * in the test and the edit they pass in. An index enters with newIndexForHandshake, may pass to a
 * session through SwapIndexForKeypair, and leaves through Delete or Init. Find loads the shard
 * pointer once and keeps that version alive, so a reader sees an entry as it was before a change
 * or after it, never halfway.
 */
#include "wireguard/device/indextable.h"

#include <algorithm>

#include "platform/crypto/rand.h"

namespace vd::device {

using platform::MutexLock;

// The two vectors are parallel, so both must lose the same slot or every later index would point
// at its neighbour's entry.
void IndexTable::EraseAt(Shard& shard, size_t at) {
  shard.indices.erase(shard.indices.begin() + static_cast<ptrdiff_t>(at));
  shard.entries.erase(shard.entries.begin() + static_cast<ptrdiff_t>(at));
}

// The search stops at the first index not below the one sought, hence the equality test: with 5
// and 8197 stored, 4101 lands on 8197 and yields null. The pointer lives only as long as the
// shard.
const IndexTableEntry* IndexTable::Shard::Get(uint32_t index) const {
  auto it = std::lower_bound(indices.begin(), indices.end(), index);
  return it != indices.end() && *it == index ? &entries[static_cast<size_t>(it - indices.begin())] : nullptr;
}

IndexTable::IndexTable() : shards_(new syncs::AtomicValue<ShardPtr>[kShards]) {}

void IndexTable::Init() {
  MutexLock lock(mu_);
  // Shards empty one at a time, so a concurrent lookup may still find an index in a shard not yet
  // reached.
  for (size_t i = 0; i < kShards; ++i) {
    if (shards_[i].Load()) shards_[i].Store(nullptr);
  }
  count_.store(0, std::memory_order_relaxed);
}

template <class Test, class Change>
bool IndexTable::changeLocked(uint32_t index, Test test, Change change) {
  syncs::AtomicValue<ShardPtr>& cell = shards_[ShardOf(index)];
  ShardPtr old = cell.Load();
  // A null cell is an empty shard. Testing before the copy means a refused change costs no
  // allocation.
  if (!test(old ? old->Get(index) : nullptr)) return false;
  auto fresh = std::make_shared<Shard>();
  if (old) *fresh = *old;
  const size_t at = static_cast<size_t>(
      std::lower_bound(fresh->indices.begin(), fresh->indices.end(), index) - fresh->indices.begin());
  const size_t before = fresh->indices.size();
  change(*fresh, at);
  const size_t after = fresh->indices.size();
  // The count follows the change in size, so a swap, which keeps the size, leaves it alone.
  if (after > before) count_.fetch_add(1, std::memory_order_relaxed);
  if (after < before) count_.fetch_sub(1, std::memory_order_relaxed);
  cell.Store(after == 0 ? nullptr : ShardPtr(std::move(fresh)));
  return true;
}

platform::Result<uint32_t> IndexTable::newIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake) {
  for (;;) {
    std::array<uint8_t, 4> b = platform::crypto::RandomArray<4>();
    uint32_t index = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    MutexLock lock(mu_);
    const bool drawn = changeLocked(
        index, [](const IndexTableEntry* e) { return e == nullptr; },  // taken: draw again
        [&](Shard& shard, size_t at) {
          shard.indices.insert(shard.indices.begin() + static_cast<ptrdiff_t>(at), index);
          // The peer is moved only here, after the test has accepted the index, so a draw that
          // collides still has it for the next round.
          shard.entries.insert(shard.entries.begin() + static_cast<ptrdiff_t>(at),
                               IndexTableEntry{std::move(peer), handshake, nullptr});
        });
    if (drawn) return index;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, KeypairPtr keypair) {
  MutexLock lock(mu_);
  changeLocked(  // an absent index stays absent
      index, [](const IndexTableEntry* e) { return e != nullptr; },
      [&](Shard& shard, size_t at) {
        shard.entries[at].handshake = nullptr;
        shard.entries[at].keypair = std::move(keypair);
      });
}

void IndexTable::Delete(uint32_t index) {
  MutexLock lock(mu_);
  changeLocked(  // absent: nothing to delete
      index, [](const IndexTableEntry* e) { return e != nullptr; }, EraseAt);
}

void IndexTable::Delete(uint32_t index, const Handshake* owner) {
  MutexLock lock(mu_);
  changeLocked(  // absent or another's: nothing to delete
      index, [owner](const IndexTableEntry* e) { return e != nullptr && e->handshake == owner; },
      EraseAt);
}

void IndexTable::Delete(uint32_t index, const Keypair* owner) {
  MutexLock lock(mu_);
  changeLocked(  // absent or another's: nothing to delete
      index, [owner](const IndexTableEntry* e) { return e != nullptr && e->keypair.get() == owner; },
      EraseAt);
}

IndexTable::Found IndexTable::Find(uint32_t index) const {
  Found f;
  f.shard_ = shards_[ShardOf(index)].Load();
  if (f.shard_) f.entry_ = f.shard_->Get(index);
  // An absent index must not keep a whole shard version alive through the empty result.
  if (f.entry_ == nullptr) f.shard_.reset();
  return f;
}

IndexTableEntry IndexTable::Lookup(uint32_t index) const {
  Found f = Find(index);
  return f ? *f : IndexTableEntry{};
}

}  // namespace vd::device
