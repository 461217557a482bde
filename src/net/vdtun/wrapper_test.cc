// The wrapper's device side: the start gate, Close, queue reads, writes,
// events, injected reads and the fake device.
#include "net/vdtun/wrapper.h"

#include <gtest/gtest.h>

#include <thread>

#include "envknob/envknob.h"
#include "net/vdtun/fake_tun.h"
#include "net/vdtun/wrapper_testing.h"
#include "platform/io/io.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/metric/metric.h"
#include "vdtest/wait/wait_until.h"

namespace vd::vdtun {
namespace {

using namespace testing;  // NOLINT: the fixtures of this package's tests
using vdtest::MetricValue;
using vdtest::WaitUntil;

// The packet is queued before Start, so what holds the read back is the start gate and not an
// empty device. The fake clock is shared with the wrapper, which lets the test step through three
// seconds of waiting without spending them.
TEST(Wrapper, QueueReadWaitsForStartAndLogsEachSecond) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  WrapperFixture f(clock);
  f.w->SetFilter(Port22Filter());
  f.dev->Queue(SYN(kSelf4, kPeer4, 22));
  std::atomic<int> got{-1};
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    tun::ReadPacket slots[8];
    got = f.w->Read(buf, slots).n;
  });
  for (int i = 1; i <= 3; ++i) {
    // The reader sets its timer on its own thread, so the clock may move only once that timer is
    // pending. An earlier Advance could pass before the timer exists, and the line expected for
    // that second would not come.
    ASSERT_TRUE(WaitUntil([&] { return clock->PendingTimers() == 1; }));
    clock->Advance(platform::Second);
    ASSERT_TRUE(WaitUntil([&] { return f.log.Lines().size() == static_cast<size_t>(i); }));
  }
  // -1 is the starting value, so it shows that Read has not returned, not even with an empty
  // batch.
  EXPECT_EQ(got.load(), -1);
  for (const std::string& l : f.log.Lines()) EXPECT_EQ(l, "vdtun: awaiting Wrapper.Start call");
  f.w->Start();
  reader.join();
  EXPECT_EQ(got.load(), 1);
}

// Nothing makes Close wait for the threads to reach their reads, so it can land before or during
// either one. Both orders have to end in end of file, for the device queue (here never started)
// and for the injection queue.
TEST(Wrapper, CloseEndsWaitingReadsWithEndOfFile) {
  WrapperFixture f;
  // Each thread writes its own element and the elements are read only after both joins, so no lock
  // is needed.
  std::vector<platform::Error> errs(2);
  std::thread q([&] {
    std::vector<uint8_t> buf(65536);
    tun::ReadPacket slots[8];
    errs[0] = f.w->Read(buf, slots).err;
  });
  std::thread inj([&] { errs[1] = f.ReadInjected(nullptr).err; });
  EXPECT_TRUE(f.w->Close().ok());
  q.join();
  inj.join();
  for (const platform::Error& e : errs) EXPECT_TRUE(platform::Is(e, platform::io::ErrEOF)) << e.Message();
  EXPECT_TRUE(f.w->Close().ok());  // a second Close is harmless
}

TEST(Wrapper, ReadKeepsAcceptedPacketsInOrderAndCountsDrops) {
  WrapperFixture f;
  f.w->Start();
  const auto a = SYN(kSelf4, kPeer4, 1);
  const auto vdmp = VDMP(kSelf4, kPeer4, {'p', 1, 2, 3, 4, 5, 6, 7, 8});
  const auto b = SYN(kSelf4, kPeer4, 2);
  std::vector<uint8_t> buf(65536);
  tun::ReadPacket slots[8];

  // No filter: everything is dropped, and counted as read.
  const int64_t out0 = MetricValue("vdtun_out_to_wg"), drop0 = MetricValue("vdtun_out_to_wg_drop");
  const int64_t filter0 = MetricValue("vdtun_out_to_wg_drop_filter");
  // Both packets are in the device before the read starts, so RecordingTUN hands them over in one
  // batch and a single Read accounts for both.
  for (const auto& p : {a, b}) f.dev->Queue(p);
  EXPECT_EQ(f.w->Read(buf, slots).n, 0);
  EXPECT_EQ(MetricValue("vdtun_out_to_wg") - out0, 2);
  EXPECT_EQ(MetricValue("vdtun_out_to_wg_drop") - drop0, 2);
  EXPECT_EQ(MetricValue("vdtun_out_to_wg_drop_filter"), filter0);  // no filter: no filter drop

  f.w->SetFilter(Port22Filter());
  // The packet in the middle is dropped, so the two kept ones must close up. RecordingTUN puts b
  // in its third slot, at 64 + 2 * 2048 = 4160, yet it has to be reported in slots[1]. The bytes
  // are looked up through the reported Offset, so the check holds wherever they lie.
  for (const auto& p : {a, vdmp, b}) f.dev->Queue(p);
  const tun::BatchResult r = f.w->Read(buf, slots);
  ASSERT_EQ(r.n, 2);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + slots[0].Offset, buf.begin() + slots[0].Offset + slots[0].Size), a);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + slots[1].Offset, buf.begin() + slots[1].Offset + slots[1].Size), b);
}

