/*
 * Packets are copied through two bounded channels, one feeding Read and one filled by Write, with
 * a closed flag that ends both directions. Read waits for a first packet, then adds only those
 * already queued, and carries one that does not fit over to its next call.
 */
#include "vdtest/wgtun/memory_tun.h"

#include <cstring>

namespace vd::vdtest {

namespace {
constexpr size_t kQueue = 4096;
}

MemoryTUN::MemoryTUN(int mtu, int batch)
    : batch_(batch), mtu_(mtu), inbox_(kQueue), written_(kQueue), events_(16) {}

MemoryTUN::~MemoryTUN() {
  platform::Error err = Close();
  (void)err;  // always succeeds
}

bool MemoryTUN::Inject(std::span<const uint8_t> packet) {
  if (closed_.load()) return false;
  return inbox_.Send(std::vector<uint8_t>(packet.begin(), packet.end()));
}

platform::Error MemoryTUN::Close() {
  // The flag is set before the channels close, so a Read woken by the close sees it and returns
  // the error.
  if (closed_.exchange(true)) return {};
  inbox_.Close();
  events_.Close();
  written_.Close();
  return {};
}

tun::BatchResult MemoryTUN::Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) {
  if (packets.empty()) return {};
  platform::MutexLock lock(read_mu_);
  std::optional<std::vector<uint8_t>> p = std::move(pending_);
  pending_.reset();
  if (!p) p = inbox_.Recv();
  size_t pos = 0;
  int n = 0;
  while (p && !closed_.load()) {
    size_t off = pos + tun::ReadOffsetMin;
    // With offset 24 and tailroom 31, a 60-byte first packet needs 115 bytes and the next starts
    // at 139.
    if (off + p->size() + tun::ReadTailroomMin > buf.size()) {
      pending_ = std::move(p);  // no room left in this read: first in the next one
      break;
    }
    std::memcpy(buf.data() + off, p->data(), p->size());
    packets[n++] = {static_cast<int>(off), static_cast<int>(p->size())};
    pos = off + p->size() + tun::ReadTailroomMin;
    if (static_cast<size_t>(n) == packets.size()) break;
    p = inbox_.TryRecv();
  }
  // Packets already copied by this call are dropped.
  if (closed_.load()) return {0, tun::ErrFileClosed};
  return {n, {}};
}

tun::BatchResult MemoryTUN::Write(tun::Buffers bufs, int offset) {
  if (closed_.load()) return {0, tun::ErrFileClosed};
  int n = 0;
  for (std::span<uint8_t> b : bufs) {
    std::span<uint8_t> pkt = b.subspan(static_cast<size_t>(offset));
    if (!written_.Send(std::vector<uint8_t>(pkt.begin(), pkt.end()))) return {n, tun::ErrFileClosed};
    ++n;
  }
  return {n, {}};
}

}  // namespace vd::vdtest
