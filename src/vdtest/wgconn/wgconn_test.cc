// The Bind contract, over both test binds: datagrams at the send offset
// arrive whole, in slots of the receive buffer; Close wakes a blocked
// receive with the closed error, and later receives get it too; Open works
// again after Close.
#include <gtest/gtest.h>

#include <thread>

#include "platform/net/errors.h"
#include "vdtest/wgconn/memory_bind.h"
#include "vdtest/wgconn/udp_bind.h"

namespace vd::vdtest {
namespace {

// The two ends of a test: a sends, b receives. b_endpoint is the text that a parses to reach b;
// the port matters only for UDP.
struct Pair {
  std::shared_ptr<conn::Bind> a, b;
  std::string b_endpoint(uint16_t port) const { return udp ? "127.0.0.1:" + std::to_string(port) : "mem:b"; }
  bool udp;
};

// With a batch of 32, the 65,536-byte buffer of ReceiveAll gives slots of 2,048 bytes, enough for
// the largest datagram sent through these pairs (1,012 bytes).
Pair MakePair(bool udp) {
  if (udp) {
    return {std::make_shared<UDPBind>(UDPBind::Options{.v4 = "127.0.0.1", .batch = 32}),
            std::make_shared<UDPBind>(UDPBind::Options{.v4 = "127.0.0.1", .batch = 32}), true};
  }
  auto [a, b] = MemoryBind::NewPair(32);
  return {a, b, false};
}

// The parameter is true for the UDP bind and false for the memory bind.
class BindContract : public ::testing::TestWithParam<bool> {};

// Receives until want datagrams arrived; returns them.
std::vector<std::vector<uint8_t>> ReceiveAll(const conn::ReceiveFunc& fn, size_t want, int batch) {
  std::vector<uint8_t> buf(65536);
  std::vector<conn::ReceivedPacket> packets(static_cast<size_t>(batch));
  std::vector<std::vector<uint8_t>> got;
  // The receive function blocks while nothing is there, so want must not exceed what was sent. The
  // last batch is kept whole, so the result can be longer than want; callers compare the sizes.
  while (got.size() < want) {
    conn::BatchResult r = fn(buf, packets);
    EXPECT_FALSE(r.err) << r.err.Message();
    if (r.err) break;
    // Starting at -1 lets the first packet lie at offset 0. Comparing with the last byte of the
    // previous packet also rules out overlap: 32 bytes at offset 0 end at 31, and the next must
    // start later.
    int last_end = -1;
    for (int i = 0; i < r.n; ++i) {
      EXPECT_GT(packets[i].Offset, last_end) << "packets lie at increasing offsets";
      last_end = packets[i].Offset + packets[i].Size - 1;
      EXPECT_TRUE(packets[i].Endpoint) << "every datagram names its sender";
      auto bytes = packets[i].Bytes(buf);
      got.emplace_back(bytes.begin(), bytes.end());
    }
  }
  return got;
}

TEST_P(BindContract, DatagramsAtTheSendOffsetArriveWhole) {
  Pair p = MakePair(GetParam());
  auto oa = p.a->Open(0);
  // Both ends are opened before the send: a closed sender gets an error, and a closed memory
  // receiver drops the datagrams.
  auto ob = p.b->Open(0);
  ASSERT_TRUE(oa.ok()) << oa.error().Message();
  ASSERT_TRUE(ob.ok()) << ob.error().Message();
  ASSERT_EQ(ob->fns.size(), 1u);
  auto ep = p.a->ParseEndpoint(p.b_endpoint(ob->port));
  ASSERT_TRUE(ep.ok());

  // 50 datagrams of different sizes, each 8 bytes into its buffer.
  std::vector<std::vector<uint8_t>> bufs;
  for (int i = 0; i < 50; ++i) {
    // Payloads grow from 32 to 1,012 bytes. The 0xee filler stands before the send offset, so a
    // bind that ignored the offset would fail the comparison below.
    std::vector<uint8_t> b(8 + 32 + i * 20, 0xee);
    for (size_t j = 8; j < b.size(); ++j) b[j] = static_cast<uint8_t>(i + j);
    bufs.push_back(b);
  }
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  ASSERT_FALSE(p.a->Send(spans, *ep, 8));
  // 50 datagrams exceed the batch of 32, so this takes more than one receive call.
  std::vector<std::vector<uint8_t>> got = ReceiveAll(ob->fns[0], bufs.size(), p.b->BatchSize());
  ASSERT_EQ(got.size(), bufs.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Comparing by index checks the order as well as the content.
    EXPECT_EQ(got[i], std::vector<uint8_t>(bufs[i].begin() + 8, bufs[i].end())) << i;
  }
  EXPECT_FALSE(p.a->Close());
  EXPECT_FALSE(p.b->Close());
}

TEST_P(BindContract, CloseWakesABlockedReceiveAndStays) {
  Pair p = MakePair(GetParam());
  auto ob = p.b->Open(0);
  ASSERT_TRUE(ob.ok());
  std::vector<uint8_t> buf(65536);
  std::vector<conn::ReceivedPacket> packets(8);
  platform::Error blocked_err;
  std::thread t([&] { blocked_err = ob->fns[0](buf, packets).err; });
  // Whether the receive has blocked yet or not, Close must end it.
  EXPECT_FALSE(p.b->Close());
  // The join comes before the main thread reads blocked_err and uses buf and packets again, which
  // the thread was writing.
  t.join();
  EXPECT_TRUE(platform::Is(blocked_err, platform::net::ErrClosed)) << blocked_err.Message();
  // The old function is called on purpose: it holds its own socket or ring and must go on failing.
  platform::Error later = ob->fns[0](buf, packets).err;
  EXPECT_TRUE(platform::Is(later, platform::net::ErrClosed)) << later.Message();

  // Open again: a new receive function that works.
  auto again = p.b->Open(0);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // a was not needed until now, but Send requires its own side to be open. The endpoint below uses
  // the port of the second Open, which for UDP may differ from the first.
  ASSERT_TRUE(p.a->Open(0).ok());
  auto ep = p.a->ParseEndpoint(p.b_endpoint(again->port));
  std::vector<uint8_t> d(8 + 40, 7);
  std::span<uint8_t> one[] = {d};
  ASSERT_FALSE(p.a->Send(one, *ep, 8));
  EXPECT_EQ(ReceiveAll(again->fns[0], 1, 8).size(), 1u);
  EXPECT_FALSE(p.a->Close());
  EXPECT_FALSE(p.b->Close());
}

INSTANTIATE_TEST_SUITE_P(Binds, BindContract, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "UDP" : "Memory"; });

// Equal-sized datagrams go out as segmented runs and come back coalesced;
// the receive function hands them out one by one, in order, across calls.
TEST(UDPBind, SegmentedRunsArriveAsSingleDatagrams) {
  // The datagrams must arrive the same with and without offload; only the way they travel differs.
  for (bool offload : {true, false}) {
    UDPBind a({.v4 = "127.0.0.1", .batch = 16, .offload = offload});
    UDPBind b({.v4 = "127.0.0.1", .batch = 16, .offload = offload});
    auto oa = a.Open(0), ob = b.Open(0);
    ASSERT_TRUE(oa.ok() && ob.ok());
    auto ep = a.ParseEndpoint("127.0.0.1:" + std::to_string(ob->port));
    std::vector<std::vector<uint8_t>> bufs;
    for (int i = 0; i < 150; ++i) {
      // With offload, Send makes three runs: 0 to 63 (the limit of 64 segments), 64 to 99 (ended
      // by the shorter datagram) and 100 to 149. The fill byte is the index, so a swapped or
      // wrongly split datagram shows.
      std::vector<uint8_t> d(8 + (i == 99 ? 500 : 1000), static_cast<uint8_t>(i));
      bufs.push_back(d);
    }
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    ASSERT_FALSE(a.Send(spans, *ep, 8));
    // A batch of 16 is smaller than a run, so the receive function has to keep the rest of a
    // coalesced message for later calls.
    std::vector<std::vector<uint8_t>> got = ReceiveAll(ob->fns[0], bufs.size(), 16);
    ASSERT_EQ(got.size(), bufs.size()) << "offload " << offload;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], std::vector<uint8_t>(bufs[i].begin() + 8, bufs[i].end())) << i << " offload " << offload;
    }
    // Still true after the send only if the kernel accepted segmentation; a refusal would have
    // switched it off.
    EXPECT_EQ(a.Segmenting(), offload);
  }
}

