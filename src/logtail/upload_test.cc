#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logtail/logtail.h"
#include "logtail/testing_test.h"
#include "platform/context/context.h"
#include "util/rands/rands.h"
#include "util/zstdframe/zstdframe.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/logserver/logserver.h"
#include "vdtest/wait/wait_until.h"

namespace vd::logtail {
namespace {

platform::Context Ended() {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  return ctx;
}

using platform::Duration;
using platform::Second;
using vdtest::LogServer;
using vdtest::WaitUntil;

logid::PrivateID TestID(uint8_t fill) {
  std::array<uint8_t, 32> b{};
  b.fill(fill);
  return logid::PrivateID(b);
}

// An uploader aimed at a test log server, with a fake clock and entries
// that wait for an explicit flush unless the test says otherwise.
struct Upl {
  LogServer logs;
  std::shared_ptr<CountingBuffer> buf = std::make_shared<CountingBuffer>();
  std::shared_ptr<CaptureWriter> echo = std::make_shared<CaptureWriter>();
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  std::shared_ptr<Logger> lg;

  void Start(Config cfg = {}) {
    cfg.Collection = "test.log.example";
    cfg.PrivateID = TestID(0xab);
    cfg.BaseURL = logs.BaseURL();
    const bool counted = !cfg.Buffer;
    if (counted) cfg.Buffer = buf;
    cfg.Stderr = echo;
    cfg.Clock = clock;
    cfg.SkipClientTime = true;
    if (!cfg.FlushDelayFn) cfg.FlushDelayFn = [] { return 3600 * Second; };
    lg = NewLogger(std::move(cfg));
    // Writes after the task's first look wait for a flush, so a test's
    // entries travel in the batches it expects.
    if (counted) {
      EXPECT_TRUE(WaitUntil([&] { return buf->Reads() >= 1; }));
    }
  }
  ~Upl() {
    if (lg) (void)lg->Shutdown(Ended());
  }
};

std::string Stream() { return TestID(0xab).String(); }

TEST(UploadTest, UploadURLAndEntries) {
  Upl u;
  u.logs.Start();
  Config cfg;
  cfg.CopyPrivateID = TestID(0xcd);
  u.Start(cfg);
  ASSERT_FALSE(u.lg->Write("one").err);
  ASSERT_FALSE(u.lg->Write("{\"two\":2}").err);
  u.lg->StartFlush();
  ASSERT_TRUE(u.logs.WaitForUploads(1, vdtest::kWaitTimeout));
  auto ups = u.logs.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].collection, "test.log.example");
  EXPECT_EQ(ups[0].stream, Stream());
  EXPECT_EQ(ups[0].copy_id, TestID(0xcd).String());
  EXPECT_EQ(ups[0].authorization, "");
  EXPECT_EQ(ups[0].entries, (std::vector<std::string>{"{\"text\":\"one\"}", "{\"two\":2}"}));
  EXPECT_TRUE(u.logs.Problems().empty());
}

// Batches of exactly a given size: a text entry of n bytes of text makes a
// batch of n + 14 bytes ("[", "{\"text\":\"", the text, "\"}\n", "]").
TEST(UploadTest, CompressionOnlyWhenItPays) {
  rands::PCG rng(1, 2);
  // Printable ASCII but the quote and the backslash, which JSON escapes.
  std::string alphabet;
  for (char c = ' '; c <= '~'; ++c) {
    if (c != '"' && c != '\\') alphabet += c;
  }
  auto randomText = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng.Uint64N(alphabet.size())];
    return s;
  };
  auto frameSize = [](const std::string& batch) {
    std::vector<uint8_t> f;
    zstdframe::AppendEncode(f, zstdframe::ByteView(reinterpret_cast<const uint8_t*>(batch.data()), batch.size()),
                            {zstdframe::FastestCompression, zstdframe::LowMemory(true)});
    return f.size();
  };
  const std::string random286 = randomText(286);
  struct Case {
    std::string name, text;
    bool compressed;
  } cases[] = {
      {"200 bytes", std::string(186, 'a'), false},
      {"256 bytes", std::string(242, 'a'), false},
      {"257 bytes that shrink", std::string(243, 'a'), true},
      {"300 bytes that shrink by more than 64", std::string(286, 'a'), true},
      {"300 bytes that shrink by 64 or less", random286, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string batch = "[{\"text\":\"" + c.text + "\"}\n]";
    if (c.name.find("shrink") != std::string::npos) {
      // The fixture itself: the frame sizes fall where the case says.
      ASSERT_EQ(frameSize(batch) + 64 < batch.size(), c.compressed) << frameSize(batch);
    }
    Upl u;
    u.logs.Start();
    Config cfg;
    cfg.CompressLogs = true;
    u.Start(cfg);
    ASSERT_FALSE(u.lg->Write(c.text).err);
    u.lg->StartFlush();
    ASSERT_TRUE(u.logs.WaitForUploads(1, vdtest::kWaitTimeout));
    auto up = u.logs.Uploads().at(0);
    EXPECT_TRUE(u.logs.Problems().empty()) << u.logs.Problems().at(0);
    EXPECT_EQ(up.original_bytes, batch.size());
    EXPECT_EQ(up.content_encoding, c.compressed ? "zstd" : "");
    if (c.compressed) {
      EXPECT_LT(up.wire_bytes + 64, batch.size());
    }
    EXPECT_EQ(up.entries, std::vector<std::string>{"{\"text\":\"" + c.text + "\"}"});
  }
}

