// The reactor's contract with its entries: an entry that a pass ends is
// destroyed (its socket closed) only after the pass's deferred work has run,
// what a destructor defers still runs, a context's end reaches its entries,
// an entry the system will not watch ends at once, and Close ends the rest;
// mail that comes during a pass is taken before the next wait;
// and the epoll and eventfd calls' failures, injected through the reactor's
// system-call table.
#include "net/dns/resolver/udp_reactor.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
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

// An entry in a recycled block, ended by its first Readable.
// An entry that owns its socket, under the background context, and asks for
// nothing but reads: what the entries below have in common.
class socketEntry : public reactorEntry {
 public:
  explicit socketEntry(int fd) : fd_(fd) {}
  ~socketEntry() override { (void)::close(fd_); }
  int fd() const override { return fd_; }
  const platform::Context& context() const override { return ctx_; }
  bool Wake(platform::Time) override { return false; }
  bool Posted() override { return false; }
  void Closing() override {}
  std::optional<platform::Time> nextWake() const override { return std::nullopt; }

 private:
  const int fd_;
  const platform::Context ctx_ = platform::Background();
};

class pooledEntry final : public socketEntry {
 public:
  static void* operator new(size_t n) { return AllocateEntryBlock(n); }
  static void operator delete(void* p, size_t n) { FreeEntryBlock(p, n); }
  explicit pooledEntry(int fd) : socketEntry(fd) {}
  bool Readable() override { return true; }
};

// The block of an entry destroyed on the reactor thread comes back to the
// thread that adds entries (two passes later: the reactor's next pass leaves
// it in the inbox, the thread's next Add takes it), and that thread's next
// entry is made in it instead of in new memory.
TEST_F(UDPReactorTest, AnEntrysBlockComesBackToTheThreadThatAdds) {
  // A thread of its own, whose spare blocks start empty.
  std::thread([this] {
    std::vector<void*> ended;
    for (int i = 0; i < 3; ++i) {
      const int fd = ReadySocket();
      ASSERT_GE(fd, 0);
      auto e = std::make_unique<pooledEntry>(fd);
      if (i < 2) ended.push_back(e.get());
      ASSERT_TRUE(Add(std::move(e)));
      ASSERT_TRUE(vdtest::WaitUntil([&] { return reactor_->SizeForTest() == 0; }));
    }
    auto next = std::make_unique<pooledEntry>(-1);
    EXPECT_TRUE(next.get() == ended[0] || next.get() == ended[1]);
  }).join();
}

// A system-call table whose epoll and eventfd calls fail as told, and that
// knows which of the descriptors it made are still open.
class faultySys final : public platform::net::SysCalls {
 public:
  std::atomic<int> fail_create{0}, fail_eventfd{0}, fail_ctl{0};  // the errno to fail with, 0: none
  std::atomic<int> eintr_waits{0};                                 // waits that fail with EINTR first
  std::atomic<Log*> waits{nullptr};  // where each wait is logged with its time-out, if set

  platform::net::SysResult EpollCreate(int flags) override {
    if (const int err = fail_create.load()) return {-1, err};
    return Opened(SysCalls::EpollCreate(flags));
  }
  platform::net::SysResult EventFd(unsigned int initval, int flags) override {
    if (const int err = fail_eventfd.load()) return {-1, err};
    return Opened(SysCalls::EventFd(initval, flags));
  }
  platform::net::SysResult EpollCtl(int epfd, int op, int fd, epoll_event* ev) override {
    if (const int err = fail_ctl.load()) return {-1, err};
    return SysCalls::EpollCtl(epfd, op, fd, ev);
  }
  platform::net::SysResult EpollWait(int epfd, epoll_event* evs, int max, int timeout_ms) override {
    if (eintr_waits.load() > 0) {
      eintr_waits.fetch_sub(1);
      return {-1, EINTR};
    }
    if (Log* l = waits.load()) l->Add("wait " + std::to_string(timeout_ms));
    return SysCalls::EpollWait(epfd, evs, max, timeout_ms);
  }
  platform::net::SysResult Close(int fd) override {
    {
      platform::MutexLock lock(mu_);
      open_.erase(fd);
    }
    return SysCalls::Close(fd);
  }
  size_t OpenFDs() const {
    platform::MutexLock lock(mu_);
    return open_.size();
  }

 private:
  platform::net::SysResult Opened(platform::net::SysResult r) {
    platform::MutexLock lock(mu_);
    if (r.ok()) open_.insert(static_cast<int>(r.rc));
    return r;
  }
  mutable platform::Mutex mu_;
  std::set<int> open_ GUARDED_BY(mu_);
};

