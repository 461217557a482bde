#include "platform/signal/signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "vdtest/wait/wait_until.h"

namespace vd::platform {
namespace {

// Signals are sent to the whole process with kill; the waiter's thread is the
// only one that takes them, so the test process survives SIGTERM.
TEST(SignalWaiterTest, DeliversFirstSignalToWaitersAndCallback) {
  std::atomic<int> calls{0};
  std::atomic<int> last{0};
  auto w = SignalWaiter::Start({SIGINT, SIGTERM}, [&](int s) {
    last = s;
    ++calls;
  });
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ((*w)->WaitFor(Millisecond * 20), std::nullopt);
  EXPECT_EQ((*w)->Received(), std::nullopt);

  EXPECT_FALSE((*w)->Done().IsSet());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ((*w)->Wait(), SIGTERM);
  EXPECT_TRUE((*w)->Done().WaitFor(10 * Second));
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  // The first signal stays the answer; the callback sees both.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return calls.load() >= 2; }));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(last.load(), SIGINT);
  EXPECT_EQ((*w)->Wait(), SIGTERM);
  EXPECT_EQ((*w)->WaitFor(Second), SIGTERM);
}

TEST(SignalWaiterTest, StopWakesWaiter) {
  auto w = SignalWaiter::Start({SIGUSR1});
  ASSERT_TRUE(w.ok());
  std::thread t([&] { EXPECT_EQ((*w)->Wait(), 0); });
  (*w)->Stop();
  t.join();
  (*w)->Stop();  // idempotent
}

TEST(SignalWaiterTest, RejectsInvalidSignal) { EXPECT_FALSE(SignalWaiter::Start({9999}).ok()); }

}  // namespace
}  // namespace vd::platform
