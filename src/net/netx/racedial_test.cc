// RaceDial with a scripted dial function and a fake clock: the attempt
// order, the stagger and its short cut after a failure, which connection
// wins and which error is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "net/netx/netx.h"
#include "platform/chan/select.h"
#include "platform/sync/mutex.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"

namespace vd::netx {
namespace {

using platform::Millisecond;
using platform::net::MustParseAddrPort;
using platform::net::NetAddr;

class FakeConn final : public platform::net::Conn {
 public:
  explicit FakeConn(std::string name, std::atomic<int>* closes) : name_(std::move(name)), closes_(closes) {}
  ~FakeConn() override { (void)Close(); }  // counted once
  platform::io::IoResult Read(std::span<uint8_t>) override { return {0, platform::io::ErrEOF}; }
  platform::io::IoResult Write(std::span<const uint8_t> d) override { return {d.size(), Error()}; }
  Error Close() override {
    if (!closed_.exchange(true)) closes_->fetch_add(1);
    return {};
  }
  Error SetReadDeadline(platform::Time) override { return {}; }
  Error SetWriteDeadline(platform::Time) override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {"tcp", name_}; }

 private:
  std::string name_;
  std::atomic<int>* closes_;
  std::atomic<bool> closed_{false};
};

// Each dial waits until the test settles its address (or, unless told to
// ignore it, until its context ends).
class ScriptedDial {
 public:
  DialFunc Func() {
    return [this](const Context& ctx, const std::string& network, const std::string& addr) -> Result<ConnPtr> {
      EXPECT_EQ(network, "tcp");
      platform::Chan<Result<ConnPtr>> gate;
      bool ignore_ctx;
      {
        platform::MutexLock lock(mu_);
        started_.push_back(addr);
        gates_.emplace(addr, gate);
        ctxs_.emplace(addr, ctx);
        ignore_ctx = ignore_ctx_.count(addr) > 0;
      }
      if (ignore_ctx) return *gate.Recv();
      Result<ConnPtr> out = platform::NewError("unset");
      platform::Select(platform::OnRecv(gate, [&](std::optional<Result<ConnPtr>>&& r) { out = std::move(*r); }),
                       platform::OnEvent(ctx.Done(), [&] { out = ctx.Err(); }));
      return out;
    };
  }
  std::vector<std::string> Started() {
    platform::MutexLock lock(mu_);
    return started_;
  }
  size_t NumStarted() { return Started().size(); }
  void Succeed(const std::string& addr) { Gate(addr).Send(ConnPtr(new FakeConn(addr, &closes))); }
  void Fail(const std::string& addr, Error err) { Gate(addr).Send(std::move(err)); }
  void IgnoreContext(const std::string& addr) {
    platform::MutexLock lock(mu_);
    ignore_ctx_.insert({addr, true});
  }
  // Whether the context of the dial of addr has ended.
  bool Cancelled(const std::string& addr) {
    platform::MutexLock lock(mu_);
    auto it = ctxs_.find(addr);
    return it != ctxs_.end() && it->second.Err();
  }
  std::atomic<int> closes{0};

 private:
  platform::Chan<Result<ConnPtr>> Gate(const std::string& addr) {
    EXPECT_TRUE(vdtest::WaitUntil([&] {
      platform::MutexLock lock(mu_);
      return gates_.count(addr) > 0;
    }));
    platform::MutexLock lock(mu_);
    return gates_.at(addr);
  }
  platform::Mutex mu_;
  std::vector<std::string> started_ GUARDED_BY(mu_);
  std::map<std::string, platform::Chan<Result<ConnPtr>>> gates_ GUARDED_BY(mu_);
  std::map<std::string, bool> ignore_ctx_ GUARDED_BY(mu_);
  std::map<std::string, Context> ctxs_ GUARDED_BY(mu_);
};

const std::string kA = "192.0.2.1:443", kB = "192.0.2.2:443", kC = "[2001:db8::3]:443", kD = "[2001:db8::4]:443";

struct Race {
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  ScriptedDial dial;
  std::optional<Result<ConnPtr>> result;
  std::thread t;

