/*
 * Checks the buffered Reader and Writer against in-memory streams whose behaviour each test sets.
 * ChunkReader limits how much one read delivers, so a request has to be put together from several
 * fills, and it ends with an error of the test's choice. RecordingWriter keeps each write as a
 * separate string, which shows when data left the buffer and in what pieces. The buffers are 16
 * bytes, the smallest size the constructors allow, so short texts are enough to reach the limits.
 */
#include "platform/bufio/bufio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace vd::platform::bufio {
namespace {

std::string Text(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Hands out its text at most `chunk` bytes per Read, then ends with `end`.
class ChunkReader final : public io::Reader {
 public:
  ChunkReader(std::string text, size_t chunk, Error end = io::ErrEOF)
      : text_(std::move(text)), chunk_(chunk), end_(std::move(end)) {}
  io::IoResult Read(std::span<uint8_t> p) override {
    ++reads;
    // Once the text is used up, each further read gives no bytes and the same end error.
    if (pos_ == text_.size()) return {0, end_};
    size_t n = std::min({p.size(), chunk_, text_.size() - pos_});
    std::memcpy(p.data(), text_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  int reads = 0;

 private:
  std::string text_;
  size_t pos_ = 0;
  size_t chunk_;
  Error end_;
};

// With fail set, a write reports half its bytes as taken together with the error, which makes
// Flush keep a remainder.
class RecordingWriter final : public io::Writer {
 public:
  io::IoResult Write(std::span<const uint8_t> p) override {
    writes.push_back(Text(p));
    if (fail) return {p.size() / 2, fail};
    return {p.size(), Error()};
  }
  std::vector<std::string> writes;
  Error fail;
};

TEST(ReaderTest, PeekGathersSmallReadsAndDoesNotConsume) {
  ChunkReader src("0123456789abcdef", 3);
  Reader br(&src, 16);
  // Three reads of 3 bytes are needed, so 9 bytes are buffered although 7 are returned.
  PeekResult p = br.Peek(7);
  ASSERT_FALSE(p.err);
  EXPECT_EQ(Text(p.data), "0123456");
  EXPECT_EQ(Text(br.Peek(2).data), "01");  // still unconsumed
  ASSERT_EQ(br.Discard(5).n, 5u);
  // The next peek moves the unread bytes to the front and keeps reading.
  p = br.Peek(11);
  ASSERT_FALSE(p.err);
  // Discard left "5678". Reads of 3, 3 and 1 bytes bring that to the 11 asked for and use up the
  // source.
  EXPECT_EQ(Text(p.data), "56789abcdef");
}

TEST(ReaderTest, PeekLimitsAndEnds) {
  struct Case {
    const char* name;
    std::string text;
    size_t peek;
    std::string want;
    Error want_err;
  } cases[] = {
      {"more than the buffer", std::string(40, 'x'), 17, std::string(16, 'x'), ErrBufferFull},
      {"stream ends first", "abc", 5, "abc", io::ErrEOF},
      {"exactly the buffer", std::string(16, 'y'), 16, std::string(16, 'y'), Error()},
  };
  for (const Case& c : cases) {
    ChunkReader src(c.text, 4);
    Reader br(&src, 16);
    PeekResult p = br.Peek(c.peek);
    EXPECT_EQ(Text(p.data), c.want) << c.name;
    EXPECT_EQ(p.err, c.want_err) << c.name << ": " << p.err.Message();
  }
}

TEST(ReaderTest, DiscardAndReadAcrossFills) {
  ChunkReader src("header:payload-that-is-long", 5);
  Reader br(&src, 16);
  // The first chunk gives 5 of the 7 bytes and the second the other 2, leaving "pay" buffered for
  // the read below.
  io::IoResult d = br.Discard(7);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.n, 7u);
  std::string out(20, '\0');
  io::IoResult r = io::ReadFull(br, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(out, "payload-that-is-long");
  EXPECT_EQ(br.Discard(1).err, io::ErrEOF);
}

TEST(ReaderTest, StreamErrorAfterDataIsKeptForTheNextCall) {
  ChunkReader src("abcd", 100, NewError("reset"));
  Reader br(&src, 16);
  EXPECT_EQ(Text(br.Peek(4).data), "abcd");
  ASSERT_EQ(br.Discard(4).n, 4u);
  uint8_t b;
  io::IoResult r = br.Read(std::span<uint8_t>(&b, 1));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Message(), "reset");
}

TEST(ReaderTest, LargeReadWithEmptyBufferSkipsCopy) {
  ChunkReader src(std::string(64, 'z'), 64);
  Reader br(&src, 16);
  std::string out(32, '\0');
  io::IoResult r = br.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  EXPECT_EQ(r.n, 32u);
  // The source could have given 64 bytes; an empty buffer shows that it was asked for only the 32
  // the caller had room for.
  EXPECT_EQ(br.Buffered(), 0u);
}

TEST(WriterTest, BuffersUntilFlushOrFull) {
  RecordingWriter dst;
  Writer bw(&dst, 16);
  ASSERT_FALSE(bw.Write("hello").err);
  EXPECT_TRUE(dst.writes.empty());
  EXPECT_EQ(bw.Buffered(), 5u);
  // Filling past the buffer sends one full buffer and keeps the rest.
  ASSERT_FALSE(bw.Write("-0123456789abcdef").err);
  ASSERT_EQ(dst.writes.size(), 1u);
  // "hello" left room for 11 bytes, so 11 of the 17 new ones complete the first buffer and 6 wait
  // for Flush.
  EXPECT_EQ(dst.writes[0], "hello-0123456789");
  ASSERT_FALSE(bw.Flush());
  ASSERT_EQ(dst.writes.size(), 2u);
  EXPECT_EQ(dst.writes[1], "abcdef");
  // A write larger than the buffer goes straight out when nothing waits.
  ASSERT_FALSE(bw.Write(std::string(40, 'q')).err);
  ASSERT_EQ(dst.writes.size(), 3u);
  EXPECT_EQ(dst.writes[2].size(), 40u);
}

TEST(WriterTest, FailureIsSticky) {
  RecordingWriter dst;
  dst.fail = NewError("broken pipe");
  Writer bw(&dst, 16);
  // This succeeds because ten bytes fit in the buffer and the stream is not touched yet.
  ASSERT_FALSE(bw.Write("0123456789").err);
  EXPECT_EQ(bw.Flush().Message(), "broken pipe");
  dst.fail = Error();
  EXPECT_EQ(bw.Write("x").err.Message(), "broken pipe");
  EXPECT_EQ(bw.Flush().Message(), "broken pipe");
  // The stream works again by now, yet it saw only the first flush: the later calls returned the
  // stored error without reaching it.
  EXPECT_EQ(dst.writes.size(), 1u);
}

}  // namespace
}  // namespace vd::platform::bufio