TEST(UploadTest, FailuresWaitAsTheServiceSays) {
  struct Case {
    std::string name;
    LogServer::Answer answer;
    Duration min, max;  // the wait lies in [min, max]
    std::string failure, recovery;
  } cases[] = {
      {"Retry-After 120", {.status = 503, .retry_after = "120", .body = " busy \n"}, 120 * Second, 120 * Second,
       "logtail: upload: log upload of 30 bytes not-compressed failed 503: busy\n",
       "logtail: upload succeeded after 1 failures and 2m0s\n"},
      {"Retry-After 600 is capped", {.status = 429, .retry_after = "600", .body = {}}, 300 * Second, 300 * Second,
       "logtail: upload: log upload of 30 bytes not-compressed failed 429: \n",
       "logtail: upload succeeded after 1 failures and 5m0s\n"},
      {"Retry-After as a date", {.status = 503, .retry_after = "Wed, 21 Oct 2026 07:28:00 GMT", .body = {}}, 30 * Second,
       60 * Second, "logtail: upload: log upload of 30 bytes not-compressed failed 503: \n", ""},
      {"204 is a failure", {.status = 204, .retry_after = {}, .body = {}}, 30 * Second, 60 * Second,
       "logtail: upload: log upload of 30 bytes not-compressed failed 204: \n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upl u;
    u.logs.Start();
    u.logs.Script({c.answer});
    u.Start();
    ASSERT_FALSE(u.lg->Write("0123456789abcdef").err);  // 30-byte batch
    u.lg->StartFlush();
    ASSERT_TRUE(u.logs.WaitForUploads(1, vdtest::kWaitTimeout));
    // The task arms its retry timer after the failure; only then may the
    // clock move. The flush timer of the write is the other pending one.
    ASSERT_TRUE(WaitUntil([&] { return u.clock->PendingTimers() == 2; }));
    if (c.min == c.max) {
      EXPECT_TRUE(u.clock->HasTimerIn(c.min));
    }
    u.clock->Advance(c.min - Duration(1));
    EXPECT_EQ(u.clock->PendingTimers(), 2u) << "retried before the wait was over";
    u.clock->Advance(c.max - c.min + Duration(1));
    ASSERT_TRUE(u.logs.WaitForUploads(2, vdtest::kWaitTimeout));
    auto ups = u.logs.Uploads();
    EXPECT_EQ(ups[0].answered, c.answer.status);
    EXPECT_EQ(ups[1].answered, 200);
    EXPECT_EQ(ups[1].entries, ups[0].entries);
    ASSERT_TRUE(WaitUntil([&] { return u.echo->Text().find("succeeded") != std::string::npos; }));
    // The line itself, the failure once, and the recovery.
    const std::string echo = u.echo->Text();
    const std::string start = "0123456789abcdef\n" + c.failure;
    EXPECT_EQ(echo.substr(0, start.size()), start);
    if (!c.recovery.empty()) {
      EXPECT_EQ(echo.substr(start.size()), c.recovery);
    } else {
      EXPECT_EQ(echo.substr(start.size(), 46), "logtail: upload succeeded after 1 failures and");
    }
  }
}

TEST(UploadTest, BatchesShareOneAuthID) {
  Upl u;
  u.logs.Start();
  u.Start();
  u.lg->RegisterAuthToken("A", [] { return std::string("token-a"); });
  u.lg->RegisterAuthToken("C", [] { return std::string("token-c"); });
  u.lg->RegisterAuthToken("C", nullptr);
  u.lg->SetAuthID("A");
  ASSERT_FALSE(u.lg->Write("a1").err);
  ASSERT_FALSE(u.lg->Write("{\"a2\":true}").err);
  u.lg->SetAuthID("B");
  ASSERT_FALSE(u.lg->Write("b1").err);
  u.lg->SetAuthID("C");
  ASSERT_FALSE(u.lg->Write("c1").err);
  u.lg->StartFlush();
  ASSERT_TRUE(u.logs.WaitForUploads(3, vdtest::kWaitTimeout));
  auto ups = u.logs.Uploads();
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[0].authorization, "Bearer token-a");
  // The auth ID is cut out of each entry's "logtail" object.
  EXPECT_EQ(ups[0].entries,
            (std::vector<std::string>{"{\"logtail\":{},\"text\":\"a1\"}", "{\"logtail\":{},\"a2\":true}"}));
  EXPECT_EQ(ups[1].authorization, "") << "no token registered for B";
  EXPECT_EQ(ups[1].entries, std::vector<std::string>{"{\"logtail\":{},\"text\":\"b1\"}"});
  EXPECT_EQ(ups[2].authorization, "") << "C's token was removed";
  // The stored entries carry their auth ID; the uploads do not.
  for (const std::string& w : u.buf->Written()) EXPECT_NE(w.find("\"auth_id\""), std::string::npos) << w;
}