// A reactor that cannot get its epoll descriptor, its eventfd or the
// eventfd's watch does not start, says which call failed and leaves no
// descriptor open.
TEST(UDPReactorFaultsTest, AStartThatFailsSaysWhyAndClosesWhatItOpened) {
  vdtest::FakeClock clock;
  const struct {
    std::atomic<int> faultySys::*fault;
    const char* call;
  } cases[] = {
      {&faultySys::fail_create, "epoll_create1"},
      {&faultySys::fail_eventfd, "eventfd"},
      {&faultySys::fail_ctl, "epoll_ctl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    faultySys sys;
    (sys.*c.fault).store(EMFILE);
    auto r = udpReactor::Start(clock, sys);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.call), std::string::npos) << r.error().Message();
    EXPECT_EQ(sys.OpenFDs(), 0u);
  }
}

// An interrupted wait is waited again, and an entry whose socket the system
// refuses to watch ends at once while the reactor serves the next; Close
// leaves no descriptor of the reactor open.
TEST(UDPReactorFaultsTest, AnInterruptedWaitGoesOnAndARefusedWatchEndsTheEntry) {
  vdtest::FakeClock clock;
  faultySys sys;
  sys.eintr_waits.store(3);
  auto r = udpReactor::Start(clock, sys);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::unique_ptr<udpReactor> reactor = std::move(*r);
  Log log;
  auto add = [&](std::unique_ptr<reactorEntry> e) { return reactor->Add(reactor->NextID(), e); };

  const int refused = ReadySocket();
  ASSERT_GE(refused, 0);
  sys.fail_ctl.store(ENOMEM);
  ASSERT_TRUE(add(std::make_unique<probe>("refused", refused, platform::Background(), log)));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return log.Has("destroyed refused"); }));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"closing refused", "destroyed refused"}));

  sys.fail_ctl.store(0);
  const int fd = ReadySocket();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(add(std::make_unique<probe>("served", fd, platform::Background(), log)));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return log.Has("destroyed served"); }));
  EXPECT_TRUE(log.Has("read served"));
  EXPECT_EQ(sys.eintr_waits.load(), 0);
  reactor.reset();
  EXPECT_EQ(sys.OpenFDs(), 0u);
}

// An entry that, once read, adds another entry (on the reactor's thread, in
// the pass).
class adder final : public socketEntry {
 public:
  adder(int fd, Log& log, udpReactor& r, std::unique_ptr<reactorEntry> next)
      : socketEntry(fd), log_(log), r_(r), next_(std::move(next)) {}
  bool Readable() override {
    char buf[16];
    if (::recv(fd(), buf, sizeof buf, 0) < 0) return false;
    log_.Add("read first");
    if (!r_.Add(r_.NextID(), next_)) log_.Add("refused");
    return true;
  }

 private:
  Log& log_;
  udpReactor& r_;
  std::unique_ptr<reactorEntry> next_;
};

// An entry added during a pass is watched before the next wait, which does
// not block and finds its answer already in; once nothing is left to take,
// the reactor blocks again rather than polling.
TEST(UDPReactorFaultsTest, AnEntryAddedDuringAPassIsReadByTheNextWaitWithoutBlocking) {
  vdtest::FakeClock clock;
  faultySys sys;
  auto r = udpReactor::Start(clock, sys);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::unique_ptr<udpReactor> reactor = std::move(*r);
  Log log;
  const int first = ReadySocket(), second = ReadySocket();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  auto next = std::make_unique<probe>("second", second, platform::Background(), log);
  std::unique_ptr<reactorEntry> e = std::make_unique<adder>(first, log, *reactor, std::move(next));
  sys.waits.store(&log);
  ASSERT_TRUE(reactor->Add(reactor->NextID(), e));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return log.Has("destroyed second"); }));
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    const std::vector<std::string> l = log.Lines();
    return !l.empty() && l.back() == "wait -1";
  }));
  std::vector<std::string> lines = log.Lines();
  sys.waits.store(nullptr);
  reactor.reset();
  // From the first read on: the non-blocking wait that gives the second
  // entry's datagram, then the blocking one with nothing left.
  auto from = std::find(lines.begin(), lines.end(), "read first");
  ASSERT_NE(from, lines.end());
  EXPECT_EQ(std::vector<std::string>(from, lines.end()),
            (std::vector<std::string>{"read first", "wait 0", "read second", "deferred by second", "destroyed second", "wait -1"}));
}

}  // namespace
}  // namespace vd::dns::resolver
