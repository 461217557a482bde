/*
 * Puts a replaceable group of UDP sockets behind one object, so that reads and writes carry on
 * while the sockets are swapped underneath them. setConnLocked publishes a new group under the
 * lock, and the I/O calls load the current group without taking that lock. When I/O fails, they
 * ask currentConn whether their socket is still the installed one: if so the caller gets the
 * error, otherwise the call retries on the successor. Slots without a real socket hold a
 * blockForeverConn, whose reads wait until it is closed and whose writes discard the data.
 */
#include "wgengine/rozivodod/rebinding_conn.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>

#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "platform/net/errors.h"
#include "platform/net/syscalls.h"
#include "wgengine/rozivodod/classify.h"

namespace vd::rozivodod {

using platform::Errorf;
using platform::net::ErrClosed;

// ---- blockForeverConn

Error blockForeverConn::waitClosed() {
  platform::MutexLock l(mu_);
  // The predicate is tested before sleeping, so a read that starts after Close returns at once
  // instead of missing the signal.
  cond_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_; });
  return ErrClosed;
}

Result<platform::net::ReadFromResult> blockForeverConn::ReadFrom(std::span<uint8_t>) { return waitClosed(); }

Result<size_t> blockForeverConn::ReadBatch(std::span<Message>) { return waitClosed(); }

IoResult blockForeverConn::WriteTo(std::span<const uint8_t> data, const AddrPort&) { return {data.size(), {}}; }