TEST(UploadTest, BatchesEndPastTheLimit) {
  Upl u;
  u.logs.Start();
  u.Start();
  // Entries of 10,014 bytes: "{\"text\":\"" + 10,000 + "\"}\n" plus the comma.
  const std::string text(10000, 'z');
  const size_t entry = 10000 + 12;
  const int n = 30;
  for (int i = 0; i < n; ++i) ASSERT_FALSE(u.lg->Write(text).err);
  u.lg->StartFlush();
  ASSERT_TRUE(u.logs.WaitForUploads(2, vdtest::kWaitTimeout));
  // The loop adds entries while the batch is under 262,144 bytes, so the
  // one that crosses the limit is the last of the first batch.
  size_t k = 0;
  while (1 + k * (entry + 1) < 262144) ++k;
  auto ups = u.logs.Uploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].entries.size(), k);
  EXPECT_EQ(ups[0].original_bytes, 1 + k * (entry + 1));
  EXPECT_GT(ups[0].original_bytes, 262144u);
  EXPECT_EQ(ups[1].entries.size(), n - k);
}

TEST(UploadTest, IdleUploaderDoesNothing) {
  Upl u;
  u.logs.Start();
  u.Start();
  // The task reads once, finds nothing and waits: no timer, no request.
  ASSERT_TRUE(WaitUntil([&] { return u.buf->Reads() >= 1; }));
  EXPECT_EQ(u.clock->PendingTimers(), 0u);
  u.clock->Advance(3600 * Second);
  EXPECT_EQ(u.buf->Reads(), 1);
  EXPECT_EQ(u.lg->HTTPDoCalls(), 0);
  // A flush with nothing stored reads once more and sends nothing.
  u.lg->StartFlush();
  ASSERT_TRUE(WaitUntil([&] { return u.buf->Reads() >= 2; }));
  EXPECT_EQ(u.lg->HTTPDoCalls(), 0);
  EXPECT_EQ(u.logs.Requests(), 0u);
}

TEST(UploadTest, FlushTimerWakesTheTaskOnce) {
  Upl u;
  u.logs.Start();
  Config cfg;
  cfg.FlushDelayFn = [] { return 2 * Second; };
  u.Start(cfg);
  for (const char* s : {"a", "b", "c"}) ASSERT_FALSE(u.lg->Write(s).err);
  EXPECT_EQ(u.clock->PendingTimers(), 1u);
  EXPECT_TRUE(u.clock->HasTimerIn(2 * Second));
  u.clock->Advance(2 * Second);
  ASSERT_TRUE(u.logs.WaitForUploads(1, vdtest::kWaitTimeout));
  EXPECT_EQ(u.logs.Uploads()[0].entries.size(), 3u) << "one request for the burst";
}

