// MAC1, MAC2 and cookie replies, between our checker and generator and
// against python3's hashlib.blake2s and python3-nacl (skipped with a message
// when they are missing).
#include "wireguard/device/cookie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <tuple>

#include "platform/crypto/rand.h"
#include "platform/crypto/test_util.h"
#include "vdtest/tools/python.h"
#include "platform/crypto/x25519.h"
#include "vdtest/clock/fake_clock.h"

namespace vd::device {
namespace {

using platform::Result;
using platform::crypto::testing::ToHex;
using vdtest::RunPython;

NoisePublicKey RandomKey() {
  NoisePublicKey k;
  platform::crypto::RandomBytes(k);
  return k;
}

std::vector<uint8_t> RandomMessage(size_t n) {
  std::vector<uint8_t> m(n);
  platform::crypto::RandomBytes(m);
  std::fill(m.end() - 32, m.end(), 0);  // MAC fields start zeroed, as in fresh buffers
  return m;
}

struct Pair {
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  NoisePublicKey device_key = RandomKey();
  CookieChecker checker;
  CookieGenerator generator;
  Pair() {
    checker.clock = vdtime::DefaultClock(clock);
    generator.clock = vdtime::DefaultClock(clock);
    checker.Init(device_key);
    generator.Init(device_key);  // the generator of the peer that sends to this device
  }
};

const std::vector<uint8_t> kSource = {127, 0, 0, 1, 0x30, 0x39};

TEST(Cookie, MAC1) {
  Pair p;
  for (size_t n : {MessageInitiationSize, MessageHybridInitiationSize, MessageResponseSize}) {
    std::vector<uint8_t> m = RandomMessage(n);
    p.generator.AddMacs(m);
    EXPECT_TRUE(p.checker.CheckMAC1(m)) << n;
    EXPECT_EQ(std::vector<uint8_t>(m.end() - 16, m.end()), std::vector<uint8_t>(16, 0)) << "no cookie: MAC2 zero";

    // A MAC1 under another key, or a changed byte, fails.
    CookieGenerator other;
    other.Init(RandomKey());
    std::vector<uint8_t> o = m;
    other.AddMacs(o);
    EXPECT_FALSE(p.checker.CheckMAC1(o));
    m[5] ^= 1;
    EXPECT_FALSE(p.checker.CheckMAC1(m));
  }
}

TEST(Cookie, ReplyUnderLoadThenMAC2) {
  Pair p;
  std::vector<uint8_t> m = RandomMessage(MessageInitiationSize);
  p.generator.AddMacs(m);
  EXPECT_FALSE(p.checker.CheckMAC2(m, kSource)) << "no secret drawn yet";
  EXPECT_FALSE(p.generator.ConsumeReply(MessageCookieReply{})) << "a zero reply does not open";

  Result<MessageCookieReply> reply = p.checker.CreateReply(m, 0x11223344, kSource);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->Type, MessageCookieReplyType);
  EXPECT_EQ(reply->Receiver, 0x11223344u);

  MessageCookieReply tampered = *reply;
  tampered.Cookie[3] ^= 1;
  EXPECT_FALSE(p.generator.ConsumeReply(tampered));
  ASSERT_TRUE(p.generator.ConsumeReply(*reply));

  // The same message with MAC2 from that cookie passes; from another
  // address, it does not.
  std::vector<uint8_t> again = m;
  p.generator.AddMacs(again);
  EXPECT_TRUE(p.checker.CheckMAC1(again));
  EXPECT_TRUE(p.checker.CheckMAC2(again, kSource));
  EXPECT_FALSE(p.checker.CheckMAC2(again, std::vector<uint8_t>{127, 0, 0, 2, 0x30, 0x39}));

  // 121 s later the generator no longer applies the cookie and the checker's
  // secret has expired.
  p.clock->Advance(121 * platform::Second);
  std::vector<uint8_t> late = RandomMessage(MessageInitiationSize);
  p.generator.AddMacs(late);
  EXPECT_TRUE(p.checker.CheckMAC1(late));
  EXPECT_EQ(std::vector<uint8_t>(late.end() - 16, late.end()), std::vector<uint8_t>(16, 0));
  EXPECT_FALSE(p.checker.CheckMAC2(again, kSource));
}

// A fake clock whose next `stale` expiry checks see the secret as expired
// whatever its age: as a worker sees it that checked just before another
// renewed it.
class RacingClock final : public vdtime::Clock {
 public:
  explicit RacingClock(std::shared_ptr<vdtest::FakeClock> c) : c_(std::move(c)) {}
  std::shared_ptr<vdtime::TimerController> AfterFunc(platform::Duration d, vdtime::TimerFunc f) const override {
    return c_->AfterFunc(d, std::move(f));
  }
  std::pair<std::shared_ptr<vdtime::TickerController>, platform::Chan<platform::Time>> NewTicker(
      platform::Duration d) const override {
    return c_->NewTicker(d);
  }
  std::pair<std::shared_ptr<vdtime::TimerController>, platform::Chan<platform::Time>> NewTimer(
      platform::Duration d) const override {
    return c_->NewTimer(d);
  }
  platform::Time Now() const override { return c_->Now(); }
  platform::Duration Since(platform::Time t) const override {
    if (stale.load() > 0) {
      stale.fetch_sub(1);
      return CookieRefreshTime + platform::Second;
    }
    return c_->Since(t);
  }
  mutable std::atomic<int> stale{0};

