// The wrapper's per-packet decisions: local echo, refusals, VDMP answers,
// masquerade, drops and their counters, and the injection operations.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

#include "net/packet/vdmp.h"
#include "net/vdtun/wrapper.h"
#include "net/vdtun/wrapper_testing.h"
#include "platform/syncpoint/syncpoint.h"
#include "util/eventbus/subscribe.h"
#include "vdtest/metric/metric.h"
#include "vdtest/wait/wait_until.h"

namespace vd::vdtun {
namespace {

using namespace testing;  // NOLINT: the fixtures of this package's tests
using vdtest::MetricValue;

const Addr kServiceIP = MustParseAddr("100.100.100.100");
const Addr kMasq4 = MustParseAddr("100.64.9.9");
constexpr uint16_t kPeerAPIPort = 40404;

// The parameter is a non-const reference, so a temporary does not compile: callers keep the
// packet's bytes in a named vector that lives on after the call.
packet::Parsed Decoded(std::vector<uint8_t>& b) {
  packet::Parsed p;
  p.Decode(b);
  return p;
}

// Reads one packet the way the WireGuard device reads the local queue.
std::vector<std::vector<uint8_t>> ReadQueue(WrapperFixture& f) {
  // The packets share this one buffer, and each slot says where its packet lies: Offset 16 with
  // Size 40 means bytes 16 to 55. An empty result means Read reported n = 0; its err is not passed
  // on to the caller.
  std::vector<uint8_t> buf(65536);
  tun::ReadPacket slots[8];
  const tun::BatchResult r = f.w->Read(buf, slots);
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < r.n; ++i) out.emplace_back(buf.begin() + slots[i].Offset, buf.begin() + slots[i].Offset + slots[i].Size);
  return out;
}

// The answer is sought on the device side: the request is queued as if the local host had sent it,
// and the reply has to turn up among the packets written back to the device, with source and
// destination exchanged.
TEST(WrapperSteps, EchoToTheServiceAddressIsAnsweredLocally) {
  WrapperFixture f;
  f.w->Start();
  f.w->SetFilter(Port22Filter());
  f.dev->Queue(EchoRequest4(kSelf4, kServiceIP));
  EXPECT_TRUE(ReadQueue(f).empty());  // never reaches WireGuard
  std::vector<std::vector<uint8_t>> written = f.dev->Written();
  ASSERT_EQ(written.size(), 1u);
  packet::Parsed p = Decoded(written[0]);
  EXPECT_TRUE(p.IsEchoResponse());
  EXPECT_EQ(p.Src.Address(), kServiceIP);
  EXPECT_EQ(p.Dst.Address(), kSelf4);
  // The reply's IP ID is the bitwise complement of 0x1234, which is 0xEDCB. The operator works on
  // an int and gives 0xFFFFEDCB, so the cast is needed to cut it to the header's 16 bits before
  // comparing.
  EXPECT_EQ(p.IP4Header().IPID, static_cast<uint16_t>(~0x1234));
  // The Internet checksum of a message that includes its own correct checksum field comes to 0.
  // Skipping the 20 bytes of the IPv4 header leaves the ICMP message alone.
  EXPECT_EQ(packet::Checksum(std::span(written[0]).subspan(20)), 0);
  // In an ICMP echo the identifier and sequence number stand just before the data, so these six
  // bytes are identifier 42, sequence 1 and the data "hi". The sender matches a reply to its
  // request by them, so they must come back unchanged.
  EXPECT_EQ(std::vector<uint8_t>(written[0].end() - 6, written[0].end()), (std::vector<uint8_t>{0, 42, 0, 1, 'h', 'i'}));
}

// Sends one SYN per case as a peer would and follows it to one of three ends: delivered to the
// device, dropped with a refusal packet queued back to the peer, or dropped silently, as for IPv6.
// The refusal is found by reading the injection queue, and the observer must have been told of it
// once.
TEST(WrapperSteps, RefusedSYNsAndThePeerAPIExemption) {
  struct Case {
    std::string name;
    std::shared_ptr<filter::Filter> filter;
    Addr src, dst;
    uint16_t port;
    bool delivered;
    uint8_t reason;  // 0: no refusal
  };
  const std::vector<Case> cases = {
      {"acl", Port22Filter(), kPeer4, kSelf4, 80, false, 'A'},
      {"shields up", ShieldsUp(), kPeer4, kSelf4, 22, false, 'S'},
      {"ipv6", Port22Filter(), kPeer6, kSelf6, 80, false, 0},
      {"peer API port", Port22Filter(), kPeer4, kSelf4, kPeerAPIPort, true, 0},
      {"allowed", Port22Filter(), kPeer4, kSelf4, 22, true, 0},
  };
  for (const Case& c : cases) {
    WrapperFixture f;
    f.w->Start();
    f.w->SetFilter(c.filter);
    // The second half of the pair says whether the address has a peer API at all. With it, port
    // 40404 on kSelf4 is delivered although the "acl" case shows the same filter refusing a port
    // other than 22.
    f.w->SetPeerAPIPort([](const Addr& a) { return std::pair<uint16_t, bool>(kPeerAPIPort, a == kSelf4); });
    std::vector<ConnReject> rejects;
    f.w->SetConnRejectObserver([&](const ConnReject& r) { rejects.push_back(r); });
    const int64_t acl0 = Dropped(*f.reg.DroppedPacketsInbound(), "acl");

    EXPECT_EQ(f.Write(SYN(c.src, c.dst, c.port)).n, c.delivered ? 1 : 0) << c.name;
    EXPECT_EQ(f.dev->Written().size(), c.delivered ? 1u : 0u) << c.name;
    // The dropped-packet label is "acl" for every refused case, shields up included. The
    // difference between the two shows in the refusal's reason byte and in the observer's Reason.
    EXPECT_EQ(Dropped(*f.reg.DroppedPacketsInbound(), "acl") - acl0, c.delivered ? 0 : 1) << c.name;
    // A refusal would fill the queue's single slot and make this non-blocking injection fail, so
    // its success proves that none was sent. Waiting on a read instead could block, as there would
    // be nothing to read.
    if (c.reason == 0) {
      // Nothing was queued: the slot still takes a packet.
      EXPECT_TRUE(f.w->TryInjectOutbound(SYN(kSelf4, kPeer4, 1)).ok()) << c.name;
      EXPECT_TRUE(rejects.empty()) << c.name;
      continue;
    }
    std::vector<uint8_t> refusal;
    ASSERT_EQ(f.ReadInjected(&refusal).n, 1) << c.name;
    EXPECT_EQ(refusal.size(), 27u) << c.name;
    packet::Parsed p = Decoded(refusal);
    // The refusal travels against the SYN: it comes from the address the peer tried to reach and
    // goes to the peer. Its inner header still names the refused port, so the peer can tell which
    // connection failed.
    EXPECT_EQ(p.Src.Address(), c.dst);
    EXPECT_EQ(p.Dst.Address(), c.src);
    auto rej = packet::AsVeldrosinRejectedHeader(p);
    ASSERT_TRUE(rej) << c.name;
    EXPECT_EQ(rej->Reason.Byte(), c.reason) << c.name;
    EXPECT_EQ(rej->Dst.Port(), c.port) << c.name;
    ASSERT_EQ(rejects.size(), 1u) << c.name;
    EXPECT_EQ(rejects[0].Direction, "incoming");
    EXPECT_EQ(rejects[0].Source, "vdmp_sent");
    EXPECT_EQ(rejects[0].Reason, c.reason == 'S' ? "shields" : "acl");
  }
}

// A ping is the byte 'p' and eight bytes of data. The wrapper consumes it, so Write reports 0 and
// the device sees no call, and the answer goes through the injection queue with the same eight
// bytes and the peer API port of the address that was pinged.
TEST(WrapperSteps, VDMPPingGetsExactlyOnePong) {
  WrapperFixture f;
  f.w->Start();
  f.w->SetFilter(Port22Filter());
  f.w->SetPeerAPIPort([](const Addr& a) { return std::pair<uint16_t, bool>(kPeerAPIPort, a == kSelf4); });
  std::vector<packet::VDMPPongReply> pongs;
  f.w->SetOnVDMPPongReceived([&](const packet::VDMPPongReply& r) { pongs.push_back(r); });

  EXPECT_EQ(f.Write(VDMP(kPeer4, kSelf4, {'p', 1, 2, 3, 4, 5, 6, 7, 8})).n, 0);
  EXPECT_EQ(f.dev->WriteCalls(), 0);
  std::vector<uint8_t> pong;
  ASSERT_EQ(f.ReadInjected(&pong).n, 1);
  packet::Parsed p = Decoded(pong);
  EXPECT_EQ(p.Src.Address(), kSelf4);
  EXPECT_EQ(p.Dst.Address(), kPeer4);
  auto reply = packet::AsVDMPPong(p);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Data, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(reply->PeerAPIPort, kPeerAPIPort);
  EXPECT_TRUE(f.w->TryInjectOutbound(SYN(kSelf4, kPeer4, 1)).ok());  // no second pong waits

  // The pong, received, reaches the callback and goes on to the filter
  // (which decides whether it is delivered).
  (void)f.Write(pong);
  // This is checked straight after Write, without waiting, so the callback has to run within the
  // Write call and not be put off to another thread.
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].Data, reply->Data);
}