TEST(Wrapper, WriteOfOnlyDroppedPacketsNeverCallsTheDevice) {
  WrapperFixture f;
  const int64_t in0 = MetricValue("vdtun_in_from_wg"), drop0 = MetricValue("vdtun_in_from_wg_drop");
  const tun::BatchResult r = f.Write(SYN(kPeer4, kSelf4, 22));  // no filter yet
  EXPECT_EQ(r.n, 0);
  // A drop is not an error: the caller sees zero packets written and no failure.
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(f.dev->WriteCalls(), 0);
  EXPECT_EQ(MetricValue("vdtun_in_from_wg") - in0, 1);
  EXPECT_EQ(MetricValue("vdtun_in_from_wg_drop") - drop0, 1);

  // A failing device write counts every kept packet as an "error" drop.
  f.w->SetFilter(Port22Filter());
  f.dev->FailWrites(true);
  EXPECT_FALSE(f.Write(SYN(kPeer4, kSelf4, 22)).err.ok());
  // The registry belongs to this fixture, so the count is compared as it stands, while the
  // MetricValue counters above are compared as differences.
  EXPECT_EQ(Dropped(*f.reg.DroppedPacketsInbound(), "error"), 1);
}

TEST(Wrapper, WriteKeepsAcceptedBuffersInOrder) {
  WrapperFixture f;
  f.w->SetFilter(Port22Filter());
  // a and b differ in source port (40000 and 1), so a swap of the two would show; only the packet
  // in between has a port the filter refuses.
  const auto a = SYN(kPeer4, kSelf4, 22), refused = SYN(kPeer4, kSelf4, 80), b = Transport(ipproto::TCP, kPeer4, 1, kSelf4, 22);
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> bufs;
  for (const auto& p : {a, refused, b}) {
    // Each buffer starts with 16 bytes of headroom, matching the offset given to Write.
    // RecordingTUN skips them, so Written() can be compared with the bare packets.
    store.emplace_back(16);
    store.back().insert(store.back().end(), p.begin(), p.end());
  }
  // The spans are taken once every buffer has its final size, because the insert above can move a
  // buffer's bytes.
  for (auto& s : store) bufs.emplace_back(s);
  const tun::BatchResult r = f.w->Write(bufs, 16);
  EXPECT_EQ(r.n, 2);
  EXPECT_EQ(f.dev->WriteCalls(), 1);
  EXPECT_EQ(f.dev->Written(), (std::vector<std::vector<uint8_t>>{a, b}));
}

TEST(Wrapper, EventsAreSplitByKind) {
  WrapperFixture f;
  // Sending from a second thread keeps a Send that waits for its receiver from blocking the
  // receives below, which follow the order of sending.
  std::thread t([&] {
    f.dev->SendEvent(tun::EventUp);
    f.dev->SendEvent(tun::EventMTUUpdate);
  });
  EXPECT_EQ(f.w->EventsUpDown().Recv(), std::optional<tun::Event>(tun::EventUp));
  EXPECT_EQ(f.w->Events().Recv(), std::optional<tun::Event>(tun::EventMTUUpdate));
  t.join();
  (void)f.w->Close();  // the result is the recording device's, which has none
  // After Close both channels report their end instead of leaving a receiver waiting.
  EXPECT_EQ(f.w->Events().Recv(), std::nullopt);
  EXPECT_EQ(f.w->EventsUpDown().Recv(), std::nullopt);
}

