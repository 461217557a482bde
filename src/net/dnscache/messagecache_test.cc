/*
 * Drives a MessageCache with raw DNS messages and checks what it stores, refuses and replays.
 * Query and Answer build the wire bytes, and the fixture's Reply reads the cache through a Sink
 * that collects what was written. The cache runs on a fake clock, so a test ages entries by
 * advancing clock_ instead of waiting. gtest makes a new fixture for each test, so entry counts
 * start from zero.
 */
#include "net/dnscache/messagecache.h"

#include <gtest/gtest.h>

#include "platform/dnsmessage/builder.h"
#include "platform/dnsmessage/parser.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/dnscheck/dnscheck.h"

namespace vd::dnscache {
namespace {

namespace dm = platform::dnsmessage;
using platform::Second;

// Accepts the whole span and reports no error, so a failed Reply comes from the cache itself, and
// an empty got means no bytes were written.
struct Sink final : platform::io::Writer {
  std::vector<uint8_t> got;
  platform::io::IoResult Write(std::span<const uint8_t> d) override {
    got.insert(got.end(), d.begin(), d.end());
    return {d.size(), {}};
  }
};

// The ID matters to the caller: AddCacheEntry compares it with the response's ID.
std::vector<uint8_t> Query(std::string_view name, uint16_t id, dm::Type t = dm::Type::A,
                           dm::Class c = dm::Class::INET) {
  dm::Header h;
  h.ID = id;
  h.RecursionDesired = true;
  dm::Builder b({}, h);
  EXPECT_TRUE(b.StartQuestions().ok());
  EXPECT_TRUE(b.AddQuestion({dm::Name::MustNew(name), t, c}).ok());
  return *b.Finish();
}

// An answer to name with A records of the given TTLs (192.0.2.1, .2, ...);
// compressed when asked.
std::vector<uint8_t> Answer(std::string_view name, uint16_t id, std::vector<uint32_t> ttls, bool compress = false,
                            dm::RCode rcode = dm::RCode::Success) {
  dm::Header h;
  h.ID = id;
  h.Response = true;
  h.RCode = rcode;
  dm::Builder b(compress ? std::vector<uint8_t>{} : std::vector<uint8_t>{}, h);
  if (compress) b.EnableCompression();
  EXPECT_TRUE(b.StartQuestions().ok());
  EXPECT_TRUE(b.AddQuestion({dm::Name::MustNew(name), dm::Type::A, dm::Class::INET}).ok());
  EXPECT_TRUE(b.StartAnswers().ok());
  for (size_t i = 0; i < ttls.size(); ++i) {
    dm::ResourceHeader rh;
    rh.Name = dm::Name::MustNew(name);
    rh.Class = dm::Class::INET;
    rh.TTL = ttls[i];
    EXPECT_TRUE(b.AddA(rh, {{192, 0, 2, static_cast<uint8_t>(i + 1)}}).ok());
  }
  return *b.Finish();
}

class MessageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { c_.Clock = vdtime::DefaultClock(clock_); }
  // Replaces *out even on failure, so bytes from an earlier reply cannot linger in it.
  platform::Error Reply(const std::vector<uint8_t>& q, std::vector<uint8_t>* out) {
    Sink s;
    platform::Error e = c_.ReplyFromCache(s, q);
    *out = std::move(s.got);
    return e;
  }
  std::shared_ptr<vdtest::FakeClock> clock_ = std::make_shared<vdtest::FakeClock>();
  MessageCache c_;
};

TEST_F(MessageCacheTest, ReplayWithTheTimeLeft) {
  // Names are matched without regard to case, so the query for example.com. below finds this
  // entry. The smaller TTL, 60, sets the lifetime of both records.
  ASSERT_TRUE(c_.AddCacheEntry(Query("Example.COM.", 0x1234), Answer("Example.COM.", 0x1234, {300, 60})).ok());
  clock_->Advance(10 * Second);
  std::vector<uint8_t> out;
  ASSERT_TRUE(Reply(Query("example.com.", 0x4321), &out).ok());
  dm::Parser p;
  auto h = p.Start(out);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->ID, 0x4321);
  EXPECT_TRUE(h->Response);
  auto q = p.NextQuestion();
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->Name.str(), "example.com.");
  ASSERT_TRUE(p.SkipAllQuestions().ok());
  for (int i = 0; i < 2; ++i) {
    auto rh = p.NextHeader(dm::Section::Answers);
    ASSERT_TRUE(rh.ok());
    // 60 s less the 10 s that passed. The first record came with TTL 300 but also shows 50, since
    // one expiry covers the whole entry.
    EXPECT_EQ(rh->TTL, 50u);
    EXPECT_EQ(rh->Name.str(), "Example.COM.") << "the owner as the response spelled it";
    ASSERT_TRUE(p.SkipResource().ok());
  }
  EXPECT_EQ(c_.SizeForTest(), 1u);
  // Past the smallest TTL: a miss, and the entry is gone.
  clock_->Advance(51 * Second);
  EXPECT_EQ(Reply(Query("example.com.", 1), &out), ErrCacheMiss);
  EXPECT_EQ(c_.SizeForTest(), 0u);
}