// An advertisement is the byte 'a' and a 32-byte key, 33 bytes in total. Both are consumed by the
// wrapper, whether or not they lead to an event.
TEST(WrapperSteps, DiscoKeyAdvertisementsArePublishedUnlessZero) {
  WrapperFixture f;
  auto cli = f.bus->Client("test");
  auto sub = eventbus::Subscribe<DiscoKeyAdvertisement>(*cli);
  std::vector<uint8_t> zero = {'a'};
  zero.resize(33);
  std::vector<uint8_t> real = {'a'};
  // The key bytes count from 1 to 32, so a key read one byte off would show: taking the type byte
  // along would put 'a' at index 0 and 31 at index 31.
  for (int i = 1; i <= 32; ++i) real.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(f.Write(VDMP(kPeer4, kSelf4, zero)).n, 0);
  EXPECT_EQ(f.Write(VDMP(kPeer4, kSelf4, real)).n, 0);
  // The zero key was written first, so had it been published it would be the first event here,
  // with 0 as its first byte. The later TryRecv rules out a second event.
  std::optional<DiscoKeyAdvertisement> ev = sub.Events().Recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Src, kPeer4);
  EXPECT_EQ(ev->Key.Raw32()[0], 1);
  EXPECT_EQ(ev->Key.Raw32()[31], 32);
  EXPECT_EQ(sub.Events().TryRecv(), std::nullopt);  // the zero key published nothing
  cli->Close();
}