TEST(UploadTest, ClosedBufferCostsNothing) {
  Upl u;
  u.logs.Start();
  u.buf->Close();
  u.Start();
  ASSERT_TRUE(WaitUntil([&] { return u.buf->Reads() >= 1; }));
  // A task that spun on the closed buffer would read again at once.
  EXPECT_FALSE(WaitUntil([&] { return u.buf->Reads() >= 2; }, 200 * platform::Millisecond));
  u.lg->StartFlush();
  EXPECT_FALSE(WaitUntil([&] { return u.buf->Reads() >= 2; }, 200 * platform::Millisecond));
  ASSERT_FALSE(u.lg->Shutdown(platform::Background()));
  EXPECT_LE(u.buf->Reads(), 2);
  EXPECT_EQ(u.logs.Requests(), 0u);
}

TEST(UploadTest, ShutdownTwiceAndWithAnExpiredContext) {
  Upl u;
  u.logs.Start();
  u.logs.Script({{.status = 0, .retry_after = {}, .body = {}, .hang = true}});
  u.Start();
  ASSERT_FALSE(u.lg->Write("stuck").err);
  u.lg->StartFlush();
  ASSERT_TRUE(u.logs.WaitForHang(vdtest::kWaitTimeout));
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  // Returns although the service never answers: the upload is cancelled.
  ASSERT_FALSE(u.lg->Shutdown(ctx));
  ASSERT_FALSE(u.lg->Shutdown(platform::Background())) << "a second call returns at once";
  EXPECT_EQ(u.lg->HTTPDoCalls(), 1);
  // "logger closing down" was stored after the signal, for the next run.
  auto w = u.buf->Written();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.back(), "{\"text\":\"logger closing down\\n\"}\n");
}

TEST(UploadTest, DisabledUploaderDrainsItsBacklogUnsent) {
  Upl u;
  u.logs.Start();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(u.buf->Write("{\"old\":" + std::to_string(i) + "}\n").err);
  Config cfg;
  cfg.Disabled = true;
  u.Start(cfg);
  ASSERT_FALSE(u.lg->Write("new").err);
  u.lg->StartFlush();
  ASSERT_TRUE(WaitUntil([&] { return u.buf->LinesRead() == 3 && u.buf->Reads() >= 4; }));
  ASSERT_FALSE(u.lg->Shutdown(platform::Background()));
  EXPECT_EQ(u.logs.Requests(), 0u);
  EXPECT_EQ(u.lg->HTTPDoCalls(), 0);
  EXPECT_EQ(u.buf->Written().size(), 3u) << "nothing new is stored";
}

TEST(UploadTest, RawLinesAreUploadedAsText) {
  Upl u;
  u.logs.Start();
  ASSERT_FALSE(u.buf->Write(std::string_view("left by a crash")).err);
  ASSERT_FALSE(u.buf->Write(std::string_view("{\"ok\":1}\n")).err);
  u.Start();
  u.lg->StartFlush();
  ASSERT_TRUE(u.logs.WaitForUploads(1, vdtest::kWaitTimeout));
  EXPECT_EQ(u.logs.Uploads()[0].entries,
            (std::vector<std::string>{"{\"text\":\"left by a crash\"}", "{\"ok\":1}"}));
  EXPECT_EQ(u.echo->Text(),
            "RAW-STDERR: ***\n"
            "RAW-STDERR: *** Lines prefixed with RAW-STDERR below bypassed logtail and probably come from a previous "
            "run of the program\n"
            "RAW-STDERR: ***\n"
            "RAW-STDERR:\n"
            "RAW-STDERR: left by a crash");
}

TEST(UploadTest, UploadsOverTLS13) {
  Upl u;
  u.logs.Start(/*tls=*/true);
  auto transport = std::make_shared<platform::http::Transport>();
  transport->tls_config.root_cas = u.logs.CA().Pool();
  Config cfg;
  cfg.HTTPC = OverHTTP(transport);
  u.Start(cfg);
  ASSERT_FALSE(u.lg->Write("secure").err);
  u.lg->StartFlush();
  ASSERT_TRUE(u.logs.WaitForUploads(1, vdtest::kWaitTimeout));
  EXPECT_EQ(u.logs.Uploads()[0].entries, std::vector<std::string>{"{\"text\":\"secure\"}"});
}

}  // namespace
}  // namespace vd::logtail