  void Start(const Context& ctx, std::vector<std::string> addrs) {
    std::vector<AddrPort> aps;
    for (const std::string& a : addrs) aps.push_back(MustParseAddrPort(a));
    t = std::thread([this, ctx, aps] { result.emplace(RaceDial(ctx, aps, dial.Func(), 300 * Millisecond, *clock)); });
  }
  Result<ConnPtr> Wait() {
    t.join();
    return std::move(*result);
  }
  // Waits until the launcher has armed its stagger timer, then advances.
  void Advance(platform::Duration d) {
    ASSERT_TRUE(vdtest::WaitUntil([&] { return clock->PendingTimers() > 0; }));
    clock->Advance(d);
  }
};

TEST(RaceOrder, IPv6FirstInterleaved) {
  std::vector<AddrPort> in;
  for (const std::string& a : std::vector<std::string>{kA, kB, kC, "192.0.2.9:1"}) in.push_back(MustParseAddrPort(a));
  std::vector<std::string> got;
  for (const AddrPort& a : RaceOrder(in)) got.push_back(a.String());
  EXPECT_EQ(got, (std::vector<std::string>{kC, kA, kB, "192.0.2.9:1"}));
}

TEST(RaceDial, StaggerAndFailureShortCut) {
  Race r;
  r.Start(platform::Background(), {kA, kB, kC, kD});
  ASSERT_TRUE(vdtest::WaitUntil([&] { return r.dial.NumStarted() == 1; }));
  r.Advance(299 * Millisecond);
  EXPECT_EQ(r.dial.NumStarted(), 1u);  // a silent first address holds the second back...
  r.Advance(Millisecond);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return r.dial.NumStarted() == 2; }));  // ...by exactly the stagger
  r.dial.Fail(kA, platform::NewError("refused"));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return r.dial.NumStarted() == 3; }));  // a failure starts the next at once
  r.dial.Succeed(kD);
  Result<ConnPtr> c = r.Wait();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr().String(), kD);
  EXPECT_EQ(r.dial.Started(), (std::vector<std::string>{kC, kA, kD}));  // kB was never started
  EXPECT_EQ(r.dial.closes.load(), 0);
}

TEST(RaceDial, LaterConnectionIsClosed) {
  Race r;
  r.dial.IgnoreContext(kA);  // its connect completes although the race is over
  r.Start(platform::Background(), {kA, kC});
  r.Advance(300 * Millisecond);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return r.dial.NumStarted() == 2; }));
  r.dial.Succeed(kC);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return r.dial.Cancelled(kA); }));  // the race has its winner
  r.dial.Succeed(kA);
  Result<ConnPtr> c = r.Wait();  // returns once the late attempt has ended
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->RemoteAddr().String(), kC);
  EXPECT_EQ(r.dial.closes.load(), 1);  // kA's, closed by its attempt
}

TEST(RaceDial, AllFailGivesTheFirstFailureToComeBack) {
  Race r;
  r.Start(platform::Background(), {kA, kB, kC});  // order kC, kA, kB
  r.Advance(300 * Millisecond);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return r.dial.NumStarted() == 2; }));
  const Error first = platform::NewError("A refused");
  r.dial.Fail(kA, first);  // started second, failed first
  ASSERT_TRUE(vdtest::WaitUntil([&] { return r.dial.NumStarted() == 3; }));
  r.dial.Fail(kC, platform::NewError("C unreachable"));
  r.dial.Fail(kB, platform::NewError("B refused"));
  Result<ConnPtr> c = r.Wait();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), first);
}

TEST(RaceDial, CallerCancelEndsTheRace) {
  Race r;
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  r.Start(ctx, {kA, kB});
  ASSERT_TRUE(vdtest::WaitUntil([&] { return r.dial.NumStarted() == 1; }));
  cancel();
  Result<ConnPtr> c = r.Wait();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), platform::ErrCanceled);
  EXPECT_EQ(r.dial.NumStarted(), 1u);
}

}  // namespace
}  // namespace vd::netx
