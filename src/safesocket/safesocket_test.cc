/*
 * Tests the retry rules on a fake clock and the ownership checks on real sockets in temporary
 * directories. In the retry tests the attempt is replaced by one that fails every time, and the
 * two threads take turns: the connect arms a 250 ms timer, the test sees it and advances the
 * clock, and the connect tries again, so the attempt times come out exact. The current-user tests
 * put the start 10 s in the past, beyond the 5 s window, so that a failed connect is not repeated.
 */
#include "safesocket/safesocket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/chan/event.h"
#include "platform/net/errors.h"
#include "platform/sync/mutex.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/wait/wait_until.h"

namespace vd::safesocket {
namespace {

using platform::Millisecond;
using platform::Second;

// Attempts that always fail as a missing socket does, at the times the
// fake clock reads.
struct MissingSocket {
  std::shared_ptr<vdtest::FakeClock> clock{};
  platform::Mutex mu{};
  // Filled on the connect's thread and read on the test's, hence the lock.
  std::vector<platform::Duration> at GUARDED_BY(mu){};
  platform::Time start{};

  // The function returned keeps a pointer to this object, which must therefore outlive each
  // Connector that holds it.
  AttemptFunc Func() {
    return [this](const Context&, const std::string& path) -> Result<Attempt> {
      {
        platform::MutexLock lock(mu);
        at.push_back(clock->Now().Sub(start));
      }
      return platform::net::NewOpError("dial", "unix", {}, {"unix", path}, platform::net::NewSyscallError("connect", ENOENT));
    };
  }
  std::vector<platform::Duration> Attempts() {
    platform::MutexLock lock(mu);
    return at;
  }
};

// Runs a connect on its own thread and moves the fake clock 250 ms at a time
// whenever the connect waits, until it returns.
Error ConnectDrivingTheClock(const Connector& c, vdtest::FakeClock& clock, const Context& ctx) {
  Error result;
  platform::Event done;
  std::thread t([&] {
    auto conn = c.ConnectContext(ctx, "/nonexistent/veldrosind.sock");
    result = conn.ok() ? Error() : conn.error();
    done.Set();
  });
  for (;;) {
    // Either event ends the wait: the connect has returned, or it is parked on a new timer.
    // Advancing without having seen the timer could move the clock before the timer was armed, and
    // the attempt times would shift.
    EXPECT_TRUE(vdtest::WaitUntil([&] { return done.IsSet() || clock.HasTimerIn(250 * Millisecond); }));
    if (done.IsSet()) break;
    clock.Advance(250 * Millisecond);
  }
  t.join();
  return result;
}

TEST(ConnectTest, RetriesWhileTheDaemonIsStillStarting) {
  auto ms = [](int64_t n) { return n * Millisecond; };
  struct Case {
    const char* name;
    platform::Duration since_start;
    bool daemon_running;
    std::vector<platform::Duration> want_attempts;
  };
  // The window is tested after each failure. In the first case 1750 ms is still under 2 s, so one
  // more attempt follows at 2000 ms, where the hook says no. In the last case 5000 ms is not yet
  // over 5 s, so the hook is asked once more and the final attempt falls at 5250 ms.
  const Case cases[] = {
      {"1 s after start: every 250 ms until 2 s", Second, false, {ms(1000), ms(1250), ms(1500), ms(1750), ms(2000)}},
      {"6 s after start: one attempt", 6 * Second, true, {ms(6000)}},
      {"3 s after start without a daemon process: one attempt", 3 * Second, false, {ms(3000)}},
      {"3 s after start while a daemon process runs: until 5 s",
       3 * Second,
       true,
       {ms(3000), ms(3250), ms(3500), ms(3750), ms(4000), ms(4250), ms(4500), ms(4750), ms(5000), ms(5250)}},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<vdtest::FakeClock>();
    // Both starts are read before the clock moves, so the recorded times are offsets from the
    // program's start: the first attempt of the 3 s case is at 3000 ms.
    MissingSocket missing{.clock = clock, .start = clock->Now()};
    Connector conn(Connector::Options{.clock = clock,
                                      .start = clock->Now(),
                                      .daemonRunning = [&c] { return c.daemon_running; },
                                      .attempt = missing.Func(),
                                      .uid = ::getuid()});
    clock->Advance(c.since_start);
    Error err = ConnectDrivingTheClock(conn, *clock, platform::Background());
    // When the retries run out, the error of the last attempt reaches the caller unchanged in
    // kind.
    EXPECT_TRUE(platform::net::IsErrno(err, ENOENT)) << c.name << ": " << err.Message();
    EXPECT_EQ(missing.Attempts(), c.want_attempts) << c.name;
  }
}

TEST(ConnectTest, AnEndedContextEndsTheRetries) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  MissingSocket missing{.clock = clock, .start = clock->Now()};
  // The clock stands still here, so the connector counts as 0 s old and would go on retrying; only
  // the cancel can end the connect.
  Connector conn(Connector::Options{.clock = clock, .start = clock->Now(), .attempt = missing.Func()});
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  Error result;
  // ctx is a structured binding, which lambdas could not capture directly before C++20, so it is
  // copied under its own name.
  std::thread t([&, ctx = ctx] {
    auto c = conn.ConnectContext(ctx, "/nonexistent/veldrosind.sock");
    result = c.ok() ? Error() : c.error();
  });
  ASSERT_TRUE(vdtest::WaitUntil([&] { return clock->HasTimerIn(250 * Millisecond); }));
  cancel();
  t.join();
  EXPECT_TRUE(platform::Is(result, platform::ErrCanceled)) << result.Message();
  // The timer never fired, so there was no second attempt.
  EXPECT_EQ(missing.Attempts().size(), 1u);
}

TEST(ConnectTest, DaemonNames) {
  struct Case {
    std::vector<std::string> names;
    bool want;
  };
  // "veldrosin" is one character short of the 10 required, and "xveldrosind" holds the name but
  // not at its front. Letter case and whatever follows the prefix do not matter.
  const Case cases[] = {
      {{}, false},
      {{"bash", "veldrosind"}, true},
      {{"VeldRosinD-helper"}, true},
      {{"veldrosin"}, false},
      {{"xveldrosind"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(anyDaemonName(c.names), c.want) << (c.names.empty() ? "(none)" : c.names.back());
  }
}

TEST(ConnectTest, NoLocalTCPPortOnThisPlatform) {
  auto r = LocalTCPPortAndToken();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no token on windows");
}

// A socket of the test's own, served by a thread that accepts one connection
// and reads it to its end.
class ServedSocket {
 public:
  // The socket is already listening when the constructor returns, so a test may connect at once
  // without waiting for the thread. If the listen fails, no thread is started and the destructor
  // has nothing to join.
  ServedSocket(const std::string& path, uint32_t mode) : path_(path) {
    auto l = listenMode(path, mode);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    if (!l.ok()) return;
    listener_ = std::move(*l);
    serve_ = std::thread([this] {
      auto c = listener_->Accept();
      if (!c.ok()) return;
      uint8_t buf[64];
      for (;;) {
        auto r = (*c)->Read(buf);
        // The peer's close also shows up as an error from Read, and that is what sets the event.
        if (r.err) break;
      }
      peer_closed_.Set();
    });
  }
  ~ServedSocket() {
    // Closed before the join, so that a thread still waiting in Accept can return; in the reverse
    // order the join could wait forever.
    if (listener_) (void)listener_->Close();
    if (serve_.joinable()) serve_.join();
  }
  bool PeerClosed() { return peer_closed_.WaitFor(30 * Second); }

 private:
  std::string path_;
  std::unique_ptr<platform::net::Listener> listener_;
  std::thread serve_;
  platform::Event peer_closed_;
};

TEST(ConnectCurrentUserTest, RefusesWhatAnotherUserCouldServe) {
  struct Case {
    const char* name;
    uint32_t mode;
    uid_t file_owner;     // the socket file's owner
    uid_t current_user;   // whom the connector takes for the current user
    bool link;            // dial a symbolic link to the socket
    std::string want;     // "" for accepted; else the error after "<path>: "
  };
  const uid_t me = ::getuid();
  // No such account has to exist, because the checks compare only numbers.
  const uid_t other = me + 4242;
  // The second case changes whom the connector takes for the user, so the peer's credentials
  // already fail. The third keeps them right and changes only the file's owner, so the refusal
  // must come from the lstat. For the modes, 0660 has no bits for others and reaches the group
  // test, while 0606 stops at the test before it.
  const Case cases[] = {
      {"the current user's alone", 0600, me, me, false, ""},
      {"served by another user", 0600, me, other, false,
       "named pipe is owned by " + std::to_string(me) + ", not by the current user " + std::to_string(other) +
           "; refusing to talk to it"},
      {"a file of another owner", 0600, other, me, false,
       "named pipe is owned by " + std::to_string(other) + ", not by the current user " + std::to_string(me) +
           "; refusing to talk to it"},
      {"open to the group", 0660, me, me, false,
       "named pipe grants access to group " + std::to_string(::getgid()) + ", not only to the current user " +
           std::to_string(me) + ", so another user could serve it; refusing to talk to it"},
      {"open to everyone", 0606, me, me, false, "named pipe has no DACL, so any user may serve it; refusing to talk to it"},
      {"a link to the socket", 0600, me, me, true, "getting the pipe's security descriptor: "},
  };
  for (const Case& c : cases) {
    vdtest::TempDir dir("vd-sock");
    const std::string path = dir.Path("s.sock");
    ServedSocket served(path, c.mode);
    if (c.file_owner != me) {
      // A group of -1 leaves the group as it is. Giving a file to another user takes root's
      // privilege.
      ASSERT_EQ(::chown(path.c_str(), c.file_owner, static_cast<gid_t>(-1)), 0) << c.name;
    }
    std::string dial = path;
    if (c.link) {
      dial = dir.Path("link.sock");
      ASSERT_EQ(::symlink(path.c_str(), dial.c_str()), 0);
    }
    // No clock and no attempt are given, so this runs on real time with the real dialUnix.
    Connector conn(Connector::Options{.start = platform::Time::Now().Add(-10 * Second), .uid = c.current_user});
    auto got = conn.connectCurrentUser(platform::Background(), dial);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      (void)(*got)->Close();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // rfind with position 0 can match only at the front, which makes this a starts-with test.
      // The link case needs that, as its message goes on with the path.
      EXPECT_EQ(got.error().Message().rfind(dial + ": " + c.want, 0), 0u) << c.name << ": " << got.error().Message();
    }
    // Refused or not, the connection is closed by now.
    EXPECT_TRUE(served.PeerClosed()) << c.name;
  }
}

TEST(ConnectCurrentUserTest, AConnectionOfAnotherKindIsRefused) {
  Connector conn(Connector::Options{
      .start = platform::Time::Now().Add(-10 * Second),
      .attempt = [](const Context&, const std::string& path) -> Result<Attempt> {
        // A Unix socket pair stands in for a connection that is not one of ours.
        vdtest::TempDir dir("vd-sock");
        const std::string p = dir.Path("x.sock");
        auto l = listenCurrentUser(p);
        if (!l.ok()) return l.error();
        // The kernel completes a Unix connect into the listen queue, so this succeeds although
        // nobody calls Accept.
        auto a = dialUnix(platform::Background(), p);
        if (!a.ok()) return a.error();
        // Without credentials the check stops at its first test, before the lstat, so "/any.sock"
        // need not exist.
        a->peer.reset();
        (void)path;
        return a;
      },
      .uid = ::getuid()});
  auto got = conn.connectCurrentUser(platform::Background(), "/any.sock");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("/any.sock: unexpected pipe conn type ", 0), 0u) << got.error().Message();
}

TEST(ListenTest, TheCurrentUsersSocketIsItsAlone) {
  vdtest::TempDir dir("vd-sock");
  const std::string path = dir.Path("u.sock");
  // A wide umask must not widen the socket, nor a narrow one narrow it.
  const mode_t old = ::umask(0);
  // With the mask at 0 the bind strips nothing, so the 0600 found below must come from the listen
  // itself. The mask belongs to the whole process and is put back right after.
  auto l = listenCurrentUser(path);
  ::umask(old);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());