TEST(WrapperSteps, MasqueradeBothWaysKeepsChecksumsValid) {
  WrapperFixture f;
  f.w->Start();
  f.w->SetFilter(Port22Filter());
  auto route = std::make_shared<const routemanager::PeerRoute>(routemanager::PeerRoute{{}, false, kMasq4, {}});
  auto table = std::make_shared<const routemanager::OutboundTable>(
      routemanager::OutboundTable().Insert(platform::net::MustParsePrefix("100.64.0.2/32"), route));
  // The same configuration is set twice on purpose. The log must hold a single line afterwards, so
  // a repeat that changes nothing is not logged again.
  f.w->SetPeerRoutes(kSelf4, kSelf6, table);
  f.w->SetPeerRoutes(kSelf4, kSelf6, table);
  EXPECT_EQ(f.log.Lines(),
            std::vector<std::string>{"vdtun: peer config: peerConfigTable{nativeAddr4: 100.64.0.1, nativeAddr6: "
                                     "fd7a:115c:a1e0::1}"});

  // Out: the native source becomes the masquerade address; another source
  // stays.
  const Addr other = MustParseAddr("100.64.0.7");
  // Both packets go to the same peer, and so through the same route, and differ in source. This
  // separates the rule "rewrite our native address" from "rewrite whatever goes to this peer".
  f.dev->Queue(Transport(ipproto::TCP, kSelf4, 5000, kPeer4, 22, packet::TCPAck, {1, 2, 3}));
  f.dev->Queue(Transport(ipproto::UDP, other, 5000, kPeer4, 53, 0, {1, 2, 3}));
  std::vector<std::vector<uint8_t>> out = ReadQueue(f);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Decoded(out[0]).Src.Address(), kMasq4);
  // A new source address alters the IPv4 header checksum, and the TCP checksum too, because its
  // pseudo-header covers both addresses. A rewrite that missed either one would fail here.
  EXPECT_TRUE(ChecksumsVerify(out[0]));
  EXPECT_EQ(Decoded(out[1]).Src.Address(), other);
  EXPECT_TRUE(ChecksumsVerify(out[1]));

  // In: a reply to the masquerade address reaches the native one.
  EXPECT_EQ(f.Write(Transport(ipproto::TCP, kPeer4, 22, kMasq4, 22, packet::TCPSyn, {4, 5})).n, 1);
  std::vector<std::vector<uint8_t>> in = f.dev->Written();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(Decoded(in[0]).Dst.Address(), kSelf4);
  EXPECT_TRUE(ChecksumsVerify(in[0]));

  // The table is unchanged, but without a native address of either family no configuration is
  // kept: PeerConfig gives null and the log shows the nil form.
  f.w->SetPeerRoutes(Addr(), Addr(), table);
  EXPECT_EQ(f.w->PeerConfig(), nullptr);
  EXPECT_EQ(f.log.Lines().back(), "vdtun: peer config: peerConfigTable(nil)");
}

