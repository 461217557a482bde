#include "wireguard/device/indextable.h"

#include "platform/crypto/rand.h"

namespace vd::device {

using platform::ReaderMutexLock;
using platform::WriterMutexLock;

void IndexTable::Init() {
  WriterMutexLock lock(mu_);
  table_.clear();
}

platform::Result<uint32_t> IndexTable::newIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake) {
  for (;;) {
    std::array<uint8_t, 4> b = platform::crypto::RandomArray<4>();
    uint32_t index = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    {
      ReaderMutexLock lock(mu_);
      if (table_.contains(index)) continue;
    }
    WriterMutexLock lock(mu_);
    if (table_.contains(index)) continue;  // taken between the two locks
    table_.emplace(index, IndexTableEntry{std::move(peer), handshake, nullptr});
    return index;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, KeypairPtr keypair) {
  WriterMutexLock lock(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  it->second.handshake = nullptr;
  it->second.keypair = std::move(keypair);
}

void IndexTable::Delete(uint32_t index) {
  WriterMutexLock lock(mu_);
  table_.erase(index);
}

void IndexTable::Delete(uint32_t index, const Handshake* owner) {
  WriterMutexLock lock(mu_);
  auto it = table_.find(index);
  if (it != table_.end() && it->second.handshake == owner) table_.erase(it);
}

void IndexTable::Delete(uint32_t index, const Keypair* owner) {
  WriterMutexLock lock(mu_);
  auto it = table_.find(index);
  if (it != table_.end() && it->second.keypair.get() == owner) table_.erase(it);
}

size_t IndexTable::Len() const {
  ReaderMutexLock lock(mu_);
  return table_.size();
}

IndexTableEntry IndexTable::Lookup(uint32_t index) const {
  ReaderMutexLock lock(mu_);
  auto it = table_.find(index);
  return it == table_.end() ? IndexTableEntry{} : it->second;
}

}  // namespace vd::device
