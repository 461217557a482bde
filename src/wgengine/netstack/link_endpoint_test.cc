#include "wgengine/netstack/link_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/usermetric/usermetric.h"
#include "vdtest/wait/wait_until.h"

namespace vd::netstack {
namespace {

using vdtun::StackPacketPtr;

// Counts the packets given back.
std::atomic<int> released{0};

class CountedPacket final : public vdtun::StackPacket {
 public:
  explicit CountedPacket(uint8_t id) : id_{id} {}
  std::span<const uint8_t> NetworkHeader() const override { return std::span(id_); }
  std::span<const uint8_t> TransportHeader() const override { return {}; }
  size_t PayloadSize() const override { return 0; }
  size_t CopyPayload(std::span<uint8_t>) const override { return 0; }
  vdtun::StackGSO GSO() const override { return {}; }
  void Release() override {
    released++;
    delete this;
  }

 private:
  ~CountedPacket() = default;
  uint8_t id_[1];
};

StackPacketPtr Packet(uint8_t id = 0) { return StackPacketPtr(new CountedPacket(id)); }

std::vector<StackPacketPtr> Batch(int n) {
  std::vector<StackPacketPtr> b;
  for (int i = 0; i < n; i++) b.push_back(Packet(static_cast<uint8_t>(i)));
  return b;
}

int64_t QueueFullMetric(usermetric::Registry& r) {
  auto v = r.DroppedPacketsOutbound()->Get({std::string(usermetric::ReasonQueueFull)});
  return v ? std::stoll(v->String()) : 0;
}

TEST(LinkEndpoint, FullQueueDropsAndCounts) {
  released = 0;
  LinkEndpoint ep([](std::span<const uint8_t>) { return OutboundQueue::ToWireGuard; });
  usermetric::Registry reg;
  ep.SetOutboundDropped(reg.DroppedPacketsOutbound());
  auto fill = Batch(511);
  auto r = ep.WritePackets(fill);
  ASSERT_EQ(r.n, 511u);
  ASSERT_FALSE(r.err);

  auto three = Batch(3);
  r = ep.WritePackets(three);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(r.err, ErrNoBufferSpace);
  EXPECT_EQ(ep.QueueFullDropped(OutboundQueue::ToWireGuard), 2);
  EXPECT_EQ(QueueFullMetric(reg), 2);
  EXPECT_EQ(released.load(), 2) << "the dropped packets are given back";

  // After Close: refused, and what was queued is given back.
  ep.Close();
  EXPECT_EQ(released.load(), 2 + 512);
  auto late = Batch(1);
  r = ep.WritePackets(late);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, ErrClosedForSend);
  EXPECT_EQ(released.load(), 2 + 512 + 1);
}

// The writer is allowed up to the reserve, per queue and counting its own
// batch; a refusal brings one on_room once the reader has drained the
// queue to half. Packets nobody asked about fill the reserve, then drop.
TEST(LinkEndpoint, RoomUpToTheReserveThenOneWakeWhenDrained) {
  std::atomic<int> woken{0};
  LinkEndpoint ep([](std::span<const uint8_t> ip) { return ip[0] ? OutboundQueue::ToHost : OutboundQueue::ToWireGuard; },
                  [&] { woken++; });
  const uint8_t to_wg[] = {0}, to_host[] = {1};
  auto ToWG = [](size_t n) {
    std::vector<StackPacketPtr> b;
    for (size_t i = 0; i < n; i++) b.push_back(Packet(0));
    return b;
  };
  constexpr size_t kAllowed = PacketQueue::kCapacity - LinkEndpoint::kReservedSlots;
  for (size_t i = 0; i < kAllowed; i++) ASSERT_TRUE(ep.HasRoom(to_wg)) << i;
  EXPECT_FALSE(ep.HasRoom(to_wg)) << "the batch's own packets count";
  EXPECT_TRUE(ep.HasRoom(to_host)) << "each queue has its own room";
  auto batch = ToWG(kAllowed);
  ASSERT_EQ(ep.WritePackets(batch).n, kAllowed);
  EXPECT_FALSE(ep.HasRoom(to_wg)) << "the queue's packets count in the next batch";
  EXPECT_EQ(ep.HeldBack(OutboundQueue::ToWireGuard), 2);

  auto reserve = ToWG(LinkEndpoint::kReservedSlots);
  auto r = ep.WritePackets(reserve);
  EXPECT_EQ(r.n, LinkEndpoint::kReservedSlots);
  EXPECT_FALSE(r.err);
  auto late = ToWG(1);
  EXPECT_EQ(ep.WritePackets(late).err, ErrNoBufferSpace);
  EXPECT_EQ(ep.QueueFullDropped(OutboundQueue::ToWireGuard), 1);

  // Drained in the injector's batches: the wake comes at half, once.
  auto ctx = platform::Background();
  std::vector<StackPacketPtr> got;
  struct Step {
    size_t left;
    int woken;
  } steps[] = {{384, 0}, {256, 1}, {128, 1}, {0, 1}};
  for (const Step& s : steps) {
    got.clear();
    ASSERT_TRUE(ep.ReadBatchContext(ctx, OutboundQueue::ToWireGuard, 128, &got));
    EXPECT_EQ(woken.load(), s.woken) << s.left << " left";
  }
  EXPECT_TRUE(ep.HasRoom(to_wg));

  // Without a refusal, draining wakes nobody.
  auto more = ToWG(300);
  ASSERT_EQ(ep.WritePackets(more).n, 300u);
  for (int i = 0; i < 3; i++) {
    got.clear();
    ASSERT_TRUE(ep.ReadBatchContext(ctx, OutboundQueue::ToWireGuard, 128, &got));
  }
  EXPECT_EQ(woken.load(), 1);
}

// The device's reader takes the stack's batches without waiting: what is
// queued, in order, up to the most asked for; nothing from an empty or a
// closed queue, at once. Its drains wake a held-back writer at half, as a
// waiting read's do.
TEST(LinkEndpoint, TakeBatchTakesWhatIsQueuedAndWakesTheWriterAtHalf) {
  std::atomic<int> woken{0};
  LinkEndpoint ep([](std::span<const uint8_t> ip) { return ip[0] == 255 ? OutboundQueue::ToHost : OutboundQueue::ToWireGuard; },
                  [&] { woken++; });
  std::vector<StackPacketPtr> got;
  EXPECT_EQ(ep.TakeBatch(OutboundQueue::ToWireGuard, 128, &got), 0u) << "an empty queue gives nothing, without a wait";

  constexpr size_t kAllowed = PacketQueue::kCapacity - LinkEndpoint::kReservedSlots;
  const uint8_t to_wg[] = {0};
  for (size_t i = 0; i < kAllowed; i++) ASSERT_TRUE(ep.HasRoom(to_wg));
  EXPECT_FALSE(ep.HasRoom(to_wg));  // held back: the writer wants room
  std::vector<StackPacketPtr> batch;
  for (size_t i = 0; i < kAllowed; i++) batch.push_back(Packet(static_cast<uint8_t>(i % 255)));
  auto host = Batch(1);
  host[0] = Packet(255);
  ASSERT_EQ(ep.WritePackets(batch).n, kAllowed);
  ASSERT_EQ(ep.WritePackets(host).n, 1u);

  size_t taken = 0;
  bool in_order = true;
  struct Step {
    size_t max, want;
    int woken;
  } steps[] = {{100, 100, 0}, {100, 100, 1}, {100, 100, 1}, {1000, kAllowed - 300, 1}, {128, 0, 1}};
  for (const Step& s : steps) {
    got.clear();
    EXPECT_EQ(ep.TakeBatch(OutboundQueue::ToWireGuard, s.max, &got), s.want);
    ASSERT_EQ(got.size(), s.want);
    for (auto& p : got) in_order &= p->NetworkHeader()[0] == static_cast<uint8_t>(taken++ % 255);
    EXPECT_EQ(woken.load(), s.woken) << taken << " taken";
  }
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(ep.HasRoom(to_wg));
  got.clear();
  EXPECT_EQ(ep.TakeBatch(OutboundQueue::ToHost, 128, &got), 1u) << "each slot is its own queue";

  auto late = Batch(2);
  ASSERT_EQ(ep.WritePackets(late).n, 2u);
  ep.Close();
  got.clear();
  EXPECT_EQ(ep.TakeBatch(OutboundQueue::ToWireGuard, 128, &got), 0u) << "a closed queue gave back what it held";
}

TEST(LinkEndpoint, SlotsAreReadInOrderUntilTheContextEnds) {
  LinkEndpoint ep([](std::span<const uint8_t> ip) { return ip[0] % 2 ? OutboundQueue::ToHost : OutboundQueue::ToWireGuard; });
  auto b = Batch(4);
  ASSERT_EQ(ep.WritePackets(b).n, 4u);
  auto ctx = platform::Background();
  for (uint8_t want : {0, 2}) EXPECT_EQ(ep.ReadContext(ctx, OutboundQueue::ToWireGuard)->NetworkHeader()[0], want);
  for (uint8_t want : {1, 3}) EXPECT_EQ(ep.ReadContext(ctx, OutboundQueue::ToHost)->NetworkHeader()[0], want);
  // An empty queue waits for the context.
  auto [c, cancel] = platform::WithCancel(ctx);
  std::thread stopper([cancel = cancel] { cancel(); });
  EXPECT_EQ(ep.ReadContext(c, OutboundQueue::Loopback), nullptr);
  stopper.join();
}

// The writer and a reader at once, the reader often asleep on an empty
// queue and the writer often finding it full: every packet arrives once,
// in order.
TEST(LinkEndpoint, WriterAndReaderAtOnceKeepOrder) {
  constexpr int kPackets = 20000;
  LinkEndpoint ep([](std::span<const uint8_t>) { return OutboundQueue::ToWireGuard; });
  std::thread writer([&] {
    for (int i = 0; i < kPackets;) {
      std::vector<StackPacketPtr> one;
      one.push_back(Packet(static_cast<uint8_t>(i)));
      if (ep.WritePackets(one).n == 1) {
        i++;
      } else {
        std::this_thread::yield();  // full: the reader catches up
      }
    }
  });
  auto ctx = platform::Background();
  std::vector<StackPacketPtr> got;
  int n = 0;
  bool in_order = true;
  for (int lag_at = 0; n < kPackets;) {
    if (n >= lag_at && n + 2 * static_cast<int>(PacketQueue::kCapacity) < kPackets) {
      lag_at += 5000;
      // Now and then the reader lags until the writer finds the queue full.
      const int64_t full = ep.QueueFullDropped(OutboundQueue::ToWireGuard);
      ASSERT_TRUE(vdtest::WaitUntil([&] { return ep.QueueFullDropped(OutboundQueue::ToWireGuard) > full; }));
    }
    got.clear();
    ASSERT_TRUE(ep.ReadBatchContext(ctx, OutboundQueue::ToWireGuard, 1 + n % 200, &got));
    for (auto& p : got) in_order &= p->NetworkHeader()[0] == static_cast<uint8_t>(n++);
  }
  writer.join();
  EXPECT_EQ(n, kPackets);
  EXPECT_TRUE(in_order);
}

TEST(LinkEndpoint, OutboundPacketsSplitTheirHeaders) {
  // IPv4 TCP with a 20-byte header and 3 bytes of payload.
  std::vector<uint8_t> ip(20 + 20 + 3, 0);
  ip[0] = 0x45;
  ip[9] = 6;
  ip[20 + 12] = 5 << 4;
  ip[40] = 'a';
  auto p = NewOutboundPacket(ip);
  EXPECT_EQ(p->NetworkHeader().size(), 20u);
  EXPECT_EQ(p->TransportHeader().size(), 20u);
  ASSERT_EQ(p->PayloadSize(), 3u);
  uint8_t out[8];
  EXPECT_EQ(p->CopyPayload(out), 3u);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(p->GSO().Type, vdtun::StackGSOType::None);
  // Too short for its headers: all network header.
  auto bad = NewOutboundPacket(std::span(ip).first(10));
  EXPECT_EQ(bad->Size(), 10u);
  EXPECT_EQ(bad->TransportHeader().size(), 0u);
}

// Gives every packet the pool holds room for n bytes: the pool is the
// process's, and earlier tests leave it small packets whose buffers a stack
// would have to grow once each. Takes packets until the pool has to make a
// new one, fills each to n bytes and gives them all back.
void WarmPoolWithRoomFor(size_t n) {
  const std::vector<uint8_t> full(n, 0);
  std::vector<StackPacketPtr> held;
  const uint64_t made = OutboundPacketsMade();
  // The pool holds a few thousand packets at most; the bound is only there
  // so that a broken count cannot spin.
  for (int i = 0; i < (1 << 20) && OutboundPacketsMade() == made; i++) held.push_back(NewOutboundPacket(full));
  ASSERT_NE(OutboundPacketsMade(), made);
}

// A packet made from the stack's own buffer takes its bytes without a copy
// and leaves it the room of a released packet: a stack that hands its
// buffers over and refills what it gets back allocates nothing once warm.
TEST(LinkEndpoint, OutboundPacketsTakeTheStacksBuffer) {
  std::vector<uint8_t> ip(20 + 20 + 1000, 0);
  ASSERT_NO_FATAL_FAILURE(WarmPoolWithRoomFor(ip.size()));
  ip[0] = 0x45;
  ip[9] = 6;
  ip[20 + 12] = 5 << 4;
  ip[40] = 'a';
  const std::vector<uint8_t> want = ip;
  std::vector<uint8_t> buf = ip;
  const uint8_t* bytes = buf.data();
  auto p = AdoptOutboundPacket(buf);
  EXPECT_NE(buf.data(), bytes) << "the stack gets another buffer back";
  EXPECT_EQ(p->NetworkHeader().data(), bytes) << "the packet holds the stack's bytes, not a copy";
  EXPECT_EQ(p->TransportHeader().size(), 20u);
  EXPECT_EQ(p->PayloadSize(), 1000u);
  std::vector<uint8_t> copy(p->Size());
  vdtun::CopyStackPacket(*p, copy);
  EXPECT_EQ(copy, want);
  p.reset();
  // Warm: 100 rounds of fill, hand over, release on another thread.
  uint64_t made = OutboundPacketsMade();
  size_t grown = 0;
  for (int i = 0; i < 100; i++) {
    const size_t room = buf.capacity();
    buf.assign(want.begin(), want.end());
    if (buf.capacity() != room) grown++;
    auto q = AdoptOutboundPacket(buf);
    ASSERT_EQ(q->Size(), want.size());
    std::thread([q = std::move(q)]() mutable { q.reset(); }).join();
  }
  EXPECT_LE(OutboundPacketsMade() - made, 1u) << "released packets are made again";
  EXPECT_LE(grown, 2u) << "the buffers given back keep their room";
}

// Released packets are made again from the pool, from another thread too,
// each with its own contents and headers.
TEST(LinkEndpoint, OutboundPacketsAreReused) {
  std::vector<uint8_t> tcp(20 + 20 + 3, 0);
  tcp[0] = 0x45;
  tcp[9] = 6;
  tcp[20 + 12] = 5 << 4;
  std::vector<uint8_t> udp(20 + 8 + 100, 7);
  udp[0] = 0x45;
  udp[9] = 17;
  // A packet made warm, then 100 made here and released on another thread:
  // no new one is allocated (the pool may be warm from earlier use, so the
  // packets' addresses need not repeat; the count of packets made tells).
  NewOutboundPacket(tcp).reset();
  const uint64_t made = OutboundPacketsMade();
  for (int i = 0; i < 100; i++) {
    auto p = NewOutboundPacket(tcp);
    std::thread([p = std::move(p)]() mutable { p.reset(); }).join();
  }
  EXPECT_LE(OutboundPacketsMade() - made, 1u) << "released packets are made again";
  auto again = NewOutboundPacket(udp);
  EXPECT_EQ(again->NetworkHeader().size(), 20u);
  EXPECT_EQ(again->TransportHeader().size(), 8u);
  EXPECT_EQ(again->PayloadSize(), 100u);
  std::vector<uint8_t> copy(again->Size());
  vdtun::CopyStackPacket(*again, copy);
  EXPECT_EQ(copy, udp);
}

// Threads that end while their cache holds packets give the pool's room
// back: after many of them, released packets are still reused.
TEST(LinkEndpoint, ThreadsEndingWithCachedPacketsKeepThePoolReusing) {
  std::vector<uint8_t> ip(20 + 8, 0);
  ip[0] = 0x45;
  ip[9] = 17;
  for (int t = 0; t < 16; t++) {
    std::thread([&] {
      // 300 packets made and released here; taking one back moves all the
      // others into this thread's cache, where the thread's end finds them.
      std::vector<vdtun::StackPacketPtr> made;
      for (int i = 0; i < 300; i++) made.push_back(NewOutboundPacket(ip));
      made.clear();
      auto one = NewOutboundPacket(ip);
    }).join();
  }
  // Empty the pool (take packets until one has to be made), make 256 more,
  // give them all back and take 256 again: none is made anew. Addresses
  // could repeat while every packet is new (the allocator hands a freed
  // block out again), so the count of packets made tells.
  std::vector<vdtun::StackPacketPtr> held;
  for (const uint64_t made = OutboundPacketsMade(); OutboundPacketsMade() == made;) {
    held.push_back(NewOutboundPacket(ip));
  }
  for (int i = 0; i < 256; i++) held.push_back(NewOutboundPacket(ip));
  held.clear();
  const uint64_t made = OutboundPacketsMade();
  for (int i = 0; i < 256; i++) held.push_back(NewOutboundPacket(ip));
  EXPECT_EQ(OutboundPacketsMade(), made) << "released packets are made again";
}

// The pool keeps at most four queues' worth of released packets: of a
// larger burst released at once the rest is freed, and taking as many again
// makes exactly that rest anew.
TEST(LinkEndpoint, PoolKeepsFourQueuesOfPackets) {
  std::vector<uint8_t> ip(20 + 8, 0);
  ip[0] = 0x45;
  ip[9] = 17;
  const size_t bound = 4 * PacketQueue::kCapacity;
  std::vector<vdtun::StackPacketPtr> held;
  // Empty the pool (take packets until one has to be made).
  for (const uint64_t made = OutboundPacketsMade(); OutboundPacketsMade() == made;) {
    held.push_back(NewOutboundPacket(ip));
  }
  while (held.size() < 3 * bound) held.push_back(NewOutboundPacket(ip));
  const size_t burst = held.size();
  held.clear();
  const uint64_t made = OutboundPacketsMade();
  for (size_t i = 0; i < burst; i++) held.push_back(NewOutboundPacket(ip));
  EXPECT_EQ(OutboundPacketsMade() - made, burst - bound);
}

}  // namespace
}  // namespace vd::netstack