// Takes one packet per reason for a drop, sends it in the direction given by the case, and checks
// that it does not come out and that the specific metric and the direction's total both rise by
// exactly 1.
TEST(WrapperSteps, EachDropMovesItsCounters) {
  const key::DiscoPublic self = key::DiscoPublicFromRaw32(std::vector<uint8_t>(32, 0x5a));
  std::vector<uint8_t> disco = {'V', 'D', 0xF0, 0x9F, 0x92, 0xAC};
  // Growing the six-byte prefix to 6 + 32 + 24 + 8 = 70 bytes fills the other 64 with 0x5a. The 32
  // bytes after the prefix therefore equal the key given to SetDiscoKey, which makes the packet
  // look like one this node sent itself.
  disco.resize(6 + 32 + 24 + 8, 0x5a);
  struct Case {
    std::string name;
    bool outbound;
    std::vector<uint8_t> pkt;
    std::string metric;
    std::string reason;  // of the dropped-packet counters; empty: none
  };
  const std::vector<Case> cases = {
      {"vdmp out", true, VDMP(kSelf4, kPeer4, {'p', 1, 2, 3, 4, 5, 6, 7, 8}), "vdtun_out_to_wg_drop_vdmp", ""},
      {"self disco out", true, Transport(ipproto::UDP, kSelf4, 41641, kPeer4, 41641, 0, disco),
       "vdtun_out_to_wg_drop_self_disco", ""},
      {"multicast out", true, Transport(ipproto::UDP, kSelf4, 1, MustParseAddr("224.0.0.9"), 1, 0, {1}),
       "vdtun_out_to_wg_drop_filter", "multicast"},
      {"self disco in", false, Transport(ipproto::UDP, kPeer4, 41641, kSelf4, 41641, 0, disco),
       "vdtun_in_from_wg_drop_self_disco", ""},
      {"filter in", false, SYN(kPeer4, kSelf4, 80), "vdtun_in_from_wg_drop_filter", "acl"},
  };
  for (const Case& c : cases) {
    WrapperFixture f;
    f.w->Start();
    f.w->SetFilter(Port22Filter());
    f.w->SetDiscoKey(self);
    auto family = c.outbound ? f.reg.DroppedPacketsOutbound() : f.reg.DroppedPacketsInbound();
    const std::string total = c.outbound ? "vdtun_out_to_wg_drop" : "vdtun_in_from_wg_drop";
    // MetricValue gets a name and no fixture, and several cases move the same total, so
    // differences are compared. The dropped-packet counters come from the case's own fixture, so
    // they can be compared with 1 directly.
    const int64_t m0 = MetricValue(c.metric), t0 = MetricValue(total);
    if (c.outbound) {
      f.dev->Queue(c.pkt);
      EXPECT_TRUE(ReadQueue(f).empty()) << c.name;
    } else {
      EXPECT_EQ(f.Write(c.pkt).n, 0) << c.name;
    }
    EXPECT_EQ(MetricValue(c.metric) - m0, 1) << c.name;
    EXPECT_EQ(MetricValue(total) - t0, 1) << c.name;
    if (!c.reason.empty()) {
      EXPECT_EQ(Dropped(*family, c.reason), 1) << c.name;
    }
  }
}

