// Two devices over the in-memory pair: both handshakes, the refusals of the
// responder (variant mismatch, replay, flood), cookies under load, and the
// responder's promotion of its next session.
#include <gtest/gtest.h>

#include "platform/crypto/blake2s.h"
#include "vdtest/wgdevice/device_pair.h"

namespace vd::device {
namespace {

using namespace vd::vdtest;  // the device fixtures

using platform::Second;
using vdtest::WaitUntil;

class HandshakeVariants : public ::testing::TestWithParam<bool> {};

TEST_P(HandshakeVariants, DevicesDeriveMatchingKeysAndCarryPacketsBothWays) {
  const bool hybrid = GetParam();
  DevicePair pair(PairOptions().Hybrid(hybrid, hybrid));
  std::vector<uint8_t> ab = pair.Carry(pair.a, pair.b);
  EXPECT_EQ(pair.b.NextWritten(), ab);
  std::vector<uint8_t> ba = pair.Carry(pair.b, pair.a, 1400);
  EXPECT_EQ(pair.a.NextWritten(), ba);

  PeerRef bAtA = pair.a.PeerOf(pair.b), aAtB = pair.b.PeerOf(pair.a);
  ASSERT_TRUE(bAtA && aAtB);
  KeypairPtr ka = DeviceTestPeer::Current(*bAtA), kb = DeviceTestPeer::Current(*aAtB);
  ASSERT_TRUE(ka && kb);
  // Each side's receiver index is the other's sender index of one session.
  EXPECT_EQ(ka->remoteIndex, kb->localIndex);
  EXPECT_EQ(kb->remoteIndex, ka->localIndex);
  EXPECT_TRUE(ka->isInitiator);
  EXPECT_FALSE(kb->isInitiator);
  EXPECT_EQ(ka->isHybrid, hybrid);
  EXPECT_EQ(kb->isHybrid, hybrid);
  EXPECT_EQ(pair.a.initiatorDone->v.load(), 1);
  EXPECT_EQ(pair.b.responderDone->v.load(), 1);
  EXPECT_TRUE(pair.a.logs.Has(std::string("Sending handshake initiation") + (hybrid ? " (hybrid)" : "")));
  EXPECT_TRUE(pair.b.logs.Has(std::string("Received handshake initiation") + (hybrid ? " (hybrid)" : "")));
  EXPECT_EQ(DeviceTestPeer::Session(*bAtA), (PeerSessionInfo{PeerSessionState::established, hybrid}));
  EXPECT_EQ(DeviceTestPeer::Session(*aAtB), (PeerSessionInfo{PeerSessionState::established, hybrid}));
  // The datagrams on the wire have the variant's sizes.
  std::vector<std::vector<uint8_t>> sent = pair.a.bind->Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].size(), hybrid ? MessageHybridInitiationSize : MessageInitiationSize);
  EXPECT_EQ(pair.b.bind->Sent()[0].size(), hybrid ? MessageHybridResponseSize : MessageResponseSize);
}

