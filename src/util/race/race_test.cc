/*
 * Drives Start with pairs of functions whose order is forced by an hour's delay, an event or an
 * already cancelled context, so no test sleeps. The returned text or error tells whose outcome
 * Start delivered. The hour also acts as a check, since a race that wrongly sat it out would hang.
 */
#include "util/race/race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace vd::race {
namespace {

using platform::Background;
using platform::Error;
using platform::Hour;
using platform::NewError;
using Result = std::pair<std::string, Error>;

TEST(RaceTest, PrimaryWins) {
  Race<std::string> r(
      Hour, [](const platform::Context&) { return Result("primary", Error()); },
      [](const platform::Context& ctx) {
        ctx.Done().Wait();  // never started within the hour
        return Result("fallback", Error());
      });
  auto [v, err] = r.Start(Background());
  EXPECT_FALSE(err);
  EXPECT_EQ(v, "primary");
}

TEST(RaceTest, PrimaryFailingStartsFallbackAtOnce) {
  // An hour's delay: the fallback can only run this soon if the primary's
  // failure started it.
  Race<std::string> r(
      Hour, [](const platform::Context&) { return Result("", NewError("primary down")); },
      [](const platform::Context&) { return Result("fallback", Error()); });
  auto [v, err] = r.Start(Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(v, "fallback");
}

TEST(RaceTest, FallbackFailingFirstKeepsWaitingForPrimary) {
  platform::Event fallback_failed;
  Race<std::string> r(
      platform::Duration(),
      [&](const platform::Context&) {
        // The zero delay lets the fallback run while the primary is blocked here; with a long one
        // the primary would wait just as long for the event.
        fallback_failed.Wait();
        return Result("late primary", Error());
      },
      [&](const platform::Context&) {
        fallback_failed.Set();
        return Result("", NewError("fallback down"));
      });
  auto [v, err] = r.Start(Background());
  EXPECT_FALSE(err);
  EXPECT_EQ(v, "late primary");
}

TEST(RaceTest, BothFailJoinsInArrivalOrder) {
  Race<std::string> r(
      Hour, [](const platform::Context&) { return Result("", NewError("primary down")); },
      [](const platform::Context&) { return Result("", NewError("fallback down")); });
  auto [v, err] = r.Start(Background());
  EXPECT_EQ(v, "");
  // The order is fixed: the fallback is released only after Start has received the primary's
  // error.
  EXPECT_EQ(err.Message(), "primary down\nfallback down");
}

TEST(RaceTest, EndedCallerContext) {
  auto [ctx, cancel] = platform::WithCancel(Background());
  cancel();
  Race<std::string> r(
      Hour, [](const platform::Context& c) { return Result("", c.Err()); },
      [](const platform::Context&) { return Result("must not run", Error()); });
  // The fallback finds the context ended and reports that error without calling its function,
  // whose success would otherwise win.
  auto [v, err] = r.Start(ctx);
  EXPECT_EQ(v, "");
  EXPECT_TRUE(platform::Is(err, platform::ErrCanceled));
}

}  // namespace
}  // namespace vd::race
