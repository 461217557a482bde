#include "wgengine/netstack/link_endpoint.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "platform/chan/select.h"
#include "platform/log/log.h"

namespace vd::netstack {

using platform::Error;
using vdtun::StackPacketPtr;

const Error ErrClosedForSend = platform::NewError("endpoint is closed for send");
const Error ErrNoBufferSpace = platform::NewError("no buffer space available");

namespace {

class OutboundPacket final : public vdtun::StackPacket {
 public:
  // Takes a copy of ip, reusing the buffer of an earlier packet.
  void Fill(std::span<const uint8_t> ip) {
    b_.assign(ip.begin(), ip.end());
    FindHeaders();
  }
  // Takes ip's bytes and leaves it the buffer of an earlier packet, stale
  // bytes and all: the stack sizes and overwrites it, and clearing it would
  // only make the stack fill it with zeros first.
  void Adopt(std::vector<uint8_t>& ip) {
    b_.swap(ip);
    FindHeaders();
  }
  std::span<const uint8_t> NetworkHeader() const override { return std::span(b_).first(l3_); }
  std::span<const uint8_t> TransportHeader() const override { return std::span(b_).subspan(l3_, l4_); }
  size_t PayloadSize() const override { return b_.size() - l3_ - l4_; }
  size_t CopyPayload(std::span<uint8_t> out) const override {
    size_t n = std::min(out.size(), PayloadSize());
    std::memcpy(out.data(), b_.data() + l3_ + l4_, n);
    return n;
  }
  vdtun::StackGSO GSO() const override { return {}; }
  std::span<const uint8_t> Contiguous() const override { return b_; }
  void Release() override;

  OutboundPacket* next = nullptr;  // in the pool

 private:
  // Header lengths; a packet too short for them is all network header.
  void FindHeaders() {
    size_t l3 = b_.size(), l4 = 0;
    uint8_t proto = 0;
    if (!b_.empty() && (b_[0] >> 4) == 4 && b_.size() >= 20) {
      l3 = (b_[0] & 0x0f) * 4u;
      proto = b_[9];
    } else if (!b_.empty() && (b_[0] >> 4) == 6 && b_.size() >= 40) {
      l3 = 40;
      proto = b_[6];
    }
    if (l3 > b_.size()) l3 = b_.size();
    size_t rest = b_.size() - l3;
    if (proto == 6 && rest >= 20) {
      l4 = (b_[l3 + 12] >> 4) * 4u;
    } else if ((proto == 17 || proto == 1 || proto == 58) && rest >= 8) {
      l4 = 8;
    }
    if (l4 > rest) l4 = 0;
    l3_ = l3;
    l4_ = l4;
  }