INSTANTIATE_TEST_SUITE_P(ClassicalAndHybrid, HandshakeVariants, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Hybrid" : "Classical"; });

TEST(Handshake, VariantMismatchIsRefusedWithNoResponderStateChanged) {
  for (bool initiatorHybrid : {true, false}) {
    SCOPED_TRACE(initiatorHybrid ? "hybrid initiator" : "classical initiator");
    auto clock = std::make_shared<vdtest::FakeClock>();
    DevicePair pair(PairOptions().Hybrid(initiatorHybrid, !initiatorHybrid).Clock(clock));
    pair.Carry(pair.a, pair.b);
    ASSERT_TRUE(pair.b.logs.WaitFor("Received invalid initiation message from mem:a"));
    PeerRef aAtB = pair.b.PeerOf(pair.a);
    ASSERT_TRUE(aAtB);  // made on demand before the variant is known
    EXPECT_EQ(DeviceTestPeer::State(*aAtB), handshakeState::handshakeZeroed);
    EXPECT_EQ(DeviceTestPeer::LastTimestamp(*aAtB), tai64n::Timestamp());
    EXPECT_FALSE(DeviceTestPeer::Next(*aAtB));
    EXPECT_FALSE(pair.b.logs.Has("Sending handshake response"));
    EXPECT_EQ(pair.b.bind->Sent().size(), 0u);
  }
}

// Initiations built by A and fed to B's responder directly.
class Responder : public ::testing::Test {
 protected:
  Responder() : pair_(PairOptions().Clock(clock_)) {}
  void SetUp() override {
    bAtA_ = pair_.a.dev->LookupPeerRef(pair_.b.pk);
    ASSERT_TRUE(bAtA_);
  }
  MessageInitiation Initiation() {
    platform::Result<MessageInitiation> m = pair_.a.dev->CreateMessageInitiation(*bAtA_);
    EXPECT_TRUE(m.ok());
    return *m;
  }
  PeerRef Consume(const MessageInitiation& m) { return pair_.b.dev->ConsumeMessageInitiation(m, nullptr); }

  std::shared_ptr<vdtest::FakeClock> clock_ = std::make_shared<vdtest::FakeClock>();
  DevicePair pair_;
  PeerRef bAtA_;
};

TEST_F(Responder, ReplayedInitiationIsRefused) {
  MessageInitiation m = Initiation();
  ASSERT_TRUE(Consume(m));
  clock_->Advance(Second);  // past the flood limit: only the timestamp refuses it
  EXPECT_FALSE(Consume(m));
  EXPECT_TRUE(pair_.b.logs.Has("ConsumeMessageInitiation: handshake replay @ "));
}

TEST_F(Responder, InitiationWithinTwentyMillisecondsIsAFlood) {
  ASSERT_TRUE(Consume(Initiation()));
  // 18 ms on, the timestamp has moved on a step (steps are 16.8 ms), yet the
  // initiation comes too soon after the last.
  clock_->Advance(18 * platform::Millisecond);
  MessageInitiation newer = Initiation();
  EXPECT_FALSE(Consume(newer));
  EXPECT_TRUE(pair_.b.logs.Has("ConsumeMessageInitiation: handshake flood"));
  EXPECT_FALSE(pair_.b.logs.Has("handshake replay"));
  clock_->Advance(3 * platform::Millisecond);
  EXPECT_TRUE(Consume(newer));
}

TEST_F(Responder, EqualTimestampCountsAsReplay) {
  MessageInitiation first = Initiation();
  MessageInitiation second = Initiation();  // the same instant: the same timestamp
  ASSERT_TRUE(Consume(first));
  clock_->Advance(Second);
  EXPECT_FALSE(Consume(second));
  EXPECT_TRUE(pair_.b.logs.Has("handshake replay"));
}

TEST_F(Responder, ResponsesThatAreNoLongerNeededOrStale) {
  ASSERT_TRUE(Consume(Initiation()));
  PeerRef aAtB = pair_.b.PeerOf(pair_.a);
  platform::Result<MessageResponse> r = pair_.b.dev->CreateMessageResponse(*aAtB);
  ASSERT_TRUE(r.ok());
  // A made a newer initiation meanwhile: the response names an old index.
  clock_->Advance(Second);
  (void)Initiation();
  Device::ConsumedResponse stale = pair_.a.dev->ConsumeMessageResponse(*r);
  EXPECT_FALSE(stale.peer);
  EXPECT_FALSE(stale.noLongerNeeded);

  // A fresh round completes; the same response again names a keypair.
  ASSERT_TRUE(Consume(Initiation()));
  platform::Result<MessageResponse> r2 = pair_.b.dev->CreateMessageResponse(*aAtB);
  ASSERT_TRUE(r2.ok());
  Device::ConsumedResponse done = pair_.a.dev->ConsumeMessageResponse(*r2);
  ASSERT_TRUE(done.peer);
  ASSERT_FALSE(done.peer->BeginSymmetricSession());
  Device::ConsumedResponse again = pair_.a.dev->ConsumeMessageResponse(*r2);
  EXPECT_FALSE(again.peer);
  EXPECT_TRUE(again.noLongerNeeded);
  EXPECT_EQ(pair_.a.dev->ConsumeMessageResponse(*r2).peer, nullptr);
}

TEST_F(Responder, DerivationNeedsACompletedHandshake) {
  platform::Error err = bAtA_->BeginSymmetricSession();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid state for keypair derivation: handshakeZeroed");
}

TEST(Handshake, AllZeroStaticProductIsStoredAndFailsEveryHandshake) {
  // A point of small order: its product with any key is all zeros.
  NoisePublicKey lowOrder{};
  lowOrder[0] = 1;
  auto clock = std::make_shared<vdtest::FakeClock>();
  DevicePair pair(PairOptions().Clock(clock));
  pair.a.dev->SetPeerLookupFunc([](const NoisePublicKey&) { return std::optional<NewPeerConfig>(NewPeerConfig{}); });
  PeerRef bad = pair.a.dev->LookupPeerRef(lowOrder);
  ASSERT_TRUE(bad);  // stored, not refused
  {
    platform::ReaderMutexLock lock(bad->handshake.mutex);
    EXPECT_EQ(bad->handshake.precomputedStaticStatic, Digest32{});
  }
  platform::Result<MessageInitiation> m = pair.a.dev->CreateMessageInitiation(*bad);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(platform::Is(m.error(), ErrInvalidPublicKey));
}

TEST(Handshake, ClassicalConstantsAreThePublishedOnes) {
  // The initial chain key is the hash of the construction's name; the
  // initial hash mixes in the protocol identifier. Both are fixed by the
  // protocol, so they are compared with their published hex.
  auto hex = [](const Digest32& d) {
    static const char* k = "0123456789abcdef";
    std::string s;
    for (uint8_t c : d) s += {k[c >> 4], k[c & 15]};
    return s;
  };
  EXPECT_EQ(hex(ClassicalInitial().chainKey), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(hex(ClassicalInitial().hash), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(Handshake, CookieReplyUnderLoadThenRetryWithMAC2IsAdmitted) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  DevicePair pair(PairOptions().Clock(clock));
  DeviceTestPeer::SetUnderLoadUntil(*pair.b.dev, clock->Now().Add(platform::Hour));
  std::vector<uint8_t> p = pair.Carry(pair.a, pair.b);
  ASSERT_TRUE(pair.b.logs.WaitFor("Sending cookie response for denied handshake message for mem:a"));
  ASSERT_TRUE(pair.a.logs.WaitFor("Receiving cookie response from mem:b"));
  EXPECT_FALSE(pair.a.logs.Has("Could not decrypt invalid cookie response"));
  EXPECT_EQ(pair.b.cookies->v.load(), 1);
  EXPECT_FALSE(pair.b.logs.Has("Received handshake initiation"));

  // The retransmission carries MAC2 from the cookie and passes.
  PeerRef bAtA = pair.a.PeerOf(pair.b);
  ASSERT_TRUE(WaitUntil([&] { return DeviceTestPeer::Pending(bAtA->timers.retransmitHandshake); }));
  clock->Advance(RekeyTimeout + RekeyTimeoutJitterMaxMs * platform::Millisecond);
  EXPECT_EQ(pair.b.NextWritten(), p);
  EXPECT_EQ(pair.b.cookies->v.load(), 1);
  EXPECT_EQ(pair.a.retries->v.load(), 1);
}

TEST(Handshake, InvalidMAC1IsDroppedUnderLoadOrNot) {
  for (bool load : {false, true}) {
    auto clock = std::make_shared<vdtest::FakeClock>();
    DevicePair pair(PairOptions().Clock(clock));
    if (load) DeviceTestPeer::SetUnderLoadUntil(*pair.b.dev, clock->Now().Add(platform::Hour));
    // A believes B's key is another: its MAC1 is keyed wrongly.
    NoisePublicKey wrong = publicKey(newPrivateKey());
    NewPeerConfig cfg;
    cfg.Endpoint = *pair.a.bind->ParseEndpoint("mem:b");
    pair.a.dev->SetPeerLookupFunc([cfg](const NoisePublicKey&) { return std::optional<NewPeerConfig>(cfg); });
    PeerRef p = pair.a.dev->LookupPeerRef(wrong);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->SendHandshakeInitiation(false));
    EXPECT_TRUE(pair.b.logs.WaitFor("Received packet with invalid mac1"));
    EXPECT_EQ(pair.b.cookies->v.load(), 0);
  }
}

TEST(Handshake, FirstTransportPacketPromotesNextAndItsPriorityMessageLeavesFirst) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  DevicePair pair(PairOptions().Clock(clock));
  std::vector<uint8_t> priority = IPv4Packet(2, 1, 60, 0x77);
  pair.b.dev->SetPriorityMessageOnEstablishmentFunc([&](const NoisePublicKey& k) {
    EXPECT_EQ(k, pair.a.pk);
    return priority;
  });
  // A's transport datagrams wait until B has staged packets of its own.
  pair.a.bind->HoldTransport(true);
  std::vector<uint8_t> first = pair.Carry(pair.a, pair.b);
  ASSERT_TRUE(WaitUntil([&] { return pair.a.bind->HeldCount() >= 1; }));
  PeerRef aAtB = pair.b.PeerOf(pair.a);
  ASSERT_TRUE(aAtB);
  EXPECT_TRUE(DeviceTestPeer::Next(*aAtB));
  EXPECT_FALSE(DeviceTestPeer::Current(*aAtB));
  std::vector<uint8_t> x1 = pair.Carry(pair.b, pair.a);
  ASSERT_TRUE(WaitUntil([&] { return DeviceTestPeer::Staged(*aAtB) == 1; }));
  std::vector<uint8_t> x2 = pair.Carry(pair.b, pair.a);
  ASSERT_TRUE(WaitUntil([&] { return DeviceTestPeer::Staged(*aAtB) == 2; }));

  pair.a.bind->HoldTransport(false);
  pair.a.bind->Release();
  EXPECT_EQ(pair.b.NextWritten(), first);
  EXPECT_EQ(pair.a.NextWritten(), priority);
  EXPECT_EQ(pair.a.NextWritten(), x1);
  EXPECT_EQ(pair.a.NextWritten(), x2);
  EXPECT_TRUE(DeviceTestPeer::Current(*aAtB));
  EXPECT_FALSE(DeviceTestPeer::Next(*aAtB));
  EXPECT_EQ(pair.b.responderDone->v.load(), 1);
}

TEST(Handshake, PriorityMessageSizeLimit) {
  for (size_t size : {size_t{512}, size_t{513}}) {
    SCOPED_TRACE(size);
    auto clock = std::make_shared<vdtest::FakeClock>();
    DevicePair pair(PairOptions().Clock(clock));
    std::vector<uint8_t> priority = IPv4Packet(1, 2, size, 0x55);
    pair.a.dev->SetPriorityMessageOnEstablishmentFunc([&](const NoisePublicKey&) { return priority; });
    std::vector<uint8_t> p = pair.Carry(pair.a, pair.b);
    if (size == 512) {
      EXPECT_EQ(pair.b.NextWritten(), priority);
    }
    EXPECT_EQ(pair.b.NextWritten(), p);
    EXPECT_EQ(pair.a.logs.Has("Failed to queue priority message due to size"), size == 513);
  }
}

}  // namespace
}  // namespace vd::device
