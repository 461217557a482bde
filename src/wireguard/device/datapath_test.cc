// The send and receive paths between two devices: size limits, padding,
// counters at their limit, the staged queue, replay and the checks on
// decrypted packets.
#include <gtest/gtest.h>

#include "vdtest/wgdevice/device_pair.h"

namespace vd::device {
namespace {

using namespace vd::vdtest;  // the device fixtures

using vdtest::WaitUntil;

// The transport datagrams a node sent, in order.
std::vector<std::vector<uint8_t>> Transport(Node& n) {
  std::vector<std::vector<uint8_t>> out;
  for (std::vector<uint8_t>& d : n.bind->Sent()) {
    if (d[0] == MessageTransportType) out.push_back(std::move(d));
  }
  return out;
}

class Established : public ::testing::Test {
 protected:
  Established() : pair_(PairOptions().Clock(clock_)) {}
  void SetUp() override {
    std::vector<uint8_t> p = pair_.Carry(pair_.a, pair_.b);
    ASSERT_EQ(pair_.b.NextWritten(), p);
    bAtA_ = pair_.a.PeerOf(pair_.b);
    aAtB_ = pair_.b.PeerOf(pair_.a);
    ASSERT_TRUE(bAtA_ && aAtB_);
  }
  // Sends a packet from A and waits until B's TUN device delivers it.
  void Deliver(const std::vector<uint8_t>& p) {
    ASSERT_TRUE(pair_.a.tun->Inject(p));
    EXPECT_EQ(pair_.b.NextWritten(), p);
  }