  // A socket that a dead daemon left behind is replaced; a live one is not.
  auto again = listenCurrentUser(path);
  // The listen's own probe still gets through to the open listener, whose queue takes the
  // connection without an Accept, so the file is kept and the bind's error is reported.
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(platform::net::IsErrno(again.error(), EADDRINUSE)) << again.error().Message();
  ASSERT_FALSE((*l)->Close());
  auto after = listenCurrentUser(path);
  EXPECT_TRUE(after.ok()) << after.error().Message();
  // And a file that is not a socket is never removed.
  const std::string plain = dir.WriteFile("plain", "keep");
  // bind reports EADDRINUSE for any existing file, and the S_ISSOCK test is what then keeps this
  // one from being unlinked.
  auto over_file = listenCurrentUser(plain);
  EXPECT_FALSE(over_file.ok());
  EXPECT_EQ(dir.ReadFile("plain"), "keep");
}

TEST(ListenTest, ErrorTexts) {
  struct Case {
    std::string path;
    int err;
    bool want_hint;
  };
  // The hint needs both the EACCES and a path under the protected directory, in any letter case.
  // The third case lacks the directory and the fourth has another error.
  const Case cases[] = {
      {"/run/veldrosin/veldrosind.sock", EACCES, true},
      {"/RUN/Veldrosin/x.sock", EACCES, true},
      {"/tmp/x.sock", EACCES, false},
      {"/run/veldrosin/veldrosind.sock", EADDRINUSE, false},
  };
  for (const Case& c : cases) {
    Error got = listenError(c.path, platform::net::NewSyscallError("bind", c.err));
    const std::string plain = "namedpipe.Listen: bind: " + platform::ErrnoText(c.err);
    EXPECT_EQ(got.Message(), c.want_hint ? plain +
                                               "; creating a pipe under /run/veldrosin requires running as an "
                                               "administrator; run elevated or pass --socket with another pipe name"
                                         : plain)
        << c.path;
  }
}

}  // namespace
}  // namespace vd::safesocket
