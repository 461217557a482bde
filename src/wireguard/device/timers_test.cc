// The protocol timers on a fake clock: handshake retries, session expiry,
// idle removal, and which side rekeys.
#include <gtest/gtest.h>

#include "platform/fmt/fmt.h"
#include "vdtest/wgdevice/device_pair.h"

namespace vd::device {
namespace {

using namespace vd::vdtest;  // the device fixtures

using platform::Duration;
using platform::Millisecond;
using platform::Second;
using platform::Time;
using vdtest::WaitUntil;

// Moves the clock in small steps until pred holds; the time it took.
template <class Pred>
Duration AdvanceUntil(vdtest::FakeClock& clock, Pred pred, Duration limit) {
  Time start = clock.Now();
  while (!pred() && clock.Now().Sub(start) < limit) clock.Advance(10 * Millisecond);
  return clock.Now().Sub(start);
}

TEST(Timers, UnansweredInitiationIsRetriedTwentyTimesThenTheIdlePeerIsRemoved) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  DevicePair pair(PairOptions().Clock(clock));
  pair.b.dev->Close();  // B's bind is closed: A's datagrams go nowhere
  const Time start = clock->Now();
  pair.Carry(pair.a, pair.b);
  ASSERT_TRUE(pair.a.logs.WaitFor("Sending handshake initiation"));
  PeerRef p = pair.a.PeerOf(pair.b);
  ASSERT_TRUE(p);
  // The TUN reader arms the retry timer just after its log line.
  ASSERT_TRUE(WaitUntil([&] { return DeviceTestPeer::Pending(p->timers.retransmitHandshake); }));

  for (int attempt = 2; attempt <= 20; ++attempt) {
    std::string line = platform::Sprintf(" - Handshake did not complete after 5 seconds, retrying (try %d)", attempt);
    Duration waited = AdvanceUntil(*clock, [&] { return pair.a.logs.Has(line); }, 6 * Second);
    ASSERT_TRUE(pair.a.logs.Has(line)) << attempt;
    EXPECT_GE(waited, 5 * Second);
    EXPECT_LE(waited, 5 * Second + 340 * Millisecond) << attempt;
  }
  const std::string givingUp = " - Handshake did not complete after 20 attempts, giving up";
  AdvanceUntil(*clock, [&] { return pair.a.logs.Has(givingUp); }, 6 * Second);
  ASSERT_TRUE(pair.a.logs.Has(givingUp));
  EXPECT_EQ(pair.a.logs.Count("Sending handshake initiation"), 20);
  EXPECT_EQ(pair.a.retries->v.load(), 19);
  EXPECT_EQ(DeviceTestPeer::Staged(*p), 0u);  // the waiting packet is dropped
  EXPECT_EQ(pair.a.States(), (std::vector<PeerSessionInfo>{{PeerSessionState::handshaking, false},
                                                            {PeerSessionState::none, false}}));

  // The idle timer armed when the peer started removes it, 540 s on.
  clock->Advance(start.Add(ZeroKeyMaterialTimeout).Sub(clock->Now()) - Second);
  EXPECT_EQ(pair.a.dev->PeerCount(), 1u);
  clock->Advance(2 * Second);
  EXPECT_TRUE(pair.a.logs.Has(" - Removing all keys, since we haven't received a new one in 540 seconds"));
  EXPECT_TRUE(pair.a.logs.Has(" - Removing idle lazy peer"));
  EXPECT_TRUE(WaitUntil([&] { return pair.a.dev->PeerCount() == 0; }));
  // The removal takes the peer out of the device before it stops it.
  EXPECT_TRUE(WaitUntil([&] { return !p->IsRunning(); }));
}

TEST(Timers, OnlyAHybridRetransmissionCarriesTheRetryFlag) {
  for (bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "hybrid" : "classical");
    auto clock = std::make_shared<vdtest::FakeClock>();
    DevicePair pair(PairOptions().Hybrid(hybrid, hybrid).Clock(clock));
    pair.b.dev->Close();  // unanswered
    pair.Carry(pair.a, pair.b);
    ASSERT_TRUE(pair.a.logs.WaitFor("Sending handshake initiation"));
    PeerRef p = pair.a.PeerOf(pair.b);
    ASSERT_TRUE(WaitUntil([&] { return DeviceTestPeer::Pending(p->timers.retransmitHandshake); }));
    clock->Advance(RekeyTimeout + RekeyTimeoutJitterMaxMs * Millisecond);
    std::vector<std::vector<uint8_t>> sent = pair.a.bind->Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][3] & 0x80, 0);
    EXPECT_EQ((sent[1][3] & 0x80) != 0, hybrid);
    EXPECT_EQ(pair.a.logs.Has(" - Sending handshake initiation (hybrid, retry)"), hybrid);
  }
}

