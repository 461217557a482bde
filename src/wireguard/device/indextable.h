// The index table: the 32-bit indices carried in WireGuard messages, mapped
// back to a peer's handshake in progress or to one of its sessions. Indices
// are drawn at random (every value, 0 included, is valid) and never collide
// while stored. Thread-safe: changes take the write lock, Lookup the read
// lock; a draw tests under the read lock first so that drawing does not
// block lookups.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "platform/error/error.h"
#include "platform/sync/mutex.h"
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
 public:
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
  IndexTableEntry Lookup(uint32_t index) const;
  // Indices stored.
  size_t Len() const;

 private:
  mutable platform::SharedMutex mu_;
  std::unordered_map<uint32_t, IndexTableEntry> table_ GUARDED_BY(mu_);
};

}  // namespace vd::device
