// MemoryTUN: a TUN device in memory for WireGuard device tests. The test
// is the other end: it injects the packets the device reads (Inject) and
// takes the packets the device writes (Written), sends events and sets the
// MTU.
//
// Reads follow the device's layout rules: packets start at offset 24 or
// more, with 31 free bytes behind each and 24 before the next (so sealing
// one in place never touches another), at increasing offsets. Write waits
// while 4,096 written packets are still untaken. After Close,
// Read fails with tun::ErrFileClosed, Events is closed and Written is
// closed once drained. Thread-safe.
#pragma once

#include <atomic>
#include <optional>
#include <vector>

#include "platform/chan/chan.h"
#include "platform/sync/mutex.h"
#include "wireguard/tun/tun.h"

namespace vd::vdtest {

class MemoryTUN final : public tun::Device {
 public:
  explicit MemoryTUN(int mtu = 1420, int batch = 16);
  ~MemoryTUN() override;

  // The test's end.
  // Queues a packet for the device to read; false once closed.
  bool Inject(std::span<const uint8_t> packet);
  // Packets the device wrote, in order.
  platform::Chan<std::vector<uint8_t>> Written() const { return written_; }
  void SendEvent(tun::Event e) { (void)events_.TrySend(e); }
  void SetMTU(int mtu) { mtu_.store(mtu); }
  bool Closed() const { return closed_.load(); }

  // tun::Device.
  int File() override { return -1; }
  tun::BatchResult Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) override;
  int BatchSize() override { return batch_; }
  platform::Error Close() override;
  platform::Chan<tun::Event> Events() override { return events_; }
  platform::Result<int> MTU() override { return mtu_.load(); }
  platform::Result<std::string> Name() override { return std::string("memtun"); }
  tun::BatchResult Write(tun::Buffers bufs, int offset) override;

 private:
  const int batch_;
  std::atomic<int> mtu_;
  std::atomic<bool> closed_{false};
  platform::Chan<std::vector<uint8_t>> inbox_;
  platform::Chan<std::vector<uint8_t>> written_;
  platform::Chan<tun::Event> events_;
  // Reads are serialised; a packet that did not fit waits here.
  platform::Mutex read_mu_;
  std::optional<std::vector<uint8_t>> pending_ GUARDED_BY(read_mu_);
};

}  // namespace vd::vdtest
