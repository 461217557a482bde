// Which failures are retried, how often, with which lines, and a wait
// that the end of the context cuts short (on a fake clock).
#include "util/authretry/authretry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "client/veldrosin/client.h"
#include "platform/oauth2/oauth2.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/wait/wait_until.h"

namespace vd::authretry {
namespace {

using platform::Error;

// An error as the administration API reports it. Its text holds the status, so the outcome table
// can tell which attempt's failure was returned.
Error APIError(int status) {
  veldrosin::ErrResponse r;
  r.Status = status;
  r.Message = "api says no";
  return Error(std::make_shared<const veldrosin::ErrResponseError>(r));
}
// An error as the token endpoint reports it. In the cases below its text is the same for 401 and
// 503, so the call counts show how the two are treated.
Error TokenError(int status) {
  return Error(std::make_shared<const platform::oauth2::RetrieveError>(status, std::to_string(status), "", "nope", ""));
}

TEST(IsRetriable, Table) {
  struct Case {
    std::string name;
    Error err;
    bool retriable;
  };
  // The statuses 499 and 500 sit on either side of the limit, and the wrapped cases need the
  // search to follow %w. A cancellation is final although a passed deadline is not.
  const std::vector<Case> cases = {
      {"a passed deadline", platform::ErrDeadlineExceeded, true},
      {"a passed deadline, wrapped", platform::Errorf("fetching: %w", platform::ErrDeadlineExceeded), true},
      {"a cancellation", platform::ErrCanceled, false},
      {"the API's 500", APIError(500), true},
      {"the API's 503, wrapped", platform::Errorf("create key: %w", APIError(503)), true},
      {"the API's 499", APIError(499), false},
      {"the token endpoint's 502", TokenError(502), true},
      {"the token endpoint's 401", TokenError(401), false},
      {"anything else", platform::NewError("connection refused"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRetriable(c.err), c.retriable) << c.name;
}

// Fails with the scripted errors in turn, then succeeds.
struct Script {
  // Filled before the run starts and then used only by the thread that runs the operation, so it
  // needs no lock.
  std::deque<Error> errors;
  // Atomic because a test reads it while the retry thread is still running.
  std::atomic<int> calls{0};
  std::function<platform::Result<int>()> Op() {
    // Captures this, so the Script must outlive the returned function.
    return [this]() -> platform::Result<int> {
      ++calls;
      if (errors.empty()) return 42;
      Error e = errors.front();
      errors.pop_front();
      return e;
    };
  }
};

// Runs a retry on a thread of its own, advancing the fake clock through
// each wait.
platform::Result<int> RunAdvancing(const platform::Context& ctx, int attempts, Script& s, vdtest::LogLines& log,
                                   const std::shared_ptr<vdtest::FakeClock>& clock) {
  Options o;
  o.clock = vdtime::DefaultClock(clock);
  o.logf = log.Logf();
  // The flag is polled from the other thread and so is atomic; out is not, and is read only after
  // join.
  std::atomic<bool> done{false};
  platform::Result<int> out = platform::NewError("not run");
  std::thread t([&] {
    out = RetryOnTransientFailure<int>(ctx, "oauth-token", attempts, s.Op(), o);
    done = true;
  });
  // Each pass fires a pending wait, if there is one, then sleeps until the next wait begins or the
  // run ends.
  while (!done) {
    // The longest base is 30 s and the spread stays below 1.5 times that, so 45 s is enough for
    // any wait.
    if (clock->PendingTimers() > 0) clock->Advance(45 * platform::Second);  // beyond any one wait
    // Checking done as well matters for runs that end without another timer, which would otherwise
    // leave this condition unmet.
    vdtest::WaitUntil([&] { return done || clock->PendingTimers() > 0; });
  }
  t.join();
  return out;
}

TEST(RetryOnTransientFailure, AttemptsAndOutcomes) {
  struct Case {
    std::string name;
    int attempts;
    std::vector<Error> errors;
    std::string want;  // "42", or the error's text
    int calls;
    std::vector<std::string> lines;
  };
  // The expected lines are only beginnings, since a back-off line ends in a random number of
  // milliseconds. A retried failure gives two lines, one from the retry and one from the back-off.
  // With two attempts and two failures there is a single pair, because the last failure is
  // returned without logging or waiting.
  const std::vector<Case> cases = {
      {"two transient failures, then success", 3, {TokenError(503), TokenError(503)}, "42", 3,
       {"oauth-token: transient error (attempt 1/3), retrying: oauth2: \"nope\"",
        "oauth-token: [v1] backoff: ", "oauth-token: transient error (attempt 2/3), retrying: oauth2: \"nope\"",
        "oauth-token: [v1] backoff: "}},
      {"a final failure ends it at once", 3, {TokenError(401)}, "oauth2: \"nope\"", 1, {}},
      {"the last attempt's failure is the result", 2, {APIError(500), APIError(502)}, "Status: 502, Message: \"api says no\"",
       2, {"oauth-token: transient error (attempt 1/2), retrying: Status: 500, Message: \"api says no\"",
           "oauth-token: [v1] backoff: "}},
      {"one attempt: no retry", 1, {TokenError(503)}, "oauth2: \"nope\"", 1, {}},
      {"no attempts: one try", 0, {TokenError(503)}, "oauth2: \"nope\"", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.errors.assign(c.errors.begin(), c.errors.end());
    vdtest::LogLines log;
    auto clock = std::make_shared<vdtest::FakeClock>();
    auto r = RunAdvancing(platform::Background(), c.attempts, s, log, clock);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().Message(), c.want);
    EXPECT_EQ(s.calls, c.calls);
    // Holds the back-off lines too, because the retry passes its own log function on to the
    // Backoff.
    const auto lines = log.Lines();
    // Must stop the test on a mismatch, as the loop below indexes both lists with the same i.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
  }
}

TEST(RetryOnTransientFailure, TheWaitsGrowAndTheContextEndsThem) {
  Script s;
  // One failure for each of the ten attempts, so the script cannot run out and succeed before the
  // cancellation.
  for (int i = 0; i < 10; ++i) s.errors.push_back(platform::ErrDeadlineExceeded);
  vdtest::LogLines log;
  auto clock = std::make_shared<vdtest::FakeClock>();
  auto [cctx, cancel] = platform::WithCancel(platform::Background());
  const platform::Context ctx = cctx;
  Options o;
  o.clock = vdtime::DefaultClock(clock);
  o.logf = log.Logf();
  std::atomic<bool> done{false};
  platform::Result<int> out = platform::NewError("not run");
  std::thread t([&] {
    out = RetryOnTransientFailure<int>(ctx, "create-key", 10, s.Op(), o);
    done = true;
  });
  // The first wait is 0.5 to 1.5 s, the second 2 to 6 s.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return clock->PendingTimers() == 1; }));
  // The upper end of the first wait, so it fires whatever the random factor was.
  clock->Advance(1500 * platform::Millisecond);
  // Waits for the second call and also for its timer: time advanced before the timer exists would
  // not count towards the second wait.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return s.calls == 2 && clock->PendingTimers() == 1; }));
  // The second base is 2² × 1 s = 4 s and its shortest spread is 2 s, so one millisecond less must
  // not fire it.
  clock->Advance(1999 * platform::Millisecond);
  EXPECT_EQ(s.calls, 2) << "the second wait is at least 2 s";
  // Ends the context in the middle of the second wait. The result is then the context's error, not
  // the deadline error of the last attempt, and no third call is made.
  cancel();
  t.join();
  EXPECT_EQ(out.error(), platform::ErrCanceled);
  EXPECT_EQ(s.calls, 2);
}

}  // namespace
}  // namespace vd::authretry
