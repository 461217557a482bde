/*
 * Checks how a device's queues and write function are chosen, using a fake whose queue count is
 * set per instance. The fake notes in last_queue which write path was taken, and the test reads it
 * back after calling the function it was given.
 */
#include "wireguard/tun/tun.h"

#include <gtest/gtest.h>

namespace vd::tun {
namespace {

// A device with a configurable number of queues that records writes.
class FakeDevice : public MultiQueueDevice {
 public:
  explicit FakeDevice(int queues) : queues_(queues) {}
  int File() override { return -1; }
  BatchResult Read(std::span<uint8_t>, std::span<ReadPacket>) override { return {}; }
  int BatchSize() override { return 1; }
  platform::Error Close() override { return {}; }
  platform::Chan<Event> Events() override { return events_; }
  platform::Result<int> MTU() override { return 1280; }
  platform::Result<std::string> Name() override { return std::string("fake"); }
  BatchResult Write(Buffers bufs, int) override {
    last_queue = -1;
    return {static_cast<int>(bufs.size()), {}};
  }
  std::vector<Queue*> Queues() override {
    std::vector<Queue*> q;
    // The same queue is listed each time, as only the length of the list matters to the test.
    for (int i = 0; i < queues_; ++i) q.push_back(&queue_);
    return q;
  }
  BatchResult WriteTo(int queue, Buffers bufs, int) override {
    last_queue = queue;
    return {static_cast<int>(bufs.size()), {}};
  }
  // -2 means nothing written yet, -1 a plain Write, and other values are the number passed to
  // WriteTo.
  int last_queue = -2;

 private:
  struct Q : Queue {
    int File() override { return 3; }
    BatchResult Read(std::span<uint8_t>, std::span<ReadPacket>) override { return {}; }
  } queue_;
  int queues_;
  platform::Chan<Event> events_;
};

TEST(Device, QueuesOfAndWriteToOf) {
  FakeDevice none(0), three(3);
  std::vector<Queue*> q = QueuesOf(none);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], &none) << "an empty queue list means the device itself";
  EXPECT_EQ(QueuesOf(three).size(), 3u);

  std::vector<uint8_t> a(40);
  std::span<uint8_t> bufs[] = {a};
  // 7 is beyond the three queues on purpose or not, it must arrive unchanged: the wrapper passes
  // the number on without a range check.
  EXPECT_EQ(WriteToOf(three)(7, bufs, 16).n, 1);
  EXPECT_EQ(three.last_queue, 7);
}

}  // namespace
}  // namespace vd::tun
