/*
 * Pins down the error values' contract: empty means success, identity rather than text decides Is,
 * and typed nodes and time-outs are found through wraps. It also covers Result, the errno texts,
 * and the two ways to report a bug, one of which ends the process.
 */
#include "platform/error/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vd::platform {
namespace {

const Error ErrNamed = NewError("named failure");

class TimeoutNode final : public ErrorNode {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool Timeout() const override { return true; }
};

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Message(), "<nil>");
  EXPECT_TRUE(Is(ok, Error()));
  EXPECT_FALSE(Is(ok, ErrNamed));
}

TEST(Error, IsFollowsWrapsAndJoins) {
  // The outer text is used as given, so "mid" never shows in Message, yet Is still reaches
  // ErrNamed two levels down.
  Error wrapped = WrapError("outer: named failure", {WrapError("mid", {ErrNamed})});
  EXPECT_TRUE(Is(wrapped, ErrNamed));
  EXPECT_EQ(wrapped.Message(), "outer: named failure");
  // Same text, different identity.
  EXPECT_FALSE(Is(NewError("named failure"), ErrNamed));

  Error joined = Join({NewError("a"), Error(), wrapped});
  EXPECT_EQ(joined.Message(), "a\nouter: named failure");
  EXPECT_TRUE(Is(joined, ErrNamed));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(Error, AsFindsTypedNodeAndTimeoutPropagates) {
  Error t(std::make_shared<TimeoutNode>());
  Error wrapped = WrapError("read udp: i/o timeout", {t});
  EXPECT_NE(As<TimeoutNode>(wrapped), nullptr);
  EXPECT_EQ(As<TimeoutNode>(ErrNamed), nullptr);
  EXPECT_TRUE(wrapped.Timeout());
  EXPECT_FALSE(ErrNamed.Timeout());
}

TEST(Result, ValueAndError) {
  Result<std::string> good = std::string("x");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "x");
  Result<std::string> bad = ErrNamed;
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrNamed));
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
  Result<std::string> copy = bad;
  // Assigning over a failed Result must end the old state and build the string afresh.
  copy = good;
  EXPECT_EQ(*copy, "x");
  // A Result made from an empty error is still a failure.
  Result<int> empty = Error();
  EXPECT_FALSE(empty.ok());
}

TEST(ResultDeathTest, ValueOfErrorStops) {
  Result<int> bad = ErrNamed;
  EXPECT_DEATH((void)bad.value(), "value of a failed Result: named failure");
}

TEST(ErrnoText, LowerCaseSystemText) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  // The system itself words unknown numbers, so the "unknown error" fallback in ErrnoText is not
  // what answers here.
  EXPECT_EQ(ErrnoText(99999), "unknown error 99999");
}

TEST(Bug, CountsAndContinues) {
  // The count belongs to the whole process, so only the difference is checked.
  long before = BugCount();
  ReportBug("test", "peer sent nonsense");
  EXPECT_EQ(BugCount(), before + 1);
}

}  // namespace
}  // namespace vd::platform