 private:
  std::shared_ptr<vdtest::FakeClock> c_;
};

TEST(Cookie, AWorkerThatRacedARenewalKeepsTheNewSecret) {
  // Two handshake workers find the secret expired; the first renews it and
  // replies. The second must find it renewed under the write lock and keep
  // it: renewing again would void the cookie the first reply handed out.
  Pair p;
  auto racing = std::make_shared<RacingClock>(p.clock);
  p.checker.clock = vdtime::DefaultClock(racing);
  CookieGenerator first, second;
  first.Init(p.device_key);
  second.Init(p.device_key);
  std::vector<uint8_t> m1 = RandomMessage(MessageInitiationSize), m2 = RandomMessage(MessageInitiationSize);
  first.AddMacs(m1);
  second.AddMacs(m2);

  Result<MessageCookieReply> r1 = p.checker.CreateReply(m1, 1, kSource);  // draws the first secret
  racing->stale.store(1);  // the second worker's check raced that renewal
  Result<MessageCookieReply> r2 = p.checker.CreateReply(m2, 2, kSource);
  ASSERT_TRUE(r1.ok());
  ASSERT_TRUE(r2.ok());
  for (auto [gen, msg, reply] : {std::tuple{&first, &m1, &*r1}, std::tuple{&second, &m2, &*r2}}) {
    ASSERT_TRUE(gen->ConsumeReply(*reply));
    gen->AddMacs(*msg);
    EXPECT_TRUE(p.checker.CheckMAC2(*msg, kSource)) << "reply to " << reply->Receiver;
  }
}

TEST(Cookie, ConsumeReplyBeforeAnyMessageIsRefused) {
  Pair p;
  std::vector<uint8_t> m = RandomMessage(MessageResponseSize);
  CookieGenerator sender;
  sender.Init(p.device_key);
  sender.AddMacs(m);
  Result<MessageCookieReply> reply = p.checker.CreateReply(m, 1, kSource);
  ASSERT_TRUE(reply.ok());
  // A generator that has sent nothing yet has no MAC1 to open it with.
  EXPECT_FALSE(p.generator.ConsumeReply(*reply));
  EXPECT_TRUE(sender.ConsumeReply(*reply));
}

TEST(Cookie, MatchesIndependentImplementations) {
  Pair p;
  std::vector<uint8_t> m = RandomMessage(MessageInitiationSize);
  p.generator.AddMacs(m);
  Result<MessageCookieReply> reply = p.checker.CreateReply(m, 7, kSource);
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(p.generator.ConsumeReply(*reply));
  std::vector<uint8_t> with_cookie = m;
  p.generator.AddMacs(with_cookie);

  std::map<std::string, std::string> in = {
      {"pk", ToHex(p.device_key)},       {"msg", ToHex(m)},
      {"msg2", ToHex(with_cookie)},      {"nonce", ToHex(reply->Nonce)},
      {"sealed", ToHex(reply->Cookie)},
  };
  const char* script = R"(
try:
    from hashlib import blake2s
    from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt as xopen
except ImportError as e:
    print('skip', str(e).replace(' ', '_'))
    sys.exit(0)
pk = I['pk']
mac1_key = blake2s(b'mac1----' + pk).digest()
cookie_key = blake2s(b'cookie--' + pk).digest()
m = I['msg']
mac1 = blake2s(m[:-32], key=mac1_key, digest_size=16).digest()
out('mac1', mac1)
out('mac1ok', b'\x01' if m[-32:-16] == mac1 else b'\x00')
cookie = xopen(I['sealed'], mac1, I['nonce'], cookie_key)
m2 = I['msg2']
mac2 = blake2s(m2[:-16], key=cookie, digest_size=16).digest()
out('mac2ok', b'\x01' if m2[-16:] == mac2 and m2[:-16] == m[:-16] else b'\x00')
)";
  std::optional<vdtest::PythonResult> r = RunPython(script, in);
  if (!r) GTEST_SKIP() << "python3 is not installed";
  if (!r->skip.empty()) GTEST_SKIP() << r->skip;
  ASSERT_EQ(r->status, 0) << r->raw;
  EXPECT_EQ(r->values["mac1ok"], "01") << r->raw;
  EXPECT_EQ(r->values["mac2ok"], "01") << r->raw;
}

}  // namespace
}  // namespace vd::device
