// The disk buffer and the uploader across runs: what a killed process could
// not upload, and the last line of a clean stop, are uploaded by the next
// run.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logtail/filch/filch.h"
#include "logtail/logtail.h"
#include "logtail/testing_test.h"
#include "vdtest/logserver/logserver.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/wait/wait_until.h"

namespace vd::logtail {
namespace {

using platform::Second;

platform::Context Ended() {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  return ctx;
}

// One run: the disk buffer under prefix and an uploader aimed at logs that
// flushes at once.
struct NodeRun {
  std::shared_ptr<filch::Filch> buf;
  std::shared_ptr<Logger> lg;
  NodeRun(const std::string& prefix, const std::string& baseURL,
          std::shared_ptr<platform::io::Writer> echo = DiscardWriter()) {
    auto f = filch::Filch::New(prefix);
    EXPECT_TRUE(f.ok()) << f.error().Message();
    buf = std::move(*f);
    Config cfg;
    cfg.Collection = "node.log.test";
    std::array<uint8_t, 32> id{};
    id.fill(0x42);
    cfg.PrivateID = logid::PrivateID(id);
    cfg.BaseURL = baseURL;
    cfg.Buffer = buf;
    cfg.Stderr = echo;
    cfg.StderrLevel = -1;  // the uploader's own lines only
    cfg.SkipClientTime = true;
    cfg.CompressLogs = true;
    cfg.FlushDelayFn = [] { return platform::Duration(0); };
    lg = NewLogger(cfg);
  }
  static std::string Stream() {
    std::array<uint8_t, 32> id{};
    id.fill(0x42);
    return logid::PrivateID(id).String();
  }
};

// The child runs this test again from the start (the thread-safe style), so
// the parent hands it the buffer and the service through the environment.
TEST(RestartDeathTest, AKilledRunsBacklogIsUploadedNextTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vdtest::TempDir dir;
  vdtest::LogServer logs;
  logs.Start();
  logs.Script({{.status = 500, .retry_after = {}, .body = "down", .hang = false}});
  if (!std::getenv("VD_RESTART_TEST_PREFIX")) {
    setenv("VD_RESTART_TEST_PREFIX", dir.Path("node").c_str(), 1);
    setenv("VD_RESTART_TEST_URL", logs.BaseURL().c_str(), 1);
  }
  const std::string prefix = std::getenv("VD_RESTART_TEST_PREFIX");
  const std::string url = std::getenv("VD_RESTART_TEST_URL");
  EXPECT_EXIT(
      {
        auto echo = std::make_shared<CaptureWriter>();
        NodeRun r(prefix, url, echo);
        (void)r.lg->Write("before the crash 1");
        (void)r.lg->Write("before the crash 2");
        // The service answered 500; while the batch waits for its retry,
        // later lines are stored in the disk buffer, and then the process
        // is killed.
        if (!vdtest::WaitUntil([&] { return echo->Text().find("failed 500: down") != std::string::npos; })) {
          std::exit(3);
        }
        (void)r.lg->Write("backlog 1");
        (void)r.lg->Write("backlog 2");
        std::raise(SIGKILL);
      },
      testing::KilledBySignal(SIGKILL), "");
  unsetenv("VD_RESTART_TEST_PREFIX");
  unsetenv("VD_RESTART_TEST_URL");
  ASSERT_EQ(logs.Requests(), 1u);
  EXPECT_EQ(logs.Uploads()[0].answered, 500);
  // The first batch holds the first line and, if it was written before the
  // upload began, the second one too.
  const std::vector<std::string> lost = logs.Uploads()[0].entries;
  ASSERT_GE(lost.size(), 1u);
  ASSERT_LE(lost.size(), 2u);
  std::vector<std::string> want;
  for (const char* text : {"before the crash 1", "before the crash 2", "backlog 1", "backlog 2"}) {
    std::string entry = std::string("{\"text\":\"") + text + "\"}";
    if (std::find(lost.begin(), lost.end(), entry) == lost.end()) want.push_back(entry);
  }
  EXPECT_EQ(want.size(), 4 - lost.size());

  NodeRun next(prefix, url);
  std::vector<std::string> got;
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    got = logs.Entries(NodeRun::Stream());
    return got.size() >= want.size();
  }));
  // The batch in flight was read out of the buffer and went with the
  // process; everything stored after it is uploaded now.
  EXPECT_EQ(got, want);
  (void)next.lg->Shutdown(Ended());
  (void)next.buf->Close();
}

TEST(RestartTest, TheClosingLineArrivesWithTheNextRun) {
  vdtest::TempDir dir;
  vdtest::LogServer logs;
  logs.Start();
  const std::string prefix = dir.Path("node");
  {
    NodeRun first(prefix, logs.BaseURL());
    (void)first.lg->Write("first run");
    ASSERT_TRUE(vdtest::WaitUntil([&] { return logs.Entries(NodeRun::Stream()).size() == 1; }));
    ASSERT_FALSE(first.lg->Shutdown(platform::Background()));
    ASSERT_FALSE(first.buf->Close());
  }
  EXPECT_EQ(logs.Entries(NodeRun::Stream()), std::vector<std::string>{"{\"text\":\"first run\"}"});
  NodeRun second(prefix, logs.BaseURL());
  ASSERT_TRUE(vdtest::WaitUntil([&] { return logs.Entries(NodeRun::Stream()).size() == 2; }));
  EXPECT_EQ(logs.Entries(NodeRun::Stream())[1], "{\"text\":\"logger closing down\\n\"}");
  (void)second.lg->Shutdown(Ended());
  (void)second.buf->Close();
}

}  // namespace
}  // namespace vd::logtail
