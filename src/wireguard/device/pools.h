// The device's recycled records: packet buffers (slabs that carry every
// packet of one read and return to their pool when the last holder lets
// go), the queue elements and the containers that move batches between the
// device's tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wireguard/conn/conn.h"
#include "wireguard/device/keypair.h"
#include "wireguard/device/pool.h"

namespace vd::device {

class Peer;
template <class Container>
class SequentialQueue;
struct QueueOutboundElementsContainer;
struct QueueInboundElementsContainer;

inline constexpr size_t MaxSegmentSize = 65535;
// The slab of a large buffer: one batch of TUN reads, or one packet without
// batching.
inline constexpr size_t LargeSlabSize = 2 * MaxSegmentSize;  // 131070
inline constexpr size_t SingleSlabSize = 2104;
inline constexpr size_t SmallSlabSize = 2048;

// A slab with a reference count. Taken from its pool with a count of 0; the
// taker adds 1 for itself and every element that points into it adds 1.
// The last decRef puts it back.
class packetBuf : public PoolNode {
 public:
  packetBuf(size_t size, Pool<packetBuf>* pool) : slab_(new uint8_t[size]), size_(size), pool_(pool) {}

  std::span<uint8_t> slab() { return {slab_.get(), size_}; }
  void addRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  // Below zero is a programming error: "packetBuf.decRef below zero (%d)".
  void decRef();
  int32_t refCount() const { return refCount_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<uint8_t[]> slab_;
  size_t size_;
  std::atomic<int32_t> refCount_{0};
  Pool<packetBuf>* pool_;  // cleanup: the pool it came from
};

// A handshake message for the handshake queue (by value, not pooled); it
// holds one reference to its buffer.
struct QueueHandshakeElement {
  uint32_t msgType = 0;
  std::span<uint8_t> packet;
  conn::ReceivedPacket packetMeta;
  packetBuf* buffer = nullptr;
};

struct QueueInboundElement : PoolNode {
  packetBuf* buffer = nullptr;
  std::span<uint8_t> packet;
  conn::ReceivedPacket packetMeta;
  uint64_t counter = 0;
  KeypairPtr keypair;
};

struct QueueOutboundElement : PoolNode {
  packetBuf* buffer = nullptr;
  std::span<uint8_t> packet;
  int plaintextOffset = 0;
  uint64_t nonce = 0;
  KeypairPtr keypair;
  Peer* peer = nullptr;  // the peer outlives its queued elements (Stop drains them)
};

// A count a container's user waits on until the workers are done with it
// (non-zero while a worker still processes the container).
class Filling {
 public:
  void Add(int32_t n) { n_.fetch_add(n, std::memory_order_acq_rel); }
  void Done() {
    if (n_.fetch_sub(1, std::memory_order_acq_rel) == 1) n_.notify_all();
  }
  // Whether the workers are done (the count is zero).
  bool Released() const { return n_.load(std::memory_order_acquire) == 0; }
  void Wait() const {
    for (int32_t v = n_.load(std::memory_order_acquire); v != 0; v = n_.load(std::memory_order_acquire)) n_.wait(v);
  }

 private:
  std::atomic<int32_t> n_{0};
};

// A container also names the peer's sequential queue it waits in, so the
// worker that finishes it can run that queue's job.
struct QueueOutboundElementsContainer : PoolNode {
  Filling filling;
  std::vector<QueueOutboundElement*> elems;
  std::shared_ptr<SequentialQueue<QueueOutboundElementsContainer>> sequential;
};

struct QueueInboundElementsContainer : PoolNode {
  Filling filling;
  std::vector<QueueInboundElement*> elems;
  std::shared_ptr<SequentialQueue<QueueInboundElementsContainer>> sequential;
};

// The six pools of a device (PopulatePools), sized by its batch size.
class Pools {
 public:
  explicit Pools(int batch_size);

  Pool<QueueInboundElementsContainer> inboundElementsContainer;
  Pool<QueueOutboundElementsContainer> outboundElementsContainer;
  Pool<QueueInboundElement> inboundElements;
  Pool<QueueOutboundElement> outboundElements;
  Pool<packetBuf>& packetBufs() { return packetBufs_; }
  // A pool of its own with 2,048-byte slabs when the large slabs are
  // 4,096 bytes or more; otherwise packetBufs itself.
  Pool<packetBuf>& smallPacketBufs() { return *small_; }

  // Clear every reference (a container's room stays) and put back.
  void PutInboundElementsContainer(QueueInboundElementsContainer* c);
  void PutOutboundElementsContainer(QueueOutboundElementsContainer* c);
  // Releases the element's buffer, clears it and puts it back; counter
  // (inbound) and plaintextOffset and nonce (outbound) keep their values.
  void PutInboundElement(QueueInboundElement* e);
  void PutOutboundElement(QueueOutboundElement* e);

 private:
  const size_t slab_size_;
  Pool<packetBuf> packetBufs_;
  std::unique_ptr<Pool<packetBuf>> own_small_;
  Pool<packetBuf>* small_;
};

}  // namespace vd::device
