// The reactor's contract with its entries: an entry that a pass ends is
// destroyed (its socket closed) only after the pass's deferred work has run,
// what a destructor defers still runs, a context's end reaches its entries,
// an entry the system will not watch ends at once, and Close ends the rest.
#include "net/dns/resolver/udp_reactor.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/sync/mutex.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"

namespace vd::dns::resolver {
namespace {

// What the entries did, in order, from whichever thread.
class Log {
 public:
  void Add(std::string s) {
    platform::MutexLock lock(mu_);
    lines_.push_back(std::move(s));
  }
  std::vector<std::string> Lines() const {
    platform::MutexLock lock(mu_);
    return lines_;
  }
  bool Has(const std::string& s) const {
    for (const std::string& l : Lines()) {
      if (l == s) return true;
    }
    return false;
  }

 private:
  mutable platform::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// A non-blocking UDP socket on 127.0.0.1 with a datagram already waiting
// (or -1 when it could not be made).
int ReadySocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const char byte = 'x';
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != 1) {
    (void)::close(fd);
    return -1;
  }
  return fd;
}

// An entry that logs what the reactor asks of it. Readable takes the
// datagram, defers a line to the pass's end and ends; Posted ends once the
// context has. Its destructor logs and closes its socket (-1: none), and
// with defer_at_end defers one more line from there.
class probe final : public reactorEntry {
 public:
  probe(std::string name, int fd, platform::Context ctx, Log& log, bool defer_at_end = false)
      : name_(std::move(name)), fd_(fd), ctx_(std::move(ctx)), log_(log), defer_at_end_(defer_at_end) {}
  ~probe() override {
    log_.Add("destroyed " + name_);
    if (fd_ >= 0) (void)::close(fd_);
    if (!defer_at_end_) return;
    std::move_only_function<void()> f = [&log = log_, name = name_] { log.Add("deferred by the end of " + name); };
    if (!DeferToPassEnd(f)) log_.Add("not on the reactor: " + name_);
  }
  int fd() const override { return fd_; }
  const platform::Context& context() const override { return ctx_; }
  bool Readable() override {
    char buf[16];
    if (::recv(fd_, buf, sizeof buf, 0) < 0) return false;
    log_.Add("read " + name_);
    std::move_only_function<void()> f = [&log = log_, name = name_] { log.Add("deferred by " + name); };
    if (!DeferToPassEnd(f)) log_.Add("not on the reactor: " + name_);
    return true;
  }
  bool Wake(platform::Time) override { return false; }
  bool Posted() override {
    if (!ctx_.Err()) return false;
    log_.Add("ended " + name_);
    return true;
  }
  void Closing() override { log_.Add("closing " + name_); }
  std::optional<platform::Time> nextWake() const override { return std::nullopt; }

 private:
  const std::string name_;
  const int fd_;
  const platform::Context ctx_;
  Log& log_;
  const bool defer_at_end_;
};

class UDPReactorTest : public testing::Test {
 protected:
  void SetUp() override {
    auto r = udpReactor::Start(clock_);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    reactor_ = std::move(*r);
  }
  bool Add(std::unique_ptr<reactorEntry> e) { return reactor_->Add(reactor_->NextID(), e); }

  vdtest::FakeClock clock_;
  Log log_;  // before the reactor, whose end may still log
  std::unique_ptr<udpReactor> reactor_;
};

// The entry is destroyed, and so its socket closed, after what its pass
// deferred (the answers the pass sends), and the reactor no longer counts
// it; what a destructor defers runs too, although the pass has ended.
TEST_F(UDPReactorTest, AnEndedEntryGoesAfterThePassesDeferredWork) {
  for (bool defer_at_end : {false, true}) {
    SCOPED_TRACE(defer_at_end ? "its destructor defers" : "its destructor defers nothing");
    Log log;
    const int fd = ReadySocket();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Add(std::make_unique<probe>("a", fd, platform::Background(), log, defer_at_end)));
    const size_t want = defer_at_end ? 4 : 3;
    ASSERT_TRUE(vdtest::WaitUntil([&] { return log.Lines().size() >= want && reactor_->SizeForTest() == 0; }));
    std::vector<std::string> expect = {"read a", "deferred by a", "destroyed a"};
    if (defer_at_end) expect.push_back("deferred by the end of a");
    EXPECT_EQ(log.Lines(), expect);
  }
}

// Entries sharing one context all end when it does (it is watched once for
// them), while an entry of another context stays until Close, which tells
// it so and destroys it.
TEST_F(UDPReactorTest, AContextsEndReachesItsEntriesAndCloseTheRest) {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  int fds[3];
  for (int& fd : fds) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
  }
  ASSERT_TRUE(Add(std::make_unique<probe>("a", fds[0], ctx, log_)));
  ASSERT_TRUE(Add(std::make_unique<probe>("b", fds[1], ctx, log_)));
  ASSERT_TRUE(Add(std::make_unique<probe>("other", fds[2], platform::Background(), log_)));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return reactor_->SizeForTest() == 3; }));
  cancel();
  // Counted out once destroyed.
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    return log_.Has("destroyed a") && log_.Has("destroyed b") && reactor_->SizeForTest() == 1;
  }));
  EXPECT_TRUE(log_.Has("ended a"));
  EXPECT_TRUE(log_.Has("ended b"));
  EXPECT_FALSE(log_.Has("ended other"));

  reactor_->Close();
  EXPECT_TRUE(log_.Has("closing other"));
  EXPECT_TRUE(log_.Has("destroyed other"));
  EXPECT_EQ(reactor_->SizeForTest(), 0u);
  // After Close an entry is refused and stays with the caller.
  std::unique_ptr<reactorEntry> late = std::make_unique<probe>("late", -1, platform::Background(), log_);
  EXPECT_FALSE(reactor_->Add(reactor_->NextID(), late));
  EXPECT_NE(late, nullptr);
}

// A socket the system will not watch (here none at all): the entry is told
// Closing and destroyed at once, and the reactor goes on serving others.
TEST_F(UDPReactorTest, AnEntryThatCannotBeWatchedEndsAtOnce) {
  ASSERT_TRUE(Add(std::make_unique<probe>("bad", -1, platform::Background(), log_)));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return log_.Has("destroyed bad"); }));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"closing bad", "destroyed bad"}));
  const int fd = ReadySocket();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Add(std::make_unique<probe>("good", fd, platform::Background(), log_)));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return log_.Has("destroyed good"); }));
  EXPECT_TRUE(vdtest::WaitUntil([&] { return reactor_->SizeForTest() == 0; }));
}

}  // namespace
}  // namespace vd::dns::resolver
