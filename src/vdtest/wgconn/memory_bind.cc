/*
 * Send copies datagrams straight into the other bind's ring on the caller's thread, and the
 * receive function returned by Open copies them out again. Each Open makes a new ring, owned
 * jointly by the bind and that function, so the function can still report the closed error after
 * the bind has let go of the ring. Bind and ring have separate locks; the sending path releases a
 * bind's lock before it touches the other bind or a ring, so two binds sending to each other
 * cannot deadlock.
 */
#include "vdtest/wgconn/memory_bind.h"

#include <cstring>

#include "platform/net/errors.h"

namespace vd::vdtest {

using platform::Error;
using platform::MutexLock;

namespace {
constexpr size_t kQueue = 1024;
constexpr size_t kSlot = 2048;
}  // namespace

// The receiving side of an open bind: a ring of fixed slots.
class MemoryBind::Inbox {
 public:
  Inbox() : slots_(kQueue * kSlot), sizes_(kQueue) {}

  // Copies each datagram into a free slot; returns how many were dropped.
  uint64_t Put(conn::Buffers bufs, int offset) {
    uint64_t dropped = 0;
    MutexLock lock(mu_);
    for (std::span<uint8_t> b : bufs) {
      std::span<uint8_t> d = b.subspan(static_cast<size_t>(offset));
      // A datagram of exactly kSlot bytes still fits. One that is refused does not stop the rest
      // of the batch, so a smaller one behind it may still get in.
      if (closed_ || count_ == kQueue || d.size() > kSlot) {
        ++dropped;
        continue;
      }
      // The first free slot lies count_ places after the oldest, wrapping at the end: with head_
      // 1020 and count_ 10, it is slot 6.
      size_t at = (head_ + count_) % kQueue;
      std::memcpy(&slots_[at * kSlot], d.data(), d.size());
      sizes_[at] = d.size();
      ++count_;
    }
    cv_.SignalAll();
    return dropped;
  }

  // Waits for datagrams and copies them into buf, one per stride; the
  // closed error once closed (what was queued then is not delivered).
  conn::BatchResult Take(std::span<uint8_t> buf, std::span<conn::ReceivedPacket> packets,
                         const conn::EndpointPtr& from) {
    // Without slots there is nothing to fill, and the division below needs a non-zero count.
    if (packets.empty()) return {};
    const size_t stride = buf.size() / packets.size();
    MutexLock lock(mu_);
    int n = 0;
    // If everything queued was too large for the stride, n is still 0, so the call waits again
    // instead of returning an empty batch.
    while (n == 0) {
      while (count_ == 0 && !closed_) cv_.Wait(mu_);
      if (closed_) return {0, platform::net::ErrClosed};
      while (count_ > 0 && static_cast<size_t>(n) < packets.size()) {
        size_t size = sizes_[head_];
        if (size <= stride) {  // a larger one is dropped, as a short socket buffer would
          std::memcpy(buf.data() + n * stride, &slots_[head_ * kSlot], size);
          packets[n] = conn::ReceivedPacket{static_cast<int>(n * stride), static_cast<int>(size), from};
          ++n;
        }
        head_ = (head_ + 1) % kQueue;
        --count_;
      }
    }
    return {n, {}};
  }

  // The flag is final for this ring; reopening the bind makes another one.
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.SignalAll();
  }

 private:
  platform::Mutex mu_;
  platform::CondVar cv_;
  std::vector<uint8_t> slots_ GUARDED_BY(mu_);
  std::vector<size_t> sizes_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Only the low 16 bits of the hash are used, so two names can share an address: bits 0x0102 give
// 198.18.1.2.
platform::net::Addr MemoryEndpoint::DstIP() const {
  // A stable address per name, for the rate limiter's table.
  uint32_t h = static_cast<uint32_t>(std::hash<std::string>()(name_));
  return platform::net::Addr::From4({198, 18, static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)});
}

conn::EndpointBytes MemoryEndpoint::DstToBytes() const {
  conn::EndpointBytes out;
  out.len = std::min(name_.size(), out.b.size());
  std::memcpy(out.b.data(), name_.data(), out.len);
  return out;
}

MemoryBind::MemoryBind(std::string name, int batch)
    : batch_(batch), self_(std::make_shared<MemoryEndpoint>(std::move(name))) {}

// Each side holds the other weakly, so the pair does not keep itself alive; the caller must hold
// both for datagrams to pass.
std::pair<std::shared_ptr<MemoryBind>, std::shared_ptr<MemoryBind>> MemoryBind::NewPair(int batch) {
  std::shared_ptr<MemoryBind> a(new MemoryBind("mem:a", batch));
  std::shared_ptr<MemoryBind> b(new MemoryBind("mem:b", batch));
  a->other_ = b;
  b->other_ = a;
  return {a, b};
}

Error MemoryBind::Close() {
  MutexLock lock(mu_);
  // Dropping the reference alone would leave a blocked receive waiting, since its function owns
  // the ring too. A second Close finds no ring and succeeds.
  if (inbox_) inbox_->Close();
  inbox_.reset();
  return {};
}

platform::Result<conn::OpenResult> MemoryBind::Open(uint16_t port) {
  MutexLock lock(mu_);
  if (inbox_) return platform::NewError("bind already open");
  auto inbox = std::make_shared<Inbox>();
  inbox_ = inbox;
  // The port is only reported back and selects no destination.
  port_ = port != 0 ? port : static_cast<uint16_t>(self_->DstToString() == "mem:a" ? 1 : 2);
  conn::EndpointPtr from;
  if (auto other = other_.lock()) from = other->self_;
  // The function captures the ring and not the bind, so one from before a Close stays closed after
  // the next Open.
  conn::ReceiveFunc fn{[inbox, from](std::span<uint8_t> buf, std::span<conn::ReceivedPacket> packets) {
                         return inbox->Take(buf, packets, from);
                       },
                       "vd::vdtest::MemoryBind::receive"};
  return conn::OpenResult{{std::move(fn)}, port_};
}

platform::Result<conn::EndpointPtr> MemoryBind::ParseEndpoint(const std::string& s) {
  return conn::EndpointPtr(std::make_shared<MemoryEndpoint>(s));
}

uint64_t MemoryBind::Deliver(conn::Buffers bufs, int offset) {
  std::shared_ptr<Inbox> inbox;
  {
    // The copied reference keeps the ring alive if Close runs meanwhile; Put then counts the batch
    // as dropped.
    MutexLock lock(mu_);
    inbox = inbox_;
  }
  if (!inbox) return bufs.size();
  return inbox->Put(bufs, offset);
}

// Needs this bind open and any non-null endpoint. Drops on the far side are no error here: they
// only add to the sender's counter.
Error MemoryBind::Send(conn::Buffers bufs, const conn::EndpointPtr& ep, int offset) {
  if (!ep) return platform::NewError("no endpoint");
  {
    MutexLock lock(mu_);
    if (!inbox_) return platform::net::ErrClosed;
  }
  std::shared_ptr<MemoryBind> other = other_.lock();
  uint64_t dropped = other ? other->Deliver(bufs, offset) : bufs.size();
  if (dropped == 0) return {};
  MutexLock lock(mu_);
  dropped_ += dropped;
  return {};
}

Error MemoryBind::SetMark(uint32_t mark) {
  MutexLock lock(mu_);
  mark_ = mark;
  return {};
}

uint64_t MemoryBind::Dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

uint32_t MemoryBind::Mark() const {
  MutexLock lock(mu_);
  return mark_;
}

}  // namespace vd::vdtest
