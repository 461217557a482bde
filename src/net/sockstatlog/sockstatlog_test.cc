/*
 * Checks the JSON form of an event and drives a Logger over a real uploader and disk buffer with a
 * fake clock, so that the ten-second period passes at once. The tasks run on real threads, so the
 * tests wait for their effects instead of expecting them right after a call.
 */
#include "net/sockstatlog/sockstatlog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vdtest/clock/fake_clock.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/wait/wait_until.h"

namespace vd::sockstatlog {
namespace {

using platform::Second;

event Ev(int64_t t, int64_t d, int c, std::optional<std::map<uint8_t, deltaStat>> stats) {
  event e;
  e.Time = t;
  e.Duration = d;
  e.IsCellularInterface = c;
  e.Stats = std::move(stats);
  return e;
}

TEST(SockstatEventTest, Encoding) {
  std::vector<std::pair<event, std::string>> cases;
  cases.emplace_back(Ev(5, 100, 0, std::nullopt), R"({"t":5,"d":100,"s":null})");
  cases.emplace_back(Ev(-1, 0, 1, std::map<uint8_t, deltaStat>{}), R"({"t":-1,"d":0,"c":1,"s":{}})");
  // A label is printed as a number although its type is uint8_t, and the largest 64-bit count must
  // come out unsigned and in full.
  cases.emplace_back(Ev(7, 8, 0, std::map<uint8_t, deltaStat>{{3, {10, 20}}, {255, {0, 18446744073709551615u}}}),
                     R"({"t":7,"d":8,"s":{"3":[10,20],"255":[0,18446744073709551615]}})");
  for (const auto& [e, json] : cases) EXPECT_EQ(encodeEvent(e), json);
}

// Returns a context that is cancelled before use, so a shutdown given it has no time left to spend
// on uploading.
platform::Context Ended() {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  return ctx;
}

struct Fixture {
  vdtest::TempDir dir;
  std::shared_ptr<filch::Filch> buf;
  std::shared_ptr<logtail::Logger> up;
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  // Declared last and so destroyed first, while the buffer, uploader and directory still exist;
  // its destructor joins the tasks.
  std::unique_ptr<Logger> lg;
  Fixture() {
    auto f = filch::Filch::New(dir.Path("sockstats"));
    EXPECT_TRUE(f.ok());
    buf = std::move(*f);
    logtail::Config cfg;
    cfg.Collection = "sockstats.test";
    std::array<uint8_t, 32> id{};
    id.fill(9);
    cfg.PrivateID = logid::PrivateID(id);
    cfg.Buffer = buf;
    cfg.Stderr = logtail::DiscardWriter();
    cfg.SkipClientTime = true;
    cfg.BaseURL = "http://127.0.0.1:9";
    cfg.FlushDelayFn = [] { return 3600 * Second; };
    up = logtail::NewLogger(cfg);
    lg = std::make_unique<Logger>(logger::DiscardLogf(), up, buf, nullptr);
    // The tasks build their tickers from this clock, so it has to be in place before logging is
    // enabled.
    lg->clock.clock = clock;
  }
};

TEST(SockstatLoggerTest, LogIDIsThePublicIDOfTheUploader) {
  Logger none(logger::DiscardLogf(), nullptr, nullptr, nullptr);
  EXPECT_EQ(none.LogID(), "");
  none.Flush();  // nothing to flush
  Fixture f;
  EXPECT_EQ(f.lg->LogID(), f.up->PrivateID().Public().String());
  EXPECT_EQ(f.lg->LogID().size(), 64u);
  f.lg->Shutdown(Ended());
}

TEST(SockstatLoggerTest, OnePairOfTasksWritesQueuedSamplesEveryTenSeconds) {
  platform::Chan<std::string> tap(64);
  auto untap = logtail::RegisterLogTap(tap);
  Fixture f;
  // Queued before the first enable: queueForTest creates the queue, and the enable then reuses it.
  ASSERT_TRUE(f.lg->queueForTest(Ev(1, 2, 0, std::nullopt)));
  f.lg->SetLoggingEnabled(false);  // off while off: nothing
  EXPECT_EQ(f.clock->PendingTimers(), 0u);
  f.lg->SetLoggingEnabled(true);
  f.lg->SetLoggingEnabled(true);  // on while on: nothing more
  // The poll ticker and the write ticker, once each.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.clock->PendingTimers() == 2; }));
  EXPECT_TRUE(f.clock->HasTimerIn(kWritePeriod));
  // Both tickers must be registered by now, since an advance made earlier would pass before the
  // write ticker existed.
  f.clock->Advance(kWritePeriod);
  std::vector<std::string> got;
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    while (auto e = tap.TryRecv()) got.push_back(*e);
    return !got.empty();
  }));
  EXPECT_EQ(got, std::vector<std::string>{"{\"t\":1,\"d\":2,\"s\":null}\n"});
  // Disabling cancels without joining, so the end of the tasks is seen by their tickers being
  // stopped.
  f.lg->SetLoggingEnabled(false);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.clock->PendingTimers() == 0; })) << "both tasks ended";
  untap();
  f.lg->Shutdown(Ended());
}

TEST(SockstatLoggerTest, ShutdownWithoutEnableClosesBufferAndUploader) {
  Fixture f;
  // Without an enable there is no cancel function and no thread to join, so Shutdown goes straight
  // on to closing.
  f.lg->Shutdown(Ended());
  EXPECT_EQ(f.buf->Write(std::string_view("x")).err.Message(), "filch: buffer is closed");
  // The uploader is shut down: a second shut-down returns at once.
  EXPECT_FALSE(f.up->Shutdown(platform::Background()));
}

}  // namespace
}  // namespace vd::sockstatlog