  std::vector<uint8_t> b_;
  size_t l3_ = 0, l4_ = 0;
};

// Released packets, for reuse, so that a warm stack allocates nothing per
// packet. Any thread gives packets back (pushing onto a lock-free list);
// a thread making packets takes the whole list at once into a cache of its
// own, so nothing is ever popped concurrently. A release counts its packet
// in beside the list's head (one line for both); a take empties the count
// with the list, not packet by packet. No thread reads a packet on the list
// but the one that took it: another may free it the moment it is taken.
class PacketPool;
PacketPool& Pool();

class PacketPool {
 public:
  OutboundPacket* Get() {
    Cache& c = cache_;
    if (c.head == nullptr) {
      c.head = returned_.exchange(nullptr, std::memory_order_acquire);
      // Releases running meanwhile may be counted for the list taken or
      // the next one: the bound is off by those at most, and each take
      // sets the count right again.
      if (c.head != nullptr) pooled_.store(0, std::memory_order_relaxed);
    }
    OutboundPacket* p = c.head;
    if (p == nullptr) {
      made_.fetch_add(1, std::memory_order_relaxed);
      return new OutboundPacket;
    }
    c.head = p->next;
    p->next = nullptr;
    // The next packet was last touched by the thread that released it: its
    // line is fetched now, while this one is filled, not when it is due.
    if (c.head != nullptr) __builtin_prefetch(c.head, 1);
    return p;
  }
  uint64_t Made() const { return made_.load(std::memory_order_relaxed); }
  void Put(OutboundPacket* p) {
    // Beyond what three full queues and a batch in flight hold, packets go.
    if (pooled_.fetch_add(1, std::memory_order_relaxed) >= kMaxPooled) {
      pooled_.fetch_sub(1, std::memory_order_relaxed);
      delete p;
      return;
    }
    p->next = returned_.load(std::memory_order_relaxed);
    while (!returned_.compare_exchange_weak(p->next, p, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

 private:
  static constexpr int64_t kMaxPooled = 4 * PacketQueue::kCapacity;
  // A thread's cache (one list taken whole, so at most about kMaxPooled),
  // freed when the thread ends; its packets left the count when taken.
  struct Cache {
    OutboundPacket* head = nullptr;
    ~Cache() {
      while (head) delete std::exchange(head, head->next);
    }
  };
  static thread_local Cache cache_;
  alignas(64) std::atomic<OutboundPacket*> returned_{nullptr};
  std::atomic<int64_t> pooled_{0};
  std::atomic<uint64_t> made_{0};
};
thread_local PacketPool::Cache PacketPool::cache_;

PacketPool& Pool() {
  static PacketPool* p = new PacketPool;  // packets may be released at exit
  return *p;
}

void OutboundPacket::Release() { Pool().Put(this); }

}  // namespace

uint64_t OutboundPacketsMade() { return Pool().Made(); }

StackPacketPtr NewOutboundPacket(std::span<const uint8_t> ip) {
  OutboundPacket* p = Pool().Get();
  p->Fill(ip);
  return StackPacketPtr(p);
}

StackPacketPtr AdoptOutboundPacket(std::vector<uint8_t>& ip) {
  OutboundPacket* p = Pool().Get();
  p->Adopt(ip);
  return StackPacketPtr(p);
}


Error PacketQueue::Write(StackPacketPtr p) {
  if (closed_.load(std::memory_order_acquire)) return ErrClosedForSend;
  const uint64_t t = tail_.load(std::memory_order_relaxed);
  if (t - head_.load(std::memory_order_acquire) >= kCapacity) return ErrNoBufferSpace;  // p is released
  ring_[t % kCapacity] = std::move(p);
  // Published before the look at sleeping_, which a reader sets before its
  // last look at tail_: one of the two sees the other.
  tail_.store(t + 1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst)) (void)doorbell_.TrySend(true);  // rung already: as good
  return Error();
}

void PacketQueue::Close() {
  closed_.store(true, std::memory_order_seq_cst);
  doorbell_.Close();  // sleeping readers wake, and later ones do not sleep
}

size_t PacketQueue::TakeLocked(size_t max, std::vector<StackPacketPtr>* out) {
  const uint64_t h = head_.load(std::memory_order_relaxed);
  const uint64_t n = std::min<uint64_t>(max, tail_.load(std::memory_order_seq_cst) - h);
  for (uint64_t i = 0; i < n; i++) out->push_back(std::move(ring_[(h + i) % kCapacity]));
  head_.store(h + n, std::memory_order_release);
  return static_cast<size_t>(n);
}

size_t PacketQueue::Drain() {
  std::vector<StackPacketPtr> gone;
  platform::MutexLock l(read_mu_);
  return TakeLocked(kCapacity, &gone);
}

bool PacketQueue::WaitLocked(const platform::Context& ctx) {
  for (;;) {
    if (tail_.load(std::memory_order_acquire) != head_.load(std::memory_order_relaxed)) return true;
    if (closed_.load(std::memory_order_acquire) || ctx.Err()) return false;
    sleeping_.store(true, std::memory_order_seq_cst);
    if (tail_.load(std::memory_order_seq_cst) == head_.load(std::memory_order_relaxed)) {
      platform::Select(platform::OnRecv(doorbell_, [](std::optional<bool>) {}), platform::OnEvent(ctx.Done()));
    }
    sleeping_.store(false, std::memory_order_relaxed);
  }
}

StackPacketPtr PacketQueue::Read(const platform::Context& ctx) {
  platform::MutexLock l(read_mu_);
  if (!WaitLocked(ctx)) return nullptr;
  const uint64_t h = head_.load(std::memory_order_relaxed);
  StackPacketPtr p = std::move(ring_[h % kCapacity]);
  head_.store(h + 1, std::memory_order_release);
  return p;
}

bool PacketQueue::ReadBatch(const platform::Context& ctx, size_t max, std::vector<StackPacketPtr>* out) {
  platform::MutexLock l(read_mu_);
  if (!WaitLocked(ctx)) return false;
  (void)TakeLocked(std::max<size_t>(max, 1), out);  // at least the one waited for
  return true;
}

size_t PacketQueue::TakeBatch(size_t max, std::vector<StackPacketPtr>* out) {
  platform::MutexLock l(read_mu_);
  return TakeLocked(max, out);
}

int LinkEndpoint::Slot(OutboundQueue q) {
  int i = static_cast<int>(q);
  if (i <= 0 || i >= kOutboundQueueLimit) {
    platform::log::Fatalf("linkEndpoint.outboundQueueRouter returned %v which is outside outboundQueueLimit(%v)", i,
                          kOutboundQueueLimit);
  }
  return i;
}

ptrdiff_t LinkEndpoint::Free(int i) const {
  constexpr size_t kLimit = PacketQueue::kCapacity - kReservedSlots;
  size_t n = queues_[i].Len();
  return n < kLimit ? static_cast<ptrdiff_t>(kLimit - n) : 0;
}

bool LinkEndpoint::HasRoom(std::span<const uint8_t> ip) {
  const int i = Slot(router_(ip));
  // The queue's length is read once per batch, not per packet.
  if (batch_free_[i] < 0) batch_free_[i] = Free(i);
  if (batch_used_[i] < batch_free_[i]) {
    batch_used_[i]++;
    return true;
  }
  // The wish is made before the queue is looked at again: a reader that
  // drains it after this look sees the wish and calls on_room.
  room_wanted_[i].store(true, std::memory_order_seq_cst);
  batch_free_[i] = Free(i);
  if (batch_used_[i] < batch_free_[i]) {
    batch_used_[i]++;  // drained meanwhile; the wish costs one spare on_room
    return true;
  }
  held_back_[i].fetch_add(1, std::memory_order_relaxed);
  return false;
}

void LinkEndpoint::AfterRead(int i) {
  if (!room_wanted_[i].load(std::memory_order_seq_cst)) return;
  if (queues_[i].Len() > PacketQueue::kCapacity / 2) return;
  if (room_wanted_[i].exchange(false, std::memory_order_seq_cst) && on_room_) on_room_();
}

LinkEndpoint::WriteResult LinkEndpoint::WritePackets(std::span<StackPacketPtr> pkts) {
  batch_free_.fill(-1);
  batch_used_.fill(0);
  WriteResult r;
  bool dropped = false;
  for (StackPacketPtr& p : pkts) {
    OutboundQueue slot = router_(p->NetworkHeader());
    const int i = Slot(slot);
    Error err = queues_[i].Write(std::move(p));
    if (!err) {
      r.n++;
      continue;
    }
    if (err == ErrNoBufferSpace) {
      queue_full_dropped_[i].fetch_add(1, std::memory_order_relaxed);
      if (slot == OutboundQueue::ToWireGuard) {
        if (auto m = outbound_dropped_.Load()) m->Add({std::string(usermetric::ReasonQueueFull)}, 1);
      }
      dropped = true;
      continue;
    }
    r.err = err;
    return r;
  }
  if (dropped) r.err = ErrNoBufferSpace;
  return r;
}

StackPacketPtr LinkEndpoint::ReadContext(const platform::Context& ctx, OutboundQueue slot) {
  int i = static_cast<int>(slot);
  if (i <= 0 || i >= kOutboundQueueLimit) platform::log::Fatalf("netstack: read from outbound queue %v", i);
  StackPacketPtr p = queues_[i].Read(ctx);
  AfterRead(i);
  return p;
}

bool LinkEndpoint::ReadBatchContext(const platform::Context& ctx, OutboundQueue slot, size_t max,
                                    std::vector<StackPacketPtr>* out) {
  int i = static_cast<int>(slot);
  if (i <= 0 || i >= kOutboundQueueLimit) platform::log::Fatalf("netstack: read from outbound queue %v", i);
  bool ok = queues_[i].ReadBatch(ctx, max, out);
  AfterRead(i);
  return ok;
}

size_t LinkEndpoint::TakeBatch(OutboundQueue slot, size_t max, std::vector<StackPacketPtr>* out) {
  const int i = static_cast<int>(slot);
  if (i <= 0 || i >= kOutboundQueueLimit) platform::log::Fatalf("netstack: read from outbound queue %v", i);
  const size_t n = queues_[i].TakeBatch(max, out);
  if (n > 0) AfterRead(i);
  return n;
}

void LinkEndpoint::Close() {
  for (int i = 1; i < kOutboundQueueLimit; i++) queues_[i].Close();
  for (int i = 1; i < kOutboundQueueLimit; i++) (void)queues_[i].Drain();
}

}  // namespace vd::netstack
