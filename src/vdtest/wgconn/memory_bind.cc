#include "vdtest/wgconn/memory_bind.h"

#include <cstring>

#include "platform/net/errors.h"

namespace vd::vdtest {

using platform::Error;
using platform::MutexLock;

namespace {
constexpr size_t kQueue = 1024;
}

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

std::pair<std::shared_ptr<MemoryBind>, std::shared_ptr<MemoryBind>> MemoryBind::NewPair(int batch) {
  std::shared_ptr<MemoryBind> a(new MemoryBind("mem:a", batch));
  std::shared_ptr<MemoryBind> b(new MemoryBind("mem:b", batch));
  a->other_ = b;
  b->other_ = a;
  return {a, b};
}

Error MemoryBind::Close() {
  MutexLock lock(mu_);
  if (closed_) closed_->store(true);
  if (inbox_) inbox_->Close();
  inbox_.reset();
  closed_.reset();
  return {};
}

platform::Result<conn::OpenResult> MemoryBind::Open(uint16_t port) {
  MutexLock lock(mu_);
  if (inbox_) return platform::NewError("bind already open");
  platform::Chan<std::vector<uint8_t>> inbox(kQueue);
  inbox_ = inbox;
  closed_ = std::make_shared<std::atomic<bool>>(false);
  port_ = port != 0 ? port : static_cast<uint16_t>(self_->DstToString() == "mem:a" ? 1 : 2);
  std::shared_ptr<MemoryEndpoint> from;
  if (auto other = other_.lock()) from = other->self_;
  auto closed = closed_;
  conn::ReceiveFunc fn{
      [inbox, closed, from](std::span<uint8_t> buf, std::span<conn::ReceivedPacket> packets) -> conn::BatchResult {
        if (packets.empty()) return {};
        const size_t stride = buf.size() / packets.size();
        int n = 0;
        while (n == 0) {
          // Datagrams still queued when the bind closed are not delivered.
          std::optional<std::vector<uint8_t>> d = inbox.Recv();
          while (d && !closed->load()) {
            if (d->size() <= stride) {  // a larger one is dropped, as a short socket buffer would
              std::memcpy(buf.data() + n * stride, d->data(), d->size());
              packets[n] = conn::ReceivedPacket{static_cast<int>(n * stride), static_cast<int>(d->size()), from};
              ++n;
            }
            if (static_cast<size_t>(n) == packets.size()) break;
            d = inbox.TryRecv();
          }
          if (closed->load()) return {0, platform::net::ErrClosed};
        }
        return {n, {}};
      },
      "vd::vdtest::MemoryBind::receive"};
  return conn::OpenResult{{std::move(fn)}, port_};
}

platform::Result<conn::EndpointPtr> MemoryBind::ParseEndpoint(const std::string& s) {
  return conn::EndpointPtr(std::make_shared<MemoryEndpoint>(s));
}

bool MemoryBind::Deliver(std::vector<uint8_t> d) {
  MutexLock lock(mu_);
  return inbox_ && inbox_->TrySend(std::move(d));
}

Error MemoryBind::Send(conn::Buffers bufs, const conn::EndpointPtr& ep, int offset) {
  if (!ep) return platform::NewError("no endpoint");
  {
    MutexLock lock(mu_);
    if (!inbox_) return platform::net::ErrClosed;
  }
  std::shared_ptr<MemoryBind> other = other_.lock();
  uint64_t dropped = 0;
  for (std::span<uint8_t> b : bufs) {
    std::span<uint8_t> d = b.subspan(static_cast<size_t>(offset));
    if (!other || !other->Deliver(std::vector<uint8_t>(d.begin(), d.end()))) ++dropped;
  }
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
