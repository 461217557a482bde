/*
 * Acts as a TUN device with a single queue and no traffic. The device and its queue share one
 * event, which Close sets: blocked reads then wake and end with end-of-file, and writes fail with
 * ErrDeviceClosed. Until then a write reports as many buffers as it was given and looks at none of
 * them.
 */
#include "net/vdtun/fake_tun.h"

#include "net/vdtun/wrapper.h"
#include "platform/io/io.h"

namespace vd::vdtun {

namespace {

class FakeQueue final : public tun::Queue {
 public:
  explicit FakeQueue(platform::Event& closed) : closed_(closed) {}
  int File() override { return -1; }
  tun::BatchResult Read(std::span<uint8_t>, std::span<tun::ReadPacket>) override {
    closed_.Wait();
    return {0, platform::io::ErrEOF};
  }

 private:
  platform::Event& closed_;
};

class FakeTUN final : public tun::MultiQueueDevice {
 public:
  FakeTUN() : queue_(closed_) {}
  int File() override { return -1; }
  tun::BatchResult Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) override {
    return queue_.Read(buf, packets);
  }
  std::vector<tun::Queue*> Queues() override { return {&queue_}; }
  tun::BatchResult Write(tun::Buffers bufs, int offset) override { return WriteTo(0, bufs, offset); }
  tun::BatchResult WriteTo(int, tun::Buffers bufs, int) override {
    if (closed_.IsSet()) return {0, ErrDeviceClosed};
    return {static_cast<int>(bufs.size()), platform::Error()};
  }
  int BatchSize() override { return 1; }
  platform::Error Close() override {
    closed_.Set();
    events_.Close();
    return platform::Error();
  }
  platform::Chan<tun::Event> Events() override { return events_; }
  platform::Result<int> MTU() override { return 1500; }
  platform::Result<std::string> Name() override { return std::string("FakeTUN"); }

 private:
  platform::Event closed_;
  // Keeps a reference to closed_, so it must stay declared after it: members are built in this
  // order and destroyed in reverse.
  FakeQueue queue_;
  platform::Chan<tun::Event> events_;
};

}  // namespace

std::unique_ptr<tun::MultiQueueDevice> NewFake() { return std::make_unique<FakeTUN>(); }

}  // namespace vd::vdtun