// Walks the single slot through its states: full for the non-blocking form, full with a cancelled
// context, freed by a reader while an injection waits, and closed. The two packets differ in port,
// so the reads can tell which went in first.
TEST(WrapperSteps, FullInjectionQueue) {
  WrapperFixture f;
  f.w->Start();
  const auto a = SYN(kSelf4, kPeer4, 1), b = SYN(kSelf4, kPeer4, 2);
  ASSERT_TRUE(f.w->TryInjectOutbound(a).ok());
  const platform::Error full = f.w->TryInjectOutbound(b);
  EXPECT_TRUE(platform::Is(full, ErrNoBufferSpace));
  EXPECT_EQ(full.Message(), "injection queue full: no buffer space available");
  EXPECT_EQ(Dropped(*f.reg.DroppedPacketsOutbound(), "queue_full"), 1);

  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  // The slot still holds the first packet, so this call cannot succeed and has to report the
  // cancellation instead of waiting.
  EXPECT_TRUE(platform::Is(f.w->InjectOutboundContext(ctx, b), platform::ErrCanceled));

  // The waiting form waits for room.
  std::atomic<bool> done{false};
  // Written by the helper thread without a lock, so it may be read only after the join.
  platform::Error waited;
  std::thread t([&] {
    waited = f.w->InjectOutbound(b);
    done = true;
  });
  // Timing cannot break this check: the first packet fills the slot until the read below, so the
  // injection cannot have finished, whether or not the thread has begun to run.
  EXPECT_FALSE(done.load());
  std::vector<uint8_t> got;
  ASSERT_EQ(f.ReadInjected(&got).n, 1);
  EXPECT_EQ(got, a);
  ASSERT_EQ(f.ReadInjected(&got).n, 1);
  EXPECT_EQ(got, b);
  t.join();
  EXPECT_TRUE(waited.ok());

  // A waiter blocked at Close, and every later injection, fail with "device
  // closed".
  ASSERT_TRUE(f.w->TryInjectOutbound(a).ok());
  // The slot is full again, so the second packet cannot get in before Close. If the thread reaches
  // InjectOutbound only after Close, the result is the same error, so the test does not depend on
  // which comes first.
  std::thread blocked([&] { waited = f.w->InjectOutbound(b); });
  (void)f.w->Close();  // the recording device closes without error
  blocked.join();
  EXPECT_TRUE(platform::Is(waited, ErrDeviceClosed));
  EXPECT_TRUE(platform::Is(f.w->TryInjectOutbound(a), ErrDeviceClosed));
  EXPECT_TRUE(platform::Is(f.w->InjectOutbound(a), ErrDeviceClosed));
  EXPECT_EQ(f.w->Close().ok(), true);
}

