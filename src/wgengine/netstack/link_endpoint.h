// The link between the userspace stack and the TUN wrapper, on the way out:
// the packets the stack sends, as the wrapper's stack packets, and the
// three queues they wait in for the readers that take them to WireGuard
// (the device's own reader, see TakeBatch), to the host, or back into the
// stack.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "net/vdtun/stack_packet.h"
#include "platform/chan/chan.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "syncs/atomic_value.h"
#include "util/usermetric/usermetric.h"

namespace vd::netstack {

// The stack's refusals of a packet it sends.
extern const platform::Error ErrClosedForSend;
extern const platform::Error ErrNoBufferSpace;

// The outbound queue slots; 0 is no queue.
enum class OutboundQueue : int { None = 0, ToWireGuard = 1, ToHost = 2, Loopback = 3 };
inline constexpr int kOutboundQueueLimit = 4;

// An IP packet the stack sent (a copy), as a stack packet; its headers are
// found by their lengths, without any segmentation.
vdtun::StackPacketPtr NewOutboundPacket(std::span<const uint8_t> ip);
// As NewOutboundPacket without a copy: the packet takes ip's bytes and
// leaves ip the buffer of a released packet (its room and its stale bytes),
// which the caller reuses for its next packet.
vdtun::StackPacketPtr AdoptOutboundPacket(std::vector<uint8_t>& ip);
// How many outbound packets were ever allocated: released ones are reused,
// so a warm stack's count stands still.
uint64_t OutboundPacketsMade();

// One queue of packets, 512 at most, written by one thread at a time and
// read by any. The writer never waits and takes no lock: a ring with the
// writer's and the readers' positions, and a doorbell the writer rings only
// when a reader sleeps on an empty queue. Readers take a lock of their own.
class PacketQueue {
 public:
  static constexpr size_t kCapacity = 512;
  PacketQueue() : doorbell_(1) {}

  // Writer: ErrClosedForSend once closed, ErrNoBufferSpace when full; a
  // refused packet is released.
  platform::Error Write(vdtun::StackPacketPtr p);
  // Refuses further writes; what is queued can still be read or drained.
  void Close();
  // Releases what the closed queue still holds; how many.
  size_t Drain() EXCLUDES(read_mu_);
  // The next packet, or null once ctx ends or the closed queue is empty.
  vdtun::StackPacketPtr Read(const platform::Context& ctx) EXCLUDES(read_mu_);
  // Waits like Read for the first packet, then appends it and up to max - 1
  // more that are queued already to out; false where Read gives null.
  bool ReadBatch(const platform::Context& ctx, size_t max, std::vector<vdtun::StackPacketPtr>* out)
      EXCLUDES(read_mu_);
  // Appends up to max packets that are queued already to out, without
  // waiting; how many. Its look at the writer's position is sequentially
  // consistent, so a reader that announced itself elsewhere before it
  // looks and a writer that rings after it wrote never miss each other.
  size_t TakeBatch(size_t max, std::vector<vdtun::StackPacketPtr>* out) EXCLUDES(read_mu_);
  // How many packets are queued.
  size_t Len() const {
    return static_cast<size_t>(tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire));
  }

 private:
  // Waits until a packet is queued; false once the queue is closed and
  // empty, or ctx ends.
  bool WaitLocked(const platform::Context& ctx) REQUIRES(read_mu_);
  // Appends up to max queued packets to out; how many.
  size_t TakeLocked(size_t max, std::vector<vdtun::StackPacketPtr>* out) REQUIRES(read_mu_);

  std::array<vdtun::StackPacketPtr, kCapacity> ring_;
  // Positions count every packet ever written and read; slot = pos % size.
  std::atomic<uint64_t> tail_{0};  // written by the writer
  std::atomic<uint64_t> head_{0};  // written by a reader holding read_mu_
  std::atomic<bool> closed_{false};
  std::atomic<bool> sleeping_{false};  // a reader waits for the doorbell
  platform::Chan<bool> doorbell_;
  platform::Mutex read_mu_;
};