TEST(UDPBind, EndpointBytesAndNames) {
  // Two addresses give two sockets, IPv4 first; the IPv6 one is bound to the port number the IPv4
  // one was given.
  UDPBind bind({.v4 = "127.0.0.1", .v6 = "::1"});
  auto open = bind.Open(0);
  ASSERT_TRUE(open.ok()) << open.error().Message();
  EXPECT_EQ(open->fns.size(), 2u);
  EXPECT_EQ(conn::NamesOf(bind, open->fns), (std::vector<std::string>{"udp4", "udp6"}));
  EXPECT_EQ(conn::PrettyName(open->fns[0]), "v4");
  // The mapped address must come out as plain IPv4, hence four address bytes. Port 258 is 1 * 256
  // + 2, so its bytes 1, 2 show the big-endian order.
  auto ep = bind.ParseEndpoint("[::ffff:10.1.2.3]:258");
  ASSERT_TRUE(ep.ok());
  conn::EndpointBytes b = (*ep)->DstToBytes();
  EXPECT_EQ(std::vector<uint8_t>(b.b.begin(), b.b.begin() + static_cast<ptrdiff_t>(b.len)),
            (std::vector<uint8_t>{10, 1, 2, 3, 1, 2}));
  EXPECT_EQ((*ep)->DstToString(), "10.1.2.3:258");
  // The refusal comes before any socket is touched, so the first Open stays in force until Close.
  EXPECT_FALSE(bind.Open(0).ok()) << "already open";
  EXPECT_FALSE(bind.Close());
}

}  // namespace
}  // namespace vd::vdtest