// A batch takes the queue's one slot as a whole and comes out over as many
// reads as the device's slots and buffer need, in order, each packet with
// its own head- and tailroom; an oversized member is left out and reported.
TEST(WrapperSteps, InjectedBatchReadsInOrderAcrossReads) {
  WrapperFixture f;
  f.w->Start();
  std::atomic<int> released{0};
  std::vector<StackPacketPtr> batch;
  constexpr uint16_t kPackets = 7;
  for (uint16_t i = 1; i <= kPackets; ++i) {
    batch.emplace_back(new FakeStackPacket(SYN(kSelf4, kPeer4, i), 20, 20, {}, &released));
  }
  batch.emplace_back(new FakeStackPacket(std::vector<uint8_t>(kMaxPacketSize + 1), 20, 20, {}, &released));
  // The error speaks of the oversized member alone: the seven others are queued all the same. A
  // caller must not send the batch again on this error, and has nothing left to send, since the
  // vector is emptied and its packets are taken over.
  EXPECT_TRUE(platform::Is(f.w->InjectOutboundPacketBuffersContext(platform::Background(), batch), ErrPacketTooBig));
  EXPECT_TRUE(batch.empty());
  // Only the rejected packet has been released so far. The other seven stay owned by the queue
  // until they are read, which brings the count to 8 further down.
  EXPECT_EQ(released.load(), 1);
  EXPECT_TRUE(platform::Is(f.w->TryInjectOutbound(SYN(kSelf4, kPeer4, 99)), ErrNoBufferSpace));

  std::vector<uint16_t> ports;
  std::vector<int> per_read;
  while (ports.size() < kPackets) {
    std::vector<uint8_t> buf(2104);
    tun::ReadPacket slots[4];
    // Injected packets are read from the last queue. With 4 slots per read the 7 packets come out
    // as 4 and then 3, so the rest of a batch must be kept between two reads.
    const tun::BatchResult r = f.w->Queues().back()->Read(buf, slots);
    ASSERT_TRUE(r.err.ok()) << r.err.Message();
    ASSERT_GT(r.n, 0);
    per_read.push_back(r.n);
    int end = 0;
    for (int i = 0; i < r.n; ++i) {
      // The gap is measured from the end of the packet before, not from the start of the buffer,
      // so neighbours cannot share room or overlap. The check on the end demands the same room
      // behind the last packet.
      EXPECT_GE(slots[i].Offset, end + kInjectedReadOffset);
      end = slots[i].Offset + slots[i].Size;
      EXPECT_LE(static_cast<size_t>(end + kInjectedReadOffset), buf.size());
      std::vector<uint8_t> got(buf.begin() + slots[i].Offset, buf.begin() + end);
      ports.push_back(Decoded(got).Dst.Port());
    }
  }
  EXPECT_EQ(per_read, (std::vector<int>{4, 3}));
  EXPECT_EQ(ports, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(released.load(), kPackets + 1);
  // The slot is free again, and a single packet still reads alone.
  ASSERT_TRUE(f.w->TryInjectOutbound(SYN(kSelf4, kPeer4, 99)).ok());
  std::vector<uint8_t> got;
  ASSERT_EQ(f.ReadInjected(&got).n, 1);
  EXPECT_EQ(Decoded(got).Dst.Port(), 99);
}

// A producer's own queue of stack packets, as the userspace stack's is.
class QueueSource final : public InjectionSource {
 public:
  // Only queues the packet. A reader asleep in the wrapper learns nothing from this, so the caller
  // must call NotifyOutbound afterwards.
  void Push(StackPacketPtr p) {
    platform::MutexLock l(mu_);
    q_.push_back(std::move(p));
  }
  // Moves up to max packets, oldest first, to the end of out and returns how many; 0 means the
  // queue was empty or max was 0. Ownership passes to the caller. The lock is needed because the
  // reader's thread calls this while the test's thread pushes.
  size_t TakeBatch(size_t max, std::vector<StackPacketPtr>* out) override {
    platform::MutexLock l(mu_);
    size_t n = 0;
    for (; n < max && !q_.empty(); ++n) {
      out->push_back(std::move(q_.front()));
      q_.pop_front();
    }
    return n;
  }

 private:
  platform::Mutex mu_;
  std::deque<StackPacketPtr> q_ GUARDED_BY(mu_);
};

// The attached source is read directly by the reader of the last queue: a
// reader asleep on the empty injection queue wakes at Notify; a put item
// goes before the source's packets, which come in order and are checked and
// captured as an injected batch's are.
TEST(WrapperSteps, AttachedSourceIsReadDirectly) {
  WrapperFixture f;
  f.w->Start();
  auto source = std::make_shared<QueueSource>();
  f.w->AttachOutboundSource(source);
  // A plain int, raised by the hook and compared only after the reader is joined.
  int captured = 0;
  f.w->InstallCaptureHook([&](packet::CapturePath p, platform::Time, std::span<const uint8_t>, const packet::CaptureMeta&) {
    if (p == packet::CapturePath::SynthesizedToPeer) captured++;
  });

  std::atomic<int> released{0};
  std::vector<uint16_t> ports;
  std::thread reader([&] {
    std::vector<std::vector<uint8_t>> got;
    while (ports.size() < 4 && f.ReadInjectedAll(&got).n > 0) {
      for (auto& g : got) ports.push_back(Decoded(g).Dst.Port());
    }
  });
  // The reader sleeps on the empty queue; a source packet wakes it.
  source->Push(StackPacketPtr(new FakeStackPacket(SYN(kSelf4, kPeer4, 1), 20, 20, {}, &released)));
  f.w->NotifyOutbound();
  // The first packet must be gone before the next is put: a put item goes ahead of the source's
  // packets, so without this wait port 2 could be read before port 1.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return released.load() == 1; }));

  ASSERT_TRUE(f.w->TryInjectOutbound(SYN(kSelf4, kPeer4, 2)).ok());
  for (uint16_t port : {3, 4}) {
    source->Push(StackPacketPtr(new FakeStackPacket(SYN(kSelf4, kPeer4, port), 20, 20, {}, &released)));
  }
  source->Push(StackPacketPtr(new FakeStackPacket({}, 0, 0, {}, &released)));  // no size: left out
  f.w->NotifyOutbound();
  reader.join();
  EXPECT_EQ(ports, (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(released.load(), 4);
  EXPECT_EQ(captured, 3) << "the source's packets, as synthesized ones";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the wrapper runs a task of its own
  EXPECT_DEATH(f.w->AttachOutboundSource(std::make_shared<QueueSource>()), "injection source attached twice");
}

// A packet the source's writer queues, and a Notify, between the reader's
// look at the empty queues and its announcement: the reader's second look
// finds it, instead of sleeping with the packet queued. The same for a put.
TEST(WrapperSteps, AnInjectionBetweenTheReadersLookAndItsSleepIsRead) {
  for (const bool from_source : {true, false}) {
    SCOPED_TRACE(from_source ? "source" : "put");
    WrapperFixture f;
    f.w->Start();
    auto source = std::make_shared<QueueSource>();
    f.w->AttachOutboundSource(source);
    std::atomic<int> read{0}, released{0};
    std::jthread reader;  // outlives the points, which release it
    platform::SyncPoints points;
    // Armed before the reader starts, so that its first look cannot slip past the point.
    points.Arm("InjectionQueue::Take looked");
    reader = std::jthread([&] {
      std::vector<std::vector<uint8_t>> got;
      if (f.ReadInjectedAll(&got).n > 0) read += static_cast<int>(got.size());
    });
    // From here the reader has seen both queues empty but has not yet announced that it will
    // sleep. What is queued before the release falls exactly into that gap.
    ASSERT_TRUE(points.WaitHeld("InjectionQueue::Take looked"));
    if (from_source) {
      source->Push(StackPacketPtr(new FakeStackPacket(SYN(kSelf4, kPeer4, 1), 20, 20, {}, &released)));
      f.w->NotifyOutbound();  // nobody announced yet: wakes no one
    } else {
      ASSERT_TRUE(f.w->TryInjectOutbound(SYN(kSelf4, kPeer4, 1)).ok());
    }
    points.Release("InjectionQueue::Take looked");
    const bool arrived = vdtest::WaitUntil([&] { return read.load() == 1; });
    EXPECT_TRUE(arrived) << "the reader slept with a packet queued";
    if (!arrived) (void)f.w->Close();  // frees the reader
    reader.join();
  }
}

TEST(WrapperSteps, InjectionLimits) {
  WrapperFixture f;
  std::vector<uint8_t> huge(1977);
  EXPECT_TRUE(platform::Is(f.w->TryInjectOutbound(huge), ErrPacketTooBig));
  EXPECT_TRUE(platform::Is(f.w->InjectOutbound(huge), ErrPacketTooBig));
  EXPECT_TRUE(f.w->InjectOutbound({}).ok());
  EXPECT_TRUE(f.w->InjectInboundCopy({}).ok());
  EXPECT_TRUE(platform::Is(f.w->InjectInboundCopy(std::vector<uint8_t>(1970)), ErrPacketTooBig));
  std::vector<uint8_t> buf(100);
  EXPECT_TRUE(platform::Is(f.w->InjectInboundDirect(buf, 101), ErrOffsetTooLarge));
  EXPECT_TRUE(platform::Is(f.w->InjectInboundDirect(buf, 8), ErrOffsetTooSmall));
  // Neither the empty packet nor the three refused ones reached the device: sizes and offsets are
  // checked before any write.
  EXPECT_EQ(f.dev->WriteCalls(), 0);
  const auto syn = SYN(kPeer4, kSelf4, 80);
  EXPECT_TRUE(f.w->InjectInboundCopy(syn).ok());  // no filter on this path
  EXPECT_EQ(f.dev->Written(), std::vector<std::vector<uint8_t>>{syn});
}

// With a segment size of 1000, a payload of 2500 bytes must be cut into 1000, 1000 and 500, hence
// three packets. Each gets 40 bytes of its own headers, 20 for IPv4 and 20 for TCP, which are
// taken off before the payloads are added up.
TEST(WrapperSteps, InjectInboundPacketBufferSplitsSegments) {
  WrapperFixture f;
  std::atomic<int> released{0};
  const auto big = Transport(ipproto::TCP, kPeer4, 22, kSelf4, 5000, packet::TCPAck, std::vector<uint8_t>(2500, 3));
  std::vector<uint8_t> work(16 + 65536);
  tun::ReadPacket slots[8];
  std::span<uint8_t> bufs[8];
  const platform::Error err = f.w->InjectInboundPacketBuffer(
      StackPacketPtr(new FakeStackPacket(big, 20, 20, {StackGSOType::TCPv4, false, 16, 1000, 20, 65535}, &released)),
      work, slots, bufs);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(released.load(), 1);
  std::vector<std::vector<uint8_t>> w = f.dev->Written();
  ASSERT_EQ(w.size(), 3u);
  size_t payload = 0;
  for (auto& seg : w) {
    EXPECT_TRUE(ChecksumsVerify(seg));
    payload += seg.size() - 40;
  }
  EXPECT_EQ(payload, 2500u);
}

TEST(WrapperSteps, ConcurrentInjectionsArriveOnceEach) {
  WrapperFixture f;
  f.w->Start();
  constexpr int kProducers = 4, kEach = 200;
  std::vector<std::thread> producers;
  for (int i = 0; i < kProducers; ++i) {
    producers.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        // The ports are distinct: producer 0 uses 1 to 200 and producer 3 uses 601 to 800. With
        // exactly 800 reads, a set of 800 ports means that no packet was lost or came twice.
        ASSERT_TRUE(f.w->InjectOutbound(SYN(kSelf4, kPeer4, static_cast<uint16_t>(i * kEach + j + 1))).ok());
      }
    });
  }
  std::set<uint16_t> ports;
  for (int n = 0; n < kProducers * kEach; ++n) {
    std::vector<uint8_t> got;
    ASSERT_EQ(f.ReadInjected(&got).n, 1);
    ports.insert(Decoded(got).Dst.Port());
  }
  // The join must follow the reads: producers wait for the single slot, so joining them first
  // would hang.
  for (auto& t : producers) t.join();
  EXPECT_EQ(ports.size(), static_cast<size_t>(kProducers * kEach));
}

}  // namespace
}  // namespace vd::vdtun

