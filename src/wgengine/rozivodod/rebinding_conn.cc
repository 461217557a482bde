#include "wgengine/rozivodod/rebinding_conn.h"

#include "platform/fmt/fmt.h"
#include "platform/net/errors.h"
#include "wgengine/rozivodod/classify.h"

namespace vd::rozivodod {

using platform::Errorf;
using platform::net::ErrClosed;

// ---- blockForeverConn

Error blockForeverConn::waitClosed() {
  platform::MutexLock l(mu_);
  cond_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_; });
  return ErrClosed;
}

Result<platform::net::ReadFromResult> blockForeverConn::ReadFrom(std::span<uint8_t>) { return waitClosed(); }

Result<size_t> blockForeverConn::ReadBatch(std::span<Message>) { return waitClosed(); }

IoResult blockForeverConn::WriteTo(std::span<const uint8_t> data, const AddrPort&) { return {data.size(), {}}; }

IoResult blockForeverConn::WriteBatch(std::span<Message> msgs) {
  for (auto& m : msgs) m.n = m.buffer.size();
  return {msgs.size(), {}};
}

Error blockForeverConn::Close() {
  platform::MutexLock l(mu_);
  if (closed_) return ErrClosed;
  closed_ = true;
  cond_.SignalAll();
  return {};
}

Error blockForeverConn::SetDeadline(platform::Time) { return platform::NewError("unimplemented"); }
Error blockForeverConn::SetReadDeadline(platform::Time) { return platform::NewError("unimplemented"); }
Error blockForeverConn::SetWriteDeadline(platform::Time) { return platform::NewError("unimplemented"); }

// ---- RebindingUDPConn

void RebindingUDPConn::setConnLocked(std::vector<PacketConnPtr> socks, size_t want) {
  auto g = std::make_shared<socketGroup>();
  g->bound = socks.size();
  g->conns = std::move(socks);
  while (g->conns.size() < want || g->conns.empty()) g->conns.push_back(std::make_shared<blockForeverConn>());
  port_ = g->conns[0]->LocalAddr().IPPort().Port();
  group_ = g;
  groupAtomic_.store(std::move(g), std::memory_order_release);
}

Error RebindingUDPConn::closeLocked() {
  port_ = 0;
  if (!group_) return {};
  std::vector<Error> errs;
  for (size_t i = 0; i < group_->conns.size(); ++i) {
    const auto& c = group_->conns[i];
    const NetAddr local = c->LocalAddr();
    if (Error err = c->Close(); err && !platform::Is(err, ErrClosed)) {
      errs.push_back(Errorf("socket %d (%v): %w", i, local.String(), err));
    }
  }
  return platform::Join(std::move(errs));
}

Error RebindingUDPConn::Close() {
  platform::MutexLock l(mu);
  return closeLocked();
}

PacketConnPtr RebindingUDPConn::currentConn(size_t i) {
  platform::MutexLock l(mu);
  if (!group_ || i >= group_->conns.size()) return nullptr;
  return group_->conns[i];
}

NetAddr RebindingUDPConn::LocalAddr() {
  platform::MutexLock l(mu);
  if (!group_) return NetAddr("udp", AddrPort());
  return group_->conns[0]->LocalAddr();
}

uint16_t RebindingUDPConn::LocalPort() { return LocalAddr().IPPort().Port(); }

size_t RebindingUDPConn::bound() const {
  const auto g = load();
  return g ? g->bound : 0;
}

Result<size_t> RebindingUDPConn::ReadBatch(size_t i, std::span<Message> msgs) {
  for (;;) {
    const auto g = load();
    if (!g || i >= g->conns.size()) return ErrClosed;
    const PacketConnPtr& c = g->conns[i];
    auto r = c->ReadBatch(msgs);
    if (r.ok()) return r;
    if (currentConn(i) == c) return r;
  }
}

IoResult RebindingUDPConn::WriteToUDPAddrPort(std::span<const uint8_t> b, const AddrPort& ap) {
  for (;;) {
    const auto g = load();
    if (!g) return {0, ErrClosed};
    const PacketConnPtr& c = g->conns[0];
    auto r = c->WriteTo(b, ap);
    if (!r.err || currentConn(0) == c) return r;
  }
}

Error RebindingUDPConn::WriteWireGuardBatchTo(uint32_t flow, conn::Buffers bufs, int offset, const AddrPort& ap,
                                              packet::VirtualNetworkID vni) {
  if (offset != static_cast<int>(kGeneveHeaderLen)) {
    return Errorf("RebindingUDPConn.WriteWireGuardBatchTo: [unexpected] offset (%d) != Geneve header length (%d)",
                  offset, kGeneveHeaderLen);
  }
  packet::GeneveHeader gh;
  gh.Protocol = kGeneveProtocolWireGuard;
  gh.VNI = vni;
  // One scratch batch per sending thread: nothing is allocated per packet.
  thread_local std::array<Message, kBatchSize> msgs;
  for (size_t start = 0; start < bufs.size(); start += kBatchSize) {
    const size_t n = std::min(kBatchSize, bufs.size() - start);
    for (size_t j = 0; j < n; ++j) {
      std::span<uint8_t> b = bufs[start + j];
      if (b.size() < kGeneveHeaderLen) return Errorf("RebindingUDPConn.WriteWireGuardBatchTo: short buffer (%d)", b.size());
      if (vni.IsSet()) {
        if (Error err = gh.Encode(b)) return err;
      } else {
        b = b.subspan(kGeneveHeaderLen);
      }
      msgs[j] = Message{.buffer = b, .n = 0, .addr = ap, .truncated = false, .segment_size = 0};
    }
    for (;;) {
      const auto g = load();
      if (!g) return ErrClosed;
      const size_t idx = g->bound > 1 ? flow % g->bound : 0;
      const PacketConnPtr& c = g->conns[idx];
      auto r = c->WriteBatch(std::span<Message>(msgs.data(), n));
      if (!r.err) break;
      if (currentConn(idx) == c) return r.err;
    }
  }
  return {};
}

}  // namespace vd::rozivodod