TEST(Wrapper, InjectedReads) {
  WrapperFixture f;
  f.w->Start();
  std::vector<uint8_t> buf(65536);
  tun::ReadPacket slots[8];
  std::atomic<int> released{0};

  // Plain bytes: slot 0 at offset 64.
  const auto plain = SYN(kSelf4, kPeer4, 22);
  ASSERT_TRUE(f.w->InjectOutbound(plain).ok());
  // The injection queue is the last entry of Queues(), so this read does not touch the device.
  tun::BatchResult r = f.w->Queues().back()->Read(buf, slots);
  ASSERT_EQ(r.n, 1);
  EXPECT_EQ(slots[0].Offset, 64);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 64, buf.begin() + 64 + slots[0].Size), plain);

  // A stack packet without segmentation: one packet at 64, released.
  ASSERT_TRUE(f.w->InjectOutboundPacketBufferContext(
                   platform::Background(), StackPacketPtr(new FakeStackPacket(plain, 20, 20, {}, &released)))
                  .ok());
  r = f.w->Queues().back()->Read(buf, slots);
  ASSERT_EQ(r.n, 1);
  EXPECT_EQ(slots[0].Offset, 64);
  EXPECT_EQ(released.load(), 1);

  // A TCP packet of 1800 payload bytes with a segment size of 600: three
  // wire packets, each with a checksum that verifies.
  std::vector<uint8_t> big = Transport(ipproto::TCP, kSelf4, 1, kPeer4, 22, packet::TCPAck, std::vector<uint8_t>(1800, 7));
  // The segment size is 600, and 16 is where the checksum lies within a TCP header.
  StackGSO gso{StackGSOType::TCPv4, false, 16, 600, 20, 65535};
  ASSERT_TRUE(f.w->InjectOutboundPacketBufferContext(
                   platform::Background(), StackPacketPtr(new FakeStackPacket(big, 20, 20, gso, &released)))
                  .ok());
  r = f.w->Queues().back()->Read(buf, slots);
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  ASSERT_EQ(r.n, 3);
  for (int i = 0; i < 3; ++i) {
    std::span<const uint8_t> seg(buf.data() + slots[i].Offset, static_cast<size_t>(slots[i].Size));
    // 1800 / 600 gives three segments, each with 20 bytes of IPv4 header, 20 of TCP header and 600
    // of payload.
    EXPECT_EQ(seg.size(), 640u);
    EXPECT_TRUE(ChecksumsVerify(seg)) << i;
  }
  // Three packets came out of one injected buffer, which is released once, not once per segment.
  EXPECT_EQ(released.load(), 2);

  // A segment size of 0 with TCP payload fails the read; the buffer is
  // released all the same.
  gso.MSS = 0;
  ASSERT_TRUE(f.w->InjectOutboundPacketBufferContext(
                   platform::Background(), StackPacketPtr(new FakeStackPacket(big, 20, 20, gso, &released)))
                  .ok());
  r = f.w->Queues().back()->Read(buf, slots);
  EXPECT_EQ(r.n, 0);
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(released.load(), 3);
}

// Injecting hands over ownership whatever the outcome: a packet still queued is released by Close,
// and one refused after Close is released by the failing call itself.
TEST(Wrapper, ClosedQueueReleasesWaitingStackPackets) {
  WrapperFixture f;
  std::atomic<int> released{0};
  ASSERT_TRUE(f.w->InjectOutboundPacketBufferContext(
                   platform::Background(),
                   StackPacketPtr(new FakeStackPacket(SYN(kSelf4, kPeer4, 22), 20, 20, {}, &released)))
                  .ok());
  // Nobody has read the queue, so the packet must still be held here.
  EXPECT_EQ(released.load(), 0);
  (void)f.w->Close();  // the recording device closes without error
  EXPECT_EQ(released.load(), 1);
  EXPECT_TRUE(platform::Is(f.w->InjectOutboundPacketBufferContext(
                               platform::Background(),
                               StackPacketPtr(new FakeStackPacket(SYN(kSelf4, kPeer4, 22), 20, 20, {}, &released))),
                           ErrDeviceClosed));
  EXPECT_EQ(released.load(), 2);
}

TEST(Wrapper, DefaultTUNMTU) {
  struct Case {
    std::string knob;
    uint32_t want;
  };
  // 1400 is used as given while 9000 comes back as 1976: too large a setting is cut down, not
  // refused.
  for (const Case& c : std::vector<Case>{{"", 1280}, {"9000", 1976}, {"1400", 1400}}) {
    envknob::Setenv("VD_DEBUG_MTU", c.knob);
    EXPECT_EQ(DefaultTUNMTU(), c.want) << c.knob;
  }
  // The setting outlives this test, so it goes back to the first case's value for whatever runs
  // next.
  envknob::Setenv("VD_DEBUG_MTU", "");
  EXPECT_EQ(TUNToWireMTU(1280), 1360u);
}

TEST(FakeTUN, DiscardsWritesAndEndsReadsAtClose) {
  auto dev = NewFake();
  std::vector<uint8_t> a(40), b(40), c(40);
  const std::span<uint8_t> bufs[3] = {a, b, c};
  EXPECT_EQ(dev->Write(bufs, 0).n, 3);
  EXPECT_EQ(dev->Name().value(), "FakeTUN");
  EXPECT_EQ(dev->MTU().value(), 1500);
  // Close may come before or after this thread enters Read; either way the read has to end with
  // end of file.
  std::thread reader([&] {
    std::vector<uint8_t> buf(2104);
    tun::ReadPacket slots[1];
    EXPECT_TRUE(platform::Is(dev->Queues()[0]->Read(buf, slots).err, platform::io::ErrEOF));
  });
  EXPECT_TRUE(dev->Close().ok());
  reader.join();
  const tun::BatchResult r = dev->Write(bufs, 0);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(platform::Is(r.err, ErrDeviceClosed));
  EXPECT_EQ(dev->Events().Recv(), std::nullopt);
}

}  // namespace
}  // namespace vd::vdtun