// The queues are written by one thread at a time (the stack's core thread)
// and read by whoever takes the packets on. The writer asks HasRoom
// before each packet it can hold back: a queue close to full refuses, and
// once its reader has drained it to half, the link calls on_room, so that
// a flow waits instead of losing its packets. The last kReservedSlots of
// each queue are left for the packets nobody asks about (acknowledgements,
// UDP, ICMP); what finds a queue full is dropped.
class LinkEndpoint {
 public:
  // Which queue a packet goes to, from its IP header (or the whole packet).
  using Router = std::function<OutboundQueue(std::span<const uint8_t> ip)>;
  static constexpr size_t kReservedSlots = 64;
  explicit LinkEndpoint(Router router, std::function<void()> on_room = {})
      : router_(std::move(router)), on_room_(std::move(on_room)) {}

  struct WriteResult {
    size_t n = 0;
    platform::Error err;
  };
  // Writer: whether the queue ip goes to takes one more packet of the batch
  // the writer is gathering for its next WritePackets (counting those it
  // was allowed before). A refusal is counted and asks for on_room.
  bool HasRoom(std::span<const uint8_t> ip);
  // Writer: queues each packet where the router sends it, and ends the
  // batch HasRoom counted. A full queue drops the packet (counted per slot,
  // and in the user metric for WireGuard's) and the result carries
  // ErrNoBufferSpace; any other refusal ends the batch.
  WriteResult WritePackets(std::span<vdtun::StackPacketPtr> pkts);
  // The next packet of a slot (1 to 3), or null (see PacketQueue::Read).
  vdtun::StackPacketPtr ReadContext(const platform::Context& ctx, OutboundQueue slot);
  // A batch of a slot (see PacketQueue::ReadBatch).
  bool ReadBatchContext(const platform::Context& ctx, OutboundQueue slot, size_t max,
                        std::vector<vdtun::StackPacketPtr>* out);
  // What a slot holds already, without waiting (see PacketQueue::TakeBatch).
  size_t TakeBatch(OutboundQueue slot, size_t max, std::vector<vdtun::StackPacketPtr>* out);
  // Closes the queues and releases what they held.
  void Close();

  int64_t QueueFullDropped(OutboundQueue slot) const {
    return queue_full_dropped_[static_cast<int>(slot)].load(std::memory_order_relaxed);
  }
  // Packets HasRoom refused for a slot.
  int64_t HeldBack(OutboundQueue slot) const {
    return held_back_[static_cast<int>(slot)].load(std::memory_order_relaxed);
  }
  void SetOutboundDropped(std::shared_ptr<usermetric::DropFamily> m) { outbound_dropped_.Store(std::move(m)); }

 private:
  static int Slot(OutboundQueue q);
  // Places below the reserve that the queue of slot i has free.
  ptrdiff_t Free(int i) const;
  // Reader: after taking from slot i, wakes the writer if it waits for
  // room there and the queue is down to half.
  void AfterRead(int i);

  const Router router_;
  const std::function<void()> on_room_;
  std::array<PacketQueue, kOutboundQueueLimit> queues_;  // slot 0 unused
  std::array<std::atomic<int64_t>, kOutboundQueueLimit> queue_full_dropped_{};
  std::array<std::atomic<int64_t>, kOutboundQueueLimit> held_back_{};
  // Set by a refusal, taken by the reader that calls on_room.
  std::array<std::atomic<bool>, kOutboundQueueLimit> room_wanted_{};
  // Writer only, per slot: the free places HasRoom found at the batch's
  // first question (negative: not asked yet), and how many it allowed.
  std::array<ptrdiff_t, kOutboundQueueLimit> batch_free_{-1, -1, -1, -1};
  std::array<ptrdiff_t, kOutboundQueueLimit> batch_used_{};
  syncs::AtomicValue<std::shared_ptr<usermetric::DropFamily>> outbound_dropped_;
};

}  // namespace vd::netstack