  std::shared_ptr<vdtest::FakeClock> clock_ = std::make_shared<vdtest::FakeClock>();
  DevicePair pair_;
  PeerRef bAtA_, aAtB_;
};

TEST_F(Established, LargestPacketIsSentOneMoreIsDropped) {
  ASSERT_TRUE(pair_.a.tun->Inject(IPv4Packet(1, 2, MaxContentSize + 1)));
  Deliver(IPv4Packet(1, 2, MaxContentSize));  // arrives, and alone: the larger one was dropped
  EXPECT_FALSE(pair_.b.tun->Written().TryRecv());
}

TEST_F(Established, PaddingIsCappedByTheMTU) {
  // plaintext → padded length on the wire (datagram = 16 + padded + 16).
  struct Case {
    int mtu;
    size_t size;
    size_t padded;
  };
  for (Case c : {Case{1420, 21, 32}, Case{1420, 1419, 1420}, Case{1420, 1420, 1420}, Case{1420, 1500, 1500},
                 Case{0, 1419, 1424}, Case{0, 32, 32}}) {
    SCOPED_TRACE(testing::Message() << "mtu " << c.mtu << " size " << c.size);
    if (pair_.a.dev->MTU() != c.mtu) {
      pair_.a.tun->SetMTU(c.mtu);
      pair_.a.tun->SendEvent(tun::EventMTUUpdate);
      ASSERT_TRUE(WaitUntil([&] { return pair_.a.dev->MTU() == c.mtu; }));
    }
    Deliver(IPv4Packet(1, 2, c.size));  // cut back to its total length on arrival
    EXPECT_EQ(Transport(pair_.a).back().size(), MessageTransportHeaderSize + c.padded + 16);
  }
}

TEST_F(Established, CounterAtTheRejectValueRestagesAndAsksForAHandshake) {
  clock_->Advance(RekeyTimeout + platform::Second);  // past the gate on initiations
  KeypairPtr kp = DeviceTestPeer::Current(*bAtA_);
  kp->sendNonce.store(RejectAfterMessages - 1);
  std::vector<uint8_t> last = IPv4Packet(1, 2, 80, 1), over = IPv4Packet(1, 2, 80, 2);
  bAtA_->SendStagedPackets(bAtA_->StagePackets(DeviceTestPeer::Container(*pair_.a.dev, {last, over})));
  EXPECT_EQ(pair_.b.NextWritten(), last);  // the last counter of the session is used
  EXPECT_EQ(kp->sendNonce.load(), RejectAfterMessages);
  // The initiation leaves on the handshake's own task.
  EXPECT_TRUE(WaitUntil([&] { return pair_.a.initiations->v.load() >= 2; }));
  EXPECT_EQ(pair_.a.initiations->v.load(), 2);
  // The new session takes the packet that did not fit into the old one.
  EXPECT_EQ(pair_.b.NextWritten(), over);
  EXPECT_NE(DeviceTestPeer::Current(*bAtA_), kp);
  EXPECT_EQ(kp->sendNonce.load(), RejectAfterMessages);
}

TEST(StagedQueue, AFullQueueKeepsTheNewestContainers) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  DevicePair pair(PairOptions().Clock(clock));
  pair.b.dev->Close();  // no session will come: everything stays staged
  PeerRef p = pair.a.dev->LookupPeerRef(pair.b.pk);
  ASSERT_TRUE(p);
  for (int i = 0; i < 130; ++i) {
    p->SendStagedPackets(p->StagePackets(DeviceTestPeer::Container(*pair.a.dev, {IPv4Packet(1, 2, 40, uint8_t(i))})));
  }
  std::vector<std::vector<uint8_t>> staged = DeviceTestPeer::DrainStaged(*p);
  ASSERT_EQ(staged.size(), 128u);
  EXPECT_EQ(staged.front(), IPv4Packet(1, 2, 40, 2));
  EXPECT_EQ(staged.back(), IPv4Packet(1, 2, 40, 129));
  EXPECT_EQ(pair.a.initiations->v.load(), 1);  // one initiation; the rest wait for the 5 s gate
}

TEST_F(Established, ReplayedDatagramIsDroppedAndCounted) {
  std::vector<uint8_t> p = IPv4Packet(1, 2, 200, 9);
  Deliver(p);
  std::vector<uint8_t> datagram = Transport(pair_.a).back();
  pair_.a.bind->Resend(datagram);
  ASSERT_TRUE(WaitUntil([&] { return pair_.b.replays->v.load() == 1; }));
  std::vector<uint8_t> after = IPv4Packet(1, 2, 60, 10);
  Deliver(after);  // the replay was never written
}

TEST_F(Established, KeepaliveCountsBytesButIsNotWritten) {
  uint64_t rx = bAtA_->rxBytes();
  aAtB_->SendKeepalive();
  ASSERT_TRUE(WaitUntil([&] { return bAtA_->rxBytes() == rx + MessageKeepaliveSize; }));
  EXPECT_TRUE(pair_.a.logs.WaitFor(" - Receiving keepalive packet"));
  EXPECT_FALSE(pair_.a.tun->Written().TryRecv());
}

TEST_F(Established, DecryptedPacketChecks) {
  // Total length beyond the plaintext: dropped without a line. Shorter:
  // cut to it. A source outside B's allowed IPs for A: dropped with a line.
  std::vector<uint8_t> tooLong = IPv4Packet(1, 2, 120);
  tooLong[2] = 0, tooLong[3] = 200;
  std::vector<uint8_t> padded = IPv4Packet(1, 2, 120);
  padded[2] = 0, padded[3] = 100;
  ASSERT_TRUE(pair_.a.tun->Inject(tooLong));
  ASSERT_TRUE(pair_.a.tun->Inject(padded));
  EXPECT_EQ(pair_.b.NextWritten(), std::vector<uint8_t>(padded.begin(), padded.begin() + 100));

  std::vector<uint8_t> spoofed = IPv4Packet(9, 2, 80);
  ASSERT_TRUE(pair_.a.tun->Inject(spoofed));
  EXPECT_TRUE(pair_.b.logs.WaitFor("IPv4 packet with disallowed source address from " + aAtB_->String()));
  Deliver(IPv4Packet(1, 2, 64));
  // Data still counts as received for the timers, dropped or not.
  EXPECT_TRUE(DeviceTestPeer::Pending(DeviceTestPeer::KeepaliveTimer(*aAtB_)));
}

TEST_F(Established, OrderIsKeptThroughManyBatches) {
  // Enough packets for many reads, each sealed by the TUN reader and opened
  // by the receive task while the next is read; they must still arrive in
  // the order they were read.
  // Rounds stay below the in-memory pair's queue, which drops as a socket
  // would.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 500; ++i) {
      std::vector<uint8_t> p = IPv4Packet(1, 2, 64 + i * 7 % 1300, static_cast<uint8_t>(i));
      p[20] = static_cast<uint8_t>(round);
      p[21] = static_cast<uint8_t>(i >> 8);
      p[22] = static_cast<uint8_t>(i);
      sent.push_back(p);
      ASSERT_TRUE(pair_.a.tun->Inject(p));
    }
    for (int i = 0; i < 500; ++i) ASSERT_EQ(pair_.b.NextWritten(), sent[static_cast<size_t>(i)]) << round << " " << i;
  }
}

}  // namespace
}  // namespace vd::device