namespace vd::vdtun {
namespace {

using namespace testing;  // NOLINT: the fixtures of this package's tests

// Sends one packet down each of three paths, one after the other, so the order of the recorded
// calls is fixed. Setting both callbacks to null must then stop the recording.
TEST(WrapperSteps, CaptureHookAndConnectionCounterSeeEachPath) {
  WrapperFixture f;
  f.w->Start();
  f.w->SetFilter(Port22Filter());
  std::vector<packet::CapturePath> paths;
  f.w->InstallCaptureHook([&](packet::CapturePath p, platform::Time, std::span<const uint8_t>, const packet::CaptureMeta&) {
    paths.push_back(p);
  });
  struct Count {
    AddrPort self, other;
    bool received;
  };
  std::vector<Count> counts;
  f.w->SetConnectionCounter([&](ipproto::Proto, AddrPort self, AddrPort other, int packets, int, bool received) {
    EXPECT_EQ(packets, 1);
    counts.push_back({self, other, received});
  });

  f.dev->Queue(SYN(kSelf4, kPeer4, 22));  // local device → peer
  std::vector<uint8_t> buf(65536);
  tun::ReadPacket slots[8];
  ASSERT_EQ(f.w->Read(buf, slots).n, 1);
  ASSERT_EQ(f.Write(SYN(kPeer4, kSelf4, 22)).n, 1);  // peer → local device
  std::atomic<int> released{0};
  ASSERT_TRUE(f.w->InjectOutboundPacketBufferContext(
                   platform::Background(),
                   StackPacketPtr(new FakeStackPacket(SYN(kSelf4, kPeer4, 23), 20, 20, {}, &released)))
                  .ok());
  ASSERT_EQ(f.ReadInjected(nullptr).n, 1);

  EXPECT_EQ(paths, (std::vector<packet::CapturePath>{packet::CapturePath::FromLocal, packet::CapturePath::FromPeer,
                                                      packet::CapturePath::SynthesizedToPeer}));
  ASSERT_EQ(counts.size(), 3u);
  for (const Count& c : counts) {
    EXPECT_EQ(c.self.Address(), kSelf4);  // the node's own end first, either way
    EXPECT_EQ(c.other.Address(), kPeer4);
  }
  EXPECT_FALSE(counts[0].received);
  EXPECT_TRUE(counts[1].received);
  EXPECT_FALSE(counts[2].received);

  f.w->InstallCaptureHook(nullptr);
  f.w->SetConnectionCounter(nullptr);
  ASSERT_EQ(f.Write(SYN(kPeer4, kSelf4, 22)).n, 1);
  // One more packet was delivered after the callbacks were removed, so counts that stay at 3 show
  // that neither was called for it.
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_EQ(counts.size(), 3u);
}

}  // namespace
}  // namespace vd::vdtun

