#include "wireguard/device/pools.h"

#include "platform/fmt/fmt.h"

namespace vd::device {

void packetBuf::decRef() {
  int32_t now = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (now == 0) {
    pool_->Put(this);
  } else if (now < 0) {
    platform::Fatal(platform::Sprintf("packetBuf.decRef below zero (%d)", now));
  }
}

// Elements come and go with every packet and containers with every peer's
// share of a batch: both keep records in each thread. Buffers move once per
// batch and are large, so none idle in threads.
constexpr uint32_t kElementCache = 64;
constexpr uint32_t kContainerCache = 16;

Pools::Pools(int batch_size)
    : inboundElementsContainer(
          [batch_size] {
            auto c = std::make_unique<QueueInboundElementsContainer>();
            c->elems.reserve(static_cast<size_t>(batch_size));
            return c;
          },
          kContainerCache),
      outboundElementsContainer(
          [batch_size] {
            auto c = std::make_unique<QueueOutboundElementsContainer>();
            c->elems.reserve(static_cast<size_t>(batch_size));
            return c;
          },
          kContainerCache),
      inboundElements([] { return std::make_unique<QueueInboundElement>(); }, kElementCache),
      outboundElements([] { return std::make_unique<QueueOutboundElement>(); }, kElementCache),
      slab_size_(batch_size > 1 ? LargeSlabSize : SingleSlabSize),
      packetBufs_([this] { return std::make_unique<packetBuf>(slab_size_, &packetBufs_); }),
      small_(&packetBufs_) {
  if (slab_size_ >= 4096) {
    own_small_ = std::make_unique<Pool<packetBuf>>(
        [this] { return std::make_unique<packetBuf>(SmallSlabSize, own_small_.get()); });
    small_ = own_small_.get();
  }
}

void Pools::PutInboundElementsContainer(QueueInboundElementsContainer* c) {
  c->elems.clear();
  c->sequential.reset();
  inboundElementsContainer.Put(c);
}

void Pools::PutOutboundElementsContainer(QueueOutboundElementsContainer* c) {
  c->elems.clear();
  c->sequential.reset();
  outboundElementsContainer.Put(c);
}

void Pools::PutInboundElement(QueueInboundElement* e) {
  e->buffer->decRef();
  e->buffer = nullptr;
  e->packet = {};
  e->packetMeta = {};
  e->keypair.reset();
  inboundElements.Put(e);
}

void Pools::PutOutboundElement(QueueOutboundElement* e) {
  if (e->buffer != nullptr) e->buffer->decRef();
  e->buffer = nullptr;
  e->packet = {};
  e->keypair.reset();
  e->peer = nullptr;
  outboundElements.Put(e);
}

}  // namespace vd::device
