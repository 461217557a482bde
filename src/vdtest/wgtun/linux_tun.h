// LinuxTUN: a real multi-queue Linux TUN device (/dev/net/tun) as a
// WireGuard TUN Device, for tests that exchange packets with the kernel and
// for the userspace stack's tests. Needs CAP_NET_ADMIN.
//
// Offload is always on: the kernel may hand over TCP and UDP
// superpackets with a virtio-net header; reads cut them into wire-sized
// packets with GSOSplit (spacing 64, so every packet has the room the
// device's in-place sealing needs) and complete checksums the kernel left
// partial. Writes prepend a zero virtio-net header in the bytes before the
// offset. Each queue is its own descriptor; Close wakes blocked reads, which
// then fail with tun::ErrFileClosed. The interface appears in the network
// namespace of the thread that calls Create; bring it up with `ip link`.
// There is no link monitoring: Events only closes with the device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/chan/chan.h"
#include "platform/net/netfd.h"
#include "wireguard/tun/offload.h"
#include "wireguard/tun/tun.h"

namespace vd::vdtest {

class LinuxTUN final : public tun::MultiQueueDevice {
 public:
  struct Options {
    std::string name = "vdtun%d";  // %d: the kernel picks a number
    int queues = 1;
    int batch = 128;
  };
  static platform::Result<std::unique_ptr<LinuxTUN>> Create(const Options& o);
  ~LinuxTUN() override;

  // Whether the kernel accepted UDP segmentation offload (USO) as well.
  bool UDPOffload() const { return uso_; }
  // Offloaded packets read so far (each cut into segments by GSOSplit).
  uint64_t Superpackets() const;

  std::vector<tun::Queue*> Queues() override;
  tun::BatchResult WriteTo(int queue, tun::Buffers bufs, int offset) override;
  int File() override;
  tun::BatchResult Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) override;
  int BatchSize() override { return batch_; }
  platform::Error Close() override;
  platform::Chan<tun::Event> Events() override { return events_; }
  platform::Result<int> MTU() override;
  platform::Result<std::string> Name() override { return name_; }
  tun::BatchResult Write(tun::Buffers bufs, int offset) override { return WriteTo(0, bufs, offset); }

  class QueueImpl;

 private:
  LinuxTUN() = default;

  std::string name_;
  int batch_ = 128;
  bool uso_ = false;
  std::vector<std::unique_ptr<QueueImpl>> queues_;
  platform::Chan<tun::Event> events_{1};
};

// The virtio-net header of one read, as offload options (exposed for tests):
// the header length is recomputed from the packet (the kernel's is only a
// hint). False for a header this reader cannot handle.
bool GSOOptionsFromVirtioHeader(std::span<const uint8_t> hdr, std::span<const uint8_t> packet,
                                tun::GSOOptions* out);

}  // namespace vd::vdtest