namespace vd::vdtun {
namespace {

using namespace testing;  // NOLINT: the fixtures of this package's tests

// The two peers send the same SYN to port 22, which the ordinary filter admits, so the different
// outcomes come from the route alone. The peer without an entry in this table is judged by the
// ordinary filter.
TEST(WrapperSteps, JailedPeersGetTheJailedFilter) {
  WrapperFixture f;
  f.w->Start();
  f.w->SetFilter(Port22Filter());
  f.w->SetJailedFilter(filter::Filter::NewAllowNone(logger::Logf(), nullptr));
  const Addr jailed = MustParseAddr("100.64.0.3");
  auto route = std::make_shared<const routemanager::PeerRoute>(routemanager::PeerRoute{{}, true, {}, {}});
  f.w->SetPeerRoutes(kSelf4, Addr(),
                     std::make_shared<const routemanager::OutboundTable>(
                         routemanager::OutboundTable().Insert(platform::net::MustParsePrefix("100.64.0.3/32"), route)));
  EXPECT_EQ(f.Write(SYN(kPeer4, kSelf4, 22)).n, 1);
  EXPECT_EQ(f.Write(SYN(jailed, kSelf4, 22)).n, 0);
  f.w->SetJailedFilter(nullptr);  // no jailed filter: a jailed peer's packets are dropped
  EXPECT_EQ(f.Write(SYN(jailed, kSelf4, 22)).n, 0);
  // Removing the jailed filter affects the jailed peer alone; the other one is still admitted.
  EXPECT_EQ(f.Write(SYN(kPeer4, kSelf4, 22)).n, 1);
}

}  // namespace
}  // namespace vd::vdtun
