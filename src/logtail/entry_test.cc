/*
 * Compares, byte for byte, what a logger stores, echoes and passes to taps with what a given input
 * line should produce. Most tests build a Fixture, which joins a Logger to a counting buffer, a
 * captured echo and a fake clock, then call Write and look at the result in buf or echo. This
 * depends on order: the logger must have read the still empty buffer once before the test writes,
 * or its task could take the entry first. The last test needs no logger and calls readStoredEntry
 * on literal lines.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logtail/encode.h"
#include "logtail/logtail.h"
#include "logtail/testing_test.h"
#include "platform/chan/chan.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"

namespace vd::logtail {
namespace {

// The context is cancelled before it is returned, so a Shutdown that receives it starts with its
// waiting time already over.
platform::Context Ended() {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  return ctx;
}

using platform::Second;

struct Fixture {
  std::shared_ptr<CountingBuffer> buf = std::make_shared<CountingBuffer>();
  std::shared_ptr<CaptureWriter> echo = std::make_shared<CaptureWriter>();
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  std::shared_ptr<Logger> lg;

  explicit Fixture(Config cfg = {}) {
    // These assignments replace whatever the test put in the same members of cfg. Settings such as
    // SkipClientTime, StderrLevel or MetricsDelta pass through untouched; a test that needs its
    // own buffer has to build its logger by hand.
    cfg.Collection = "test.log";
    cfg.BaseURL = "http://127.0.0.1:9";  // never reached: nothing is flushed
    cfg.Buffer = buf;
    cfg.Stderr = echo;
    cfg.Clock = clock;
    // A flush an hour away that the fake clock never reaches: entries stay
    // in the buffer for the test to read.
    cfg.FlushDelayFn = [] { return 3600 * Second; };
    lg = NewLogger(std::move(cfg));
    // Once the task has looked and found nothing it waits for a flush that
    // never comes, so written entries stay where the test reads them.
    EXPECT_TRUE(vdtest::WaitUntil([&] { return buf->Reads() >= 1; }));
  }
  // The task may have taken an entry and be retrying it against the closed
  // port: an ended context cancels that.
  ~Fixture() { (void)lg->Shutdown(Ended()); }
  // Gives the newest stored entry, or an empty string when nothing was stored, so a missing entry
  // shows as a failed comparison and not as a call to back() on an empty vector.
  std::string Last() const {
    auto w = buf->Written();
    return w.empty() ? "" : w.back();
  }
};

TEST(EntryTest, LinesBecomeEntries) {
  // The length is given because the marker holds a zero byte: built from the literal alone, the
  // string would end after "[v".
  const std::string marker("[v\0JSON]", 8);
  // The object's frame takes 8 bytes, 6 before the text and 2 after it, so the line is exactly
  // 300,000 bytes. The expected error entry keeps the first 43,690 of them, frame included, and
  // reports the other 256,310 as cut.
  const std::string big_json = "{\"a\":\"" + std::string(300000 - 8, 'x') + "\"}";
  // The two-byte character occupies bytes 16,384 and 16,385, across the 16,384-byte cut. The cut
  // therefore moves back to 16,383, and the count of lost bytes is 2 + 10 = 12.
  const std::string two_byte_cut = std::string(16383, 'a') + "\xc3\xa9" + std::string(10, 'b');
  // entry is the stored line and echo the text for standard error. An echo is empty where the line
  // carries level 1 or 2. Otherwise it is the input as written, with a newline added if it lacks
  // one, except that a structured record is echoed as its JSON.
  struct Case {
    std::string name, line, entry, echo;
  } cases[] = {
      {"verbose text keeps its newline", "[v1] hello\n", "{\"v\":1,\"text\":\"hello\\n\"}\n", ""},
      {"plain text is echoed", "hello", "{\"text\":\"hello\"}\n", "hello\n"},
      {"level 2", "a [v2] b", "{\"v\":2,\"text\":\"a b\"}\n", ""},
      {"every marker goes", "[v1] a [v1] b", "{\"v\":1,\"text\":\"a b\"}\n", ""},
      {"structured record", marker + "1{\"Rec\":{\"a\":1,\"b\":[true]}}", "{\"v\":1,\"Rec\":{\"a\":1,\"b\":[true]}}\n", ""},
      {"structured record at level 0 after a prefix", "pfx: " + marker + "0{\"Rec\":2}", "{\"Rec\":2}\n",
       "{\"Rec\":2}\n"},
      {"a logtail member is reported", "{\"logtail\":{\"x\":1},\"b\":2}",
       "{\"logtail\":{\"error\":{\"detail\":\"duplicate logtail member\",\"bad_data\":{\"x\":1}}},\"b\":2}\n",
       "{\"logtail\":{\"x\":1},\"b\":2}\n"},
      {"a logtail member last", "{\"a\":1, \"logtail\": 5 }",
       "{\"logtail\":{\"error\":{\"detail\":\"duplicate logtail member\",\"bad_data\":5}},\"a\":1}\n",
       "{\"a\":1, \"logtail\": 5 }\n"},
      {"text after the object", "{\"a\":1} tail", "{\"text\":\"{\\\"a\\\":1} tail\"}\n", "{\"a\":1} tail\n"},
      {"duplicate names", "{\"a\":{\"b\":1,\"b\":2}}", "{\"text\":\"{\\\"a\\\":{\\\"b\\\":1,\\\"b\\\":2}}\"}\n",
       "{\"a\":{\"b\":1,\"b\":2}}\n"},
      {"newlines of an object go", "{\n \"a\": 1,\n \"b\": \"x\"\n}\n", "{ \"a\": 1, \"b\": \"x\"}\n",
       "{\n \"a\": 1,\n \"b\": \"x\"\n}\n"},
      {"an empty object", "{}", "{}\n", "{}\n"},
      {"only a marker", "[v1] ", "{\"v\":1}\n", ""},
      {"minimal escaping", "<&>\xe2\x80\xa8\t\"\\\xff", "{\"text\":\"<&>\xe2\x80\xa8\\t\\\"\\\\\xef\xbf\xbd\"}\n",
       "<&>\xe2\x80\xa8\t\"\\\xff\n"},
      {"long text is cut", std::string(20000, 'a'),
       "{\"text\":\"" + std::string(16384, 'a') + "\xe2\x80\xa6+3616\"}\n", std::string(20000, 'a') + "\n"},
      {"a cut never splits a character", two_byte_cut,
       "{\"text\":\"" + std::string(16383, 'a') + "\xe2\x80\xa6+12\"}\n", two_byte_cut + "\n"},
      {"a large object becomes an error entry", big_json,
       "{\"logtail\":{\"error\":{\"detail\":\"entry too large: 300000 bytes\",\"bad_data\":\"{\\\"a\\\":\\\"" +
           std::string(43690 - 6, 'x') + "\xe2\x80\xa6+256310\"}}}\n",
       big_json + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    // Without the time these entries have no logtail member of their own, so one that appears in
    // an expected entry comes from the input.
    cfg.SkipClientTime = true;
    Fixture f(cfg);
    platform::io::IoResult r = f.lg->Write(c.line);
    // The count refers to the caller's bytes, not to the stored entry: the 20,000-byte text
    // reports 20,000 although its entry is shorter.
    EXPECT_EQ(r.n, c.line.size());
    EXPECT_FALSE(r.err);
    const std::string got = f.Last();
    // Compared as truth values: the long cases would print megabytes.
    EXPECT_TRUE(got == c.entry) << got.substr(0, 300) << " (" << got.size() << " bytes), want "
                                << c.entry.substr(0, 300) << " (" << c.entry.size() << " bytes)";
    EXPECT_TRUE(f.echo->Text() == c.echo) << f.echo->Text().substr(0, 300);
    EXPECT_EQ(got.find('\n'), got.size() - 1) << "one line per entry";
  }
}

// Fixes the order of the members: client_time, proc_id, proc_seq and auth_id inside logtail, then
// metrics, v and the content. The level 2 object in the middle is expected without metrics, and
// clearing the auth ID removes its member instead of leaving it empty.
TEST(EntryTest, MetadataInOrder) {
  Config cfg;
  cfg.IncludeProcSequence = true;
  cfg.IncludeProcID = true;
  cfg.MetricsDelta = [] { return std::string("m1"); };
  Fixture f(cfg);
  f.lg->SetAuthID("nodeid:5");
  ASSERT_FALSE(f.lg->Write("one").err);
  ASSERT_FALSE(f.lg->Write("[v2] {\"k\":1}").err);
  f.lg->SetAuthID("");
  ASSERT_FALSE(f.lg->Write("three").err);
  auto w = f.buf->Written();
  ASSERT_EQ(w.size(), 3u);
  // The fake clock's start, without fraction; proc_id is random (never 0).
  const std::string time = "\"client_time\":\"2026-01-01T00:00:00Z\"";
  const std::string id_prefix = "{\"logtail\":{" + time + ",\"proc_id\":";
  std::string procID;
  for (const std::string& e : w) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It must stop the test on failure, since substr below throws when the entry is shorter than
    // the prefix.
    ASSERT_EQ(e.rfind(id_prefix, 0), 0u) << e;
    const std::string rest = e.substr(id_prefix.size());
    const std::string id = rest.substr(0, rest.find(','));
    EXPECT_NE(id, "0");
    // The first entry supplies the ID, and the later ones must repeat it.
    if (procID.empty()) procID = id;
    EXPECT_EQ(id, procID) << "one ID per process";
  }
  EXPECT_EQ(w[0], id_prefix + procID + ",\"proc_seq\":1,\"auth_id\":\"nodeid:5\"},\"metrics\":\"m1\",\"text\":\"one\"}\n");
  EXPECT_EQ(w[1], id_prefix + procID + ",\"proc_seq\":2,\"auth_id\":\"nodeid:5\"},\"v\":2,\"k\":1}\n");
  EXPECT_EQ(w[2], id_prefix + procID + ",\"proc_seq\":3},\"metrics\":\"m1\",\"text\":\"three\"}\n");
}

TEST(EntryTest, ClientTimeKeepsItsFractionWithoutTrailingZeros) {
  Fixture f;
  // 1,500 ms after the clock's start the time reads 00:00:01.5Z, not 01.500Z.
  f.clock->Advance(platform::Duration(1500 * platform::Millisecond.Nanoseconds()));
  ASSERT_FALSE(f.lg->Write("x").err);
  EXPECT_EQ(f.Last(), "{\"logtail\":{\"client_time\":\"2026-01-01T00:00:01.5Z\"},\"text\":\"x\"}\n");
}

// A line is echoed when its level is at most stderr_level, while the buffer receives the four
// entries at any of the three settings. "[v1] " has no text left after its marker and is echoed as
// an empty line, hence the double newline after "one".
TEST(EntryTest, EchoFollowsTheLevel) {
  struct Case {
    int stderr_level;
    std::string echo;
  } cases[] = {
      {0, "zero\n"},
      {1, "zero\none\n\n"},
      {2, "zero\none\n\ntwo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderr_level);
    Config cfg;
    cfg.StderrLevel = c.stderr_level;
    Fixture f(cfg);
    for (const char* line : {"zero", "[v1] one", "[v1] ", "[v2] two\n"}) ASSERT_FALSE(f.lg->Write(line).err);
    EXPECT_EQ(f.echo->Text(), c.echo);
    EXPECT_EQ(f.buf->Written().size(), 4u);
  }
}

// An empty write succeeds without an entry, unlike "[v1] ", which stores its level.
TEST(EntryTest, EmptyWriteDoesNothing) {
  Fixture f;
  platform::io::IoResult r = f.lg->Write("");
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(f.buf->Written().empty());
  EXPECT_EQ(f.echo->Text(), "");
}

TEST(EntryTest, RefusalsReachTheCaller) {
  Config cfg;
  // A buffer with a single place, which Fixture could not offer because it installs its own.
  auto buf = std::make_shared<CountingBuffer>(1);
  cfg.Buffer = buf;
  cfg.Stderr = DiscardWriter();
  cfg.FlushDelayFn = [] { return 3600 * Second; };
  cfg.Clock = std::make_shared<vdtest::FakeClock>();
  auto lg = NewLogger(cfg);
  // Once the task has looked and found nothing it waits for a flush, so
  // the one place stays taken.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return buf->Reads() >= 1; }));
  ASSERT_FALSE(lg->Write("fits").err);
  platform::io::IoResult r = lg->Write("does not");
  // The full length of "does not" is reported even though the entry was refused, so a caller
  // learns of the loss from err and not from n.
  EXPECT_EQ(r.n, 8u);
  EXPECT_EQ(r.err.Message(), "logtail: buffer full");
  (void)lg->Shutdown(Ended());
}

// Two taps of different capacity see the same writes: the one with 8 places has room for the
// entries sent while it is registered, the one with a single place does not.
TEST(EntryTest, TapsGetEveryEntry) {
  platform::Chan<std::string> tap(8);
  platform::Chan<std::string> full(1);
  auto remove = RegisterLogTap(tap);
  auto removeFull = RegisterLogTap(full);
  {
    Config cfg;
    cfg.SkipClientTime = true;
    Fixture f(cfg);
    for (const char* line : {"a", "b", "c"}) ASSERT_FALSE(f.lg->Write(line).err);
    // Removed before "d" is written, so the expected list for tap ends at "c".
    remove();
    remove();  // harmless
    ASSERT_FALSE(f.lg->Write("d").err);
  }
  removeFull();
  std::vector<std::string> got;
  while (auto s = tap.TryRecv()) got.push_back(*s);
  EXPECT_EQ(got, (std::vector<std::string>{"{\"text\":\"a\"}\n", "{\"text\":\"b\"}\n", "{\"text\":\"c\"}\n"}));
  // A full tap missed the later entries instead of holding the writer up.
  EXPECT_EQ(full.TryRecv().value_or(""), "{\"text\":\"a\"}\n");
  EXPECT_FALSE(full.TryRecv());
}

// The switch is process-wide and never turned back: a child process flips it.
TEST(EntryDeathTest, DisableKeepsEchoAndTapsOnly) {
  // In this style the child runs the test binary afresh instead of continuing from a bare fork,
  // which would carry over just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 requires that the write succeeded, the tap and the
  // echo got the line, the buffer stayed empty and Disabled() is true. std::exit does not unwind
  // the block, so the fixture's destructor is not run there.
  EXPECT_EXIT(
      {
        platform::Chan<std::string> tap(4);
        auto remove = RegisterLogTap(tap);
        Config cfg;
        cfg.SkipClientTime = true;
        Fixture f(cfg);
        Disable();
        const bool wrote = !f.lg->Write("after").err;
        const bool tapped = tap.TryRecv().value_or("") == "{\"text\":\"after\"}\n";
        const bool echoed = f.echo->Text() == "after\n";
        const bool stored = !f.buf->Written().empty();
        std::exit(wrote && tapped && echoed && !stored && Disabled() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// readStoredEntry accepts a line that is one valid JSON object and returns its auth ID with the
// range [b, e) that holds the member. The range takes one neighbouring comma along: the following
// one when auth_id comes first, the preceding one when it comes last. Without an auth ID the range
// is empty, so the cut leaves the line unchanged.
TEST(EncodeTest, StoredEntriesGiveTheirAuthID) {
  struct Case {
    std::string name, line;
    bool stored;
    std::string auth, cut;
  } cases[] = {
      {"no logtail", "{\"text\":\"x\"}\n", true, "", "{\"text\":\"x\"}\n"},
      {"only member", "{\"logtail\":{\"auth_id\":\"A\"},\"text\":\"x\"}\n", true, "A", "{\"logtail\":{},\"text\":\"x\"}\n"},
      {"first of several", "{\"logtail\":{\"auth_id\":\"A\" ,\"proc_seq\":1}}\n", true, "A",
       "{\"logtail\":{\"proc_seq\":1}}\n"},
      {"after another", "{\"logtail\":{\"client_time\":\"t\",\"auth_id\":\"A\"},\"v\":1}\n", true, "A",
       "{\"logtail\":{\"client_time\":\"t\"},\"v\":1}\n"},
      {"in the middle", "{\"logtail\":{\"a\":1,\"auth_id\":\"A\",\"b\":2}}", true, "A", "{\"logtail\":{\"a\":1,\"b\":2}}"},
      {"not a string", "{\"logtail\":{\"auth_id\":1}}", false, "", ""},
      {"logtail not an object", "{\"logtail\":[]}", false, "", ""},
      {"not JSON", "----------- 2 logs dropped ----------", false, "", ""},
      {"two objects", "{} {}", false, "", ""},
      {"bad UTF-8", "{\"a\":\"\xff\"}", false, "", ""},
      {"an array", "[1]", false, "", ""},
  };
  // One document serves the whole table, so a call must not depend on what the previous one
  // parsed.
  platform::json::Document doc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty value shows that a line without an auth ID clears the output.
    std::string auth = "stale";
    size_t b = 0, e = 0;
    EXPECT_EQ(readStoredEntry(doc, c.line, &auth, &b, &e), c.stored);
    // After a refusal the test expects nothing of auth, b and e.
    if (!c.stored) continue;
    EXPECT_EQ(auth, c.auth);
    EXPECT_EQ(c.line.substr(0, b) + c.line.substr(e), c.cut);
  }
}

}  // namespace
}  // namespace vd::logtail