// A pair that has completed a handshake and exchanged one packet, then gone
// quiet: B's keepalive after the data has arrived at A.
class Quiet : public ::testing::Test {
 protected:
  Quiet() : pair_(PairOptions().Clock(clock_)) {}
  void SetUp() override {
    std::vector<uint8_t> p = pair_.Carry(pair_.a, pair_.b);
    ASSERT_EQ(pair_.b.NextWritten(), p);
    derived_ = clock_->Now();
    bAtA_ = pair_.a.PeerOf(pair_.b);
    aAtB_ = pair_.b.PeerOf(pair_.a);
    ASSERT_TRUE(bAtA_ && aAtB_);
    ASSERT_TRUE(WaitUntil([&] { return DeviceTestPeer::Pending(DeviceTestPeer::KeepaliveTimer(*aAtB_)); }));
    // Waits for B's keepalive; on a loaded machine a packet of B's counted
    // late may come with it.
    uint64_t rx = bAtA_->rxBytes();
    clock_->Advance(KeepaliveTimeout);
    ASSERT_TRUE(WaitUntil([&] { return bAtA_->rxBytes() >= rx + MessageKeepaliveSize; }));
    ASSERT_TRUE(WaitUntil([&] { return !DeviceTestPeer::Pending(DeviceTestPeer::NewHandshakeTimer(*bAtA_)); }));
  }
  // Advances to derived_ + d.
  void At(Duration d) { clock_->Advance(derived_.Add(d).Sub(clock_->Now())); }

  std::shared_ptr<vdtest::FakeClock> clock_ = std::make_shared<vdtest::FakeClock>();
  DevicePair pair_;
  Time derived_;
  PeerRef bAtA_, aAtB_;
};

TEST_F(Quiet, SessionExpiresAt180SecondsAndThePeerGoesAt540) {
  At(RejectAfterTime - 100 * Millisecond);
  EXPECT_EQ(DeviceTestPeer::Session(*bAtA_).State, PeerSessionState::established);
  At(RejectAfterTime + 100 * Millisecond);
  EXPECT_EQ(DeviceTestPeer::Session(*bAtA_).State, PeerSessionState::expired);
  EXPECT_EQ(DeviceTestPeer::Session(*aAtB_).State, PeerSessionState::expired);
  EXPECT_TRUE(pair_.a.logs.Has(" - Session expired after 180 seconds"));

  At(ZeroKeyMaterialTimeout + 100 * Millisecond);
  EXPECT_TRUE(WaitUntil([&] { return pair_.a.dev->PeerCount() == 0 && pair_.b.dev->PeerCount() == 0; }));
  // The engine heard every change once, in order.
  EXPECT_EQ(pair_.a.States(), (std::vector<PeerSessionInfo>{{PeerSessionState::handshaking, false},
                                                              {PeerSessionState::established, false},
                                                              {PeerSessionState::expired, false},
                                                              {PeerSessionState::none, false}}));
  EXPECT_EQ(pair_.b.States(), (std::vector<PeerSessionInfo>{{PeerSessionState::established, false},
                                                              {PeerSessionState::expired, false},
                                                              {PeerSessionState::none, false}}));
}

TEST_F(Quiet, TheInitiatorNotTheResponderRekeysOnItsFirstSendAfter120Seconds) {
  At(RekeyAfterTime + Second);
  ASSERT_EQ(pair_.a.initiations->v.load(), 1);
  std::vector<uint8_t> fromB = pair_.Carry(pair_.b, pair_.a);
  EXPECT_EQ(pair_.a.NextWritten(), fromB);
  EXPECT_EQ(pair_.b.initiations->v.load(), 0);  // the responder does not rekey

  std::vector<uint8_t> fromA = pair_.Carry(pair_.a, pair_.b);
  EXPECT_EQ(pair_.b.NextWritten(), fromA);
  EXPECT_TRUE(WaitUntil([&] { return pair_.a.initiations->v.load() == 2; }));
  // The new session replaces the old one; the old stays for receiving.
  EXPECT_TRUE(WaitUntil([&] {
    KeypairPtr cur = DeviceTestPeer::Current(*bAtA_);
    return cur && clock_->Now().Sub(cur->created) < Second;
  }));
  EXPECT_TRUE(DeviceTestPeer::Previous(*bAtA_));
}

TEST(Timers, HooksOfAPeerOnADownDeviceArmNothingButStillReport) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  DevicePair pair(PairOptions().Clock(clock));
  ASSERT_FALSE(pair.a.dev->changeState(deviceState::Down));
  PeerRef p = pair.a.dev->LookupPeerRef(pair.b.pk);
  ASSERT_TRUE(p);
  p->timersHandshakeInitiated();
  p->timersDataSent();
  p->timersDataReceived();
  EXPECT_FALSE(DeviceTestPeer::Pending(p->timers.retransmitHandshake));
  EXPECT_FALSE(DeviceTestPeer::Pending(p->timers.newHandshake));
  EXPECT_FALSE(DeviceTestPeer::Pending(p->timers.sendKeepalive));
  p->timersSessionDerived(true);
  EXPECT_FALSE(DeviceTestPeer::Pending(p->timers.sessionExpired));
  EXPECT_EQ(pair.a.States(), (std::vector<PeerSessionInfo>{{PeerSessionState::handshaking, false},
                                                            {PeerSessionState::established, true}}));
}

}  // namespace
}  // namespace vd::device