TEST_F(MessageCacheTest, RefusedQueriesAndAnswers) {
  std::vector<uint8_t> truncated = Query("a.example.", 1);
  // Byte 2 is the first half of the header flags, and 0x02 in it is the TC (truncated) bit.
  truncated[2] |= 0x02;
  std::vector<uint8_t> with_answer = Query("a.example.", 1);
  // Byte 7 is the low byte of ANCOUNT, so the header claims one answer.
  with_answer[7] = 1;
  struct Case {
    const char* what;
    std::vector<uint8_t> query, answer;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"truncated query", truncated, Answer("a.example.", 1, {60}), "question not cacheable"},
      {"query with an answer", with_answer, Answer("a.example.", 1, {60}), "question not cacheable"},
      {"class CH", Query("a.example.", 1, dm::Type::A, dm::Class::CHAOS), Answer("a.example.", 1, {60}),
       "question not cacheable"},
      {"another name", Query("a.example.", 1), Answer("b.example.", 1, {60}),
       "response question name \"b.example.\" != question name \"a.example.\""},
      {"another ID", Query("a.example.", 1), Answer("a.example.", 2, {60}), "response ID doesn't match query ID"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c_.AddCacheEntry(c.query, c.answer).Message(), c.err) << c.what;
    std::vector<uint8_t> out;
    // A query the cache would not store reads back as a plain miss, not as ErrNotCacheable. In the
    // last two cases the query itself is fine, so the miss shows that the mismatched response was
    // not kept.
    EXPECT_EQ(Reply(c.query, &out), ErrCacheMiss) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
  EXPECT_EQ(c_.SizeForTest(), 0u);
  // A name error without answers is stored but never served.
  ASSERT_TRUE(c_.AddCacheEntry(Query("gone.example.", 3), Answer("gone.example.", 3, {}, false,
                                                                 dm::RCode::NameError)).ok());
  EXPECT_EQ(c_.SizeForTest(), 1u);
  std::vector<uint8_t> out;
  EXPECT_EQ(Reply(Query("gone.example.", 4), &out), ErrCacheMiss);
}

TEST_F(MessageCacheTest, LeastRecentlyUsedGoesAndFlushEmpties) {
  auto name = [](int i) { return "n" + std::to_string(i) + ".example."; };
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(c_.AddCacheEntry(Query(name(i), 7), Answer(name(i), 7, {60})).ok());
  std::vector<uint8_t> out;
  ASSERT_TRUE(Reply(Query(name(0), 8), &out).ok());  // n0 is now the most recent
  // One entry over the limit of 500. The read above moved n0 to the front, which leaves n1 as the
  // oldest, so n1 goes and the count stays at 500.
  ASSERT_TRUE(c_.AddCacheEntry(Query(name(500), 7), Answer(name(500), 7, {60})).ok());
  EXPECT_EQ(c_.SizeForTest(), 500u);
  EXPECT_TRUE(Reply(Query(name(0), 8), &out).ok());
  EXPECT_EQ(Reply(Query(name(1), 8), &out), ErrCacheMiss) << "the least recently used left";
  c_.Flush();
  EXPECT_EQ(Reply(Query(name(0), 8), &out), ErrCacheMiss);
  EXPECT_EQ(c_.SizeForTest(), 0u);
}

// A CNAME whose target is compressed against the answer's own question is
// replayed with the target written out, as a peer reads it.
TEST_F(MessageCacheTest, CompressedNamesReplayIntact) {
  // Built by hand: question www.example.com. A; answer www CNAME
  // "web" + pointer to example.com. in the question; then the A record of
  // web.example.com. with its owner compressed too.
  std::vector<uint8_t> q = Query("www.example.com.", 0x0101);
  std::vector<uint8_t> a(q.begin(), q.end());
  a[2] = 0x81;
  a[3] = 0x80;
  a[7] = 2;  // ANCOUNT
  const std::vector<uint8_t> cname = {0xc0, 0x0c, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'w', 'e', 'b', 0xc0, 0x10};
  a.insert(a.end(), cname.begin(), cname.end());
  // The owner pointer, type, class, TTL and data length before it take 2+2+2+4+2 = 12 bytes. After
  // the 33-byte query, web sits at offset 45, which fits in the pointer's low byte.
  const uint8_t web = static_cast<uint8_t>(q.size() + 12);  // offset of "web" in the CNAME data
  const std::vector<uint8_t> rec = {0xc0, web, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 80};
  a.insert(a.end(), rec.begin(), rec.end());
  ASSERT_TRUE(c_.AddCacheEntry(q, a).ok());
  std::vector<uint8_t> out;
  ASSERT_TRUE(Reply(Query("www.example.com.", 0x0202), &out).ok());
  std::string skip;
  auto read = vdtest::DecodeWithDnspython({out}, &skip);
  if (!read) GTEST_SKIP() << skip;
  ASSERT_EQ(read->size(), 1u);
  EXPECT_NE((*read)[0].find("www.example.com. 60 IN CNAME web.example.com. | web.example.com. 60 IN A 192.0.2.80"),
            std::string::npos)
      << (*read)[0];

  // Data that will not decompress (a pointer past the message) is refused.
  std::vector<uint8_t> bad = a;
  // Turns 0xc0 0x10 into 0xff 0x10, a pointer to offset 16144 in a message of 67 bytes.
  bad[q.size() + 12 + 4] = 0xff;  // the CNAME's pointer to example.com.
  EXPECT_EQ(c_.AddCacheEntry(q, bad).Message(), "reading resource: name in record data does not decompress");
}

}  // namespace
}  // namespace vd::dnscache