IoResult blockForeverConn::WriteBatch(std::span<Message> msgs) {
  // Each message is marked as fully sent, so a caller that checks n sees no short write.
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

UDPOffload enableUDPOffload(int fd) {
  auto& sys = platform::net::OsSysCalls();
  UDPOffload o;
  int size = 0;
  socklen_t len = sizeof size;
  // Transmit support is only probed by reading the option, since the segment size travels with
  // each message; receive coalescing is really switched on here.
  o.tx = sys.GetSockOpt(fd, SOL_UDP, UDP_SEGMENT, &size, &len).ok();
  const int on = 1;
  o.rx = sys.SetSockOpt(fd, SOL_UDP, UDP_GRO, &on, sizeof on).ok();
  return o;
}

// Needs mu held. The group is filled in completely before it is stored, because readers pick it up
// without the lock. It always gets at least one conn, so conns[0] is valid everywhere else. The
// previous group is not closed here.
void RebindingUDPConn::setConnLocked(std::vector<PacketConnPtr> socks, size_t want, std::span<const UDPOffload> offload) {
  auto g = std::make_shared<socketGroup>();
  // Counted before the move empties socks and before the padding, so bound covers real sockets
  // only.
  g->bound = socks.size();
  g->conns = std::move(socks);
  while (g->conns.size() < want || g->conns.empty()) g->conns.push_back(std::make_shared<blockForeverConn>());
  g->tx = std::make_unique<std::atomic<bool>[]>(g->conns.size());
  g->rx.assign(g->conns.size(), false);
  for (size_t i = 0; i < offload.size() && i < g->bound; ++i) {
    g->tx[i].store(offload[i].tx, std::memory_order_relaxed);
    g->rx[i] = offload[i].rx;
  }
  port_ = g->conns[0]->LocalAddr().IPPort().Port();
  group_ = g;
  groupAtomic_.Store(std::move(g));
}

// The closed group stays installed. A blocked read then finds its socket still current and returns
// the error, where it would otherwise loop.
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

// Taking mu makes a failed read or write wait for a rebind in progress, so the comparison sees the
// group that the rebind leaves behind.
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

Result<size_t> RebindingUDPConn::ReadBatch(size_t i, std::span<uint8_t> buf, std::span<Message> msgs) {
  // Also keeps the clamp below valid, as its upper bound must not be less than 1.
  if (msgs.empty()) return size_t{0};
  for (;;) {
    // Holding g keeps the socket alive during a blocking read, even if a rebind drops the group.
    const auto g = load();
    if (!g || i >= g->conns.size()) return ErrClosed;
    // A coalesced message longer than its buffer would be cut (its
    // datagrams lost), so a coalescing socket reads into whole-message room.
    size_t n = msgs.size();
    // With a 262140-byte buffer and 128 messages, n becomes 4 and each slot gets 65535 bytes; a
    // buffer under 65535 bytes still gives one slot.
    if (g->rx[i]) n = std::clamp<size_t>(buf.size() / 65535, 1, msgs.size());
    const size_t slot = buf.size() / n;
    for (size_t j = 0; j < n; ++j) {
      msgs[j] = Message{.buffer = buf.subspan(j * slot, slot), .n = 0, .addr = {}, .truncated = false, .segment_size = 0};
    }
    const PacketConnPtr& c = g->conns[i];
    auto r = c->ReadBatch(msgs.first(n));
    if (r.ok()) return r;
    // The group is this call's generation: a socket that a rebind swapped
    // out meanwhile failed because it was closed, and the read goes on on
    // its successor; a failure of the current socket is the caller's.
    if (currentConn(i) == c) return r;
  }
}

IoResult RebindingUDPConn::WriteToUDPAddrPort(std::span<const uint8_t> b, const AddrPort& ap) {
  for (;;) {
    const auto g = load();
    if (!g) return {0, ErrClosed};
    const PacketConnPtr& c = g->conns[0];
    auto r = c->WriteTo(b, ap);
    if (!r.err || currentConn(0) == c) return r;  // else swapped meanwhile: as ReadBatch
  }
}

namespace {

// Lays the datagrams out as messages to ap: one each, or (segment) each run
// of one size as one segmented message. starts[k] is the index of message
// k's first datagram. Returns the message count.
size_t layOut(std::span<const std::span<uint8_t>> dgrams, const AddrPort& ap, bool segment, std::span<Message> msgs,
              std::span<size_t> starts) {
  // With segment set, sizes 1200, 1200, 500, 1200 give two messages: the first has three pieces
  // and segment_size 1200, the second is the last datagram alone, and starts is {0, 3}.
  size_t m = 0;
  for (size_t j = 0; j < dgrams.size();) {
    size_t end = j + 1, bytes = dgrams[j].size();
    const size_t size = dgrams[j].size();
    // An empty datagram cannot open a run, since its size would be the segment size.
    if (segment && size > 0) {
      while (end < dgrams.size() && end - j < kMaxSegments && bytes + dgrams[end].size() <= kMaxSegmentedBytes &&
             dgrams[end].size() <= size) {
        bytes += dgrams[end].size();
        // A shorter datagram ends its run.
        if (dgrams[end++].size() < size) break;
      }
    }
    starts[m] = j;
    Message& msg = msgs[m++];
    msg = Message{.buffer = dgrams[j], .n = 0, .addr = ap, .truncated = false, .segment_size = 0, .pieces = {}};
    if (end - j > 1) {
      msg.buffer = {};
      msg.segment_size = static_cast<uint16_t>(size);
      msg.pieces = dgrams.subspan(j, end - j);
    }
    j = end;
  }
  return m;
}

}  // namespace

// Each buffer must begin with kGeneveHeaderLen bytes of headroom: they are filled with the header
// when vni is set and skipped otherwise.
Error RebindingUDPConn::WriteWireGuardBatchTo(uint32_t flow, conn::Buffers bufs, int offset, const AddrPort& ap,
                                              packet::VirtualNetworkID vni, bool segment) {
  if (offset != static_cast<int>(kGeneveHeaderLen)) {
    return Errorf("RebindingUDPConn.WriteWireGuardBatchTo: " VD_UNEXPECTED "offset (%d) != Geneve header length (%d)",
                  offset, kGeneveHeaderLen);
  }
  packet::GeneveHeader gh;
  gh.Protocol = kGeneveProtocolWireGuard;
  gh.VNI = vni;
  // One scratch batch per sending thread: nothing is allocated per packet.
  thread_local std::array<std::span<uint8_t>, kBatchSize> dgrams;
  thread_local std::array<Message, kBatchSize> msgs;
  thread_local std::array<size_t, kBatchSize> starts;
  // Set once segmentation was switched off during this call.
  std::string disabledOn;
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
      dgrams[j] = b;
    }
    const auto batch = std::span<const std::span<uint8_t>>(dgrams.data(), n);
    for (;;) {
      const auto g = load();
      if (!g) return ErrClosed;
      // A flow stays on one socket while the group is unchanged: with 4 bound sockets, flow 10
      // uses index 2. Padding conns are never chosen over a bound one.
      const size_t idx = g->bound > 1 ? flow % g->bound : 0;
      const PacketConnPtr& c = g->conns[idx];
      const bool gso = segment && g->tx[idx].load(std::memory_order_relaxed);
      size_t m = layOut(batch, ap, gso, msgs, starts);
      auto r = c->WriteBatch(std::span<Message>(msgs.data(), m));
      if (!r.err) break;
      if (gso && platform::net::IsErrno(r.err, EIO)) {
        // The kernel (or the device on the route) cannot segment here: stop
        // asking on this socket and send what was not sent one by one.
        g->tx[idx].store(false, std::memory_order_relaxed);
        disabledOn = c->LocalAddr().String();
        // r.n counts messages, not datagrams, so starts translates it: with starts {0, 3} and one
        // message sent, the rest begins at datagram 3. This must be taken before layOut overwrites
        // starts.
        const auto rest = batch.subspan(r.n < m ? starts[r.n] : n);
        m = layOut(rest, ap, false, msgs, starts);
        if (Error err = c->WriteBatch(std::span<Message>(msgs.data(), m)).err) {
          return conn::NewErrUDPGSODisabled(std::move(disabledOn), std::move(err));
        }
        break;
      }
      if (currentConn(idx) == c) return r.err;
    }
  }
  // Here the packets were handed over without a remaining failure; the error has an empty cause
  // and only reports that segmentation was turned off.
  if (!disabledOn.empty()) return conn::NewErrUDPGSODisabled(std::move(disabledOn), {});
  return {};
}

}  // namespace vd::rozivodod
