/*
 * Checks both halves of the bug tier: a peer's bug logs, counts and returns, while a bug of ours
 * also ends the test binary unless an ExpectBugs is alive. Lines takes the place of a caller's log
 * function and records what the templates pass to it. Counts live in one map for the whole
 * process, so the tests compare against a value read beforehand. The fatal cases run in child
 * processes.
 */
#include "platform/log/bug.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/expvar/expvar.h"

namespace vd::platform::log {
namespace {

// A printf-style log function that keeps each line and the format it was
// given (a rate limiter tells lines apart by their format).
struct Lines {
  std::vector<std::string> formats;
  std::vector<std::string> lines;
  // The returned function holds this object's address, so the Lines must outlive it.
  auto logf() {
    return [this](std::string_view format, const auto&... args) {
      // Copied, not viewed: PeerBugLead passes a temporary string as the format, gone once its
      // statement ends.
      formats.emplace_back(format);
      lines.push_back(Sprintf(format, args...));
    };
  }
};

TEST(BugTest, APeersBugLogsTheMarkedLineCountsItsPlaceAndGoesOn) {
  Lines l;
  const int64_t before = BugCount("test.peer");
  PeerBug(l.logf(), "test.peer", "%s packets should only come via DERP", "CallMeMaybe");
  PeerBugLead(l.logf(), "test.peer", "netmap: ", "unknown %s in CapMap", "x");
  EXPECT_EQ(l.lines, (std::vector<std::string>{"[unexpected] CallMeMaybe packets should only come via DERP",
                                               "netmap: [unexpected] unknown x in CapMap"}));
  EXPECT_EQ(l.formats[0], "[unexpected] %s packets should only come via DERP");
  EXPECT_EQ(BugCount("test.peer"), before + 2);
  // The place is in the process's metric, not in the line.
  const auto metric = std::dynamic_pointer_cast<expvar::Map>(expvar::Get("unexpected"));
  ASSERT_TRUE(metric);
  EXPECT_NE(metric->String().find("\"test.peer\": " + std::to_string(before + 2)), std::string::npos)
      << metric->String();
}

TEST(BugTest, TheMarkerGoesAfterTheLead) {
  EXPECT_EQ(Unexpected("no self node"), "[unexpected] no self node");
  EXPECT_EQ(Unexpected("offset (16)", "WriteWireGuardBatchTo: "), "WriteWireGuardBatchTo: [unexpected] offset (16)");
  EXPECT_EQ(Unexpected(": received a callback"), "[unexpected]: received a callback");
  // A marker that ends the line leaves no space after it.
  EXPECT_EQ(Unexpected("", "GetProxyForURL(%q): ERROR_INVALID_PARAMETER "),
            "GetProxyForURL(%q): ERROR_INVALID_PARAMETER [unexpected]");
}

TEST(BugTest, APeersBugAsAnErrorLogsCountsAndKeepsWhatItWraps) {
  Lines l;
  const Error cause = NewError("profile not found");
  const int64_t before = BugCount("test.peerError");
  const Error err = PeerBugError(l.logf(), "test.peerError", "%w: %s (%s)", cause, "home", "p1");
  EXPECT_EQ(err.Message(), "[unexpected] profile not found: home (p1)");
  EXPECT_TRUE(Is(err, cause));
  EXPECT_EQ(l.lines, std::vector<std::string>{"[unexpected] profile not found: home (p1)"});
  EXPECT_EQ(BugCount("test.peerError"), before + 1);
}

TEST(BugTest, ABugOfOursThatATestExpectsIsLoggedCountedAndGoesOn) {
  Lines l;
  const Error cause = NewError("profile not found");
  const int64_t before = BugCount("test.expected");
  Error err;
  {
    // Must stay alive through both calls below: CountBug asks BugsFatal inside each, and with no
    // ExpectBugs alive it would end the test binary.
    ExpectBugs expect;
    EXPECT_FALSE(BugsFatal());
    Bug(l.logf(), "test.expected", "table out of step: %d", 7);
    err = BugError(l.logf(), "test.expected", "%w: %s", cause, "p1");
  }
  EXPECT_TRUE(BugsFatal()) << "fatal again once the test's expectation ends";
  EXPECT_EQ(l.lines, (std::vector<std::string>{"[unexpected] table out of step: 7",
                                               "[unexpected] profile not found: p1"}));
  EXPECT_EQ(err.Message(), "[unexpected] profile not found: p1");
  EXPECT_TRUE(Is(err, cause));
  EXPECT_EQ(BugCount("test.expected"), before + 2);
}

TEST(BugTest, BugsOfOursAreFatalInTestBinaries) {
  EXPECT_TRUE(InTestBinary());
  EXPECT_TRUE(BugsFatal());
}

TEST(BugDeathTest, ABugOfOursEndsATestAfterLoggingAndCounting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Lines keeps its text in the child's memory, so the pattern matches what FatalLine writes to
  // standard error.
  EXPECT_EXIT(
      {
        Lines l;
        Bug(l.logf(), "test.ours", "table out of step: %d", 7);
      },
      ::testing::ExitedWithCode(1), "\\[unexpected\\] table out of step: 7");
  // The temporary Lines lives until the full expression ends, so the address its logf holds stays
  // valid during the call.
  EXPECT_EXIT((void)BugError(Lines().logf(), "test.ours", "no self node"), ::testing::ExitedWithCode(1),
              "\\[unexpected\\] no self node");
}

TEST(BugDeathTest, TheCrashRuleIsInstalledOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetCrashOnBug([] { return false; });
        SetCrashOnBug([] { return true; });
      },
      ::testing::ExitedWithCode(1), "\\[unexpected\\] crash rule installed twice");
}

}  // namespace
}  // namespace vd::platform::log
