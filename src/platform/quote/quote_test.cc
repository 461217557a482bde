/*
 * Fixed byte strings and code points go through the decoder, the encoder and the quoting
 * functions, and the results are compared with literal expectations. The larger tests are tables:
 * a row holds an input and its expected results, and one loop runs them all. The string tables for
 * decoding print a failing input through Quote, so that broken UTF-8 stays readable in the log.
 * The tests share no state and can run in any order.
 */
#include "platform/quote/quote.h"

#include <gtest/gtest.h>

namespace vd::platform::quote {
namespace {

// The last row tells the two U+FFFD results apart by size: 0 means there was nothing to read, 1
// means one bad byte was consumed, so a decoding loop still moves forward.
TEST(QuoteTest, DecodeRune) {
  struct Case {
    std::string_view in;
    char32_t r;
    size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe6\x97\xa5", 0x65E5, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc0\x80", 0xFFFD, 1},          // overlong
      {"\xe0\x80\xaf", 0xFFFD, 1},      // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // beyond U+10FFFF
      {"\xe6\x97", 0xFFFD, 1},          // cut short
      {"\x80", 0xFFFD, 1},              // stray continuation
      {"\xff", 0xFFFD, 1},
      {"", 0xFFFD, 0},
  };
  for (const Case& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.r, c.r) << Quote(c.in);
    EXPECT_EQ(r.size, c.size) << Quote(c.in);
  }
  // Counts a, the three-byte U+65E5, the two bad bytes one by one, and z: 1 + 1 + 2 + 1 = 5.
  EXPECT_EQ(RuneCount("a\xe6\x97\xa5\xff\x80z"), 5u);
  EXPECT_EQ(RuneCount(""), 0u);
}

// The validity tests that the JSON writers, the flow-log sizes and header
// encoding rely on: U+FFFD written out is valid, a byte decoded as it is not.
TEST(QuoteTest, ValidRuneLengthAndValidUTF8) {
  struct Case {
    std::string_view in;
    size_t front;  // ValidRuneLength
    bool valid;    // ValidUTF8
  } cases[] = {
      {"", 0, true},
      {"a\xe6\x97\xa5", 1, true},
      {"\xef\xbf\xbd", 3, true},  // U+FFFD itself
      {"\xf4\x8f\xbf\xbfz", 4, true},
      {"\xc0\x80", 0, false},      // overlong
      {"\xed\xa0\x80", 0, false},  // surrogate
      {"\xf4\x90\x80\x80", 0, false},
      {"\xe6\x97", 0, false},  // cut short
      {"ok\xff", 1, false},     // bad at the end only
      {"\x80ok", 0, false},
  };
  // The two results are independent. Empty input has front 0 yet is valid as a whole, and "ok\xff"
  // has front 1 yet is not valid, so neither check can stand in for the other.
  for (const Case& c : cases) {
    EXPECT_EQ(ValidRuneLength(c.in), c.front) << Quote(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
  }
}

// EncodeRune's return value bounds the string, so bytes left in buf by an earlier, longer rune are
// not compared. The last two inputs are a surrogate and the first value past U+10FFFF; both become
// the three bytes of U+FFFD.
TEST(QuoteTest, EncodeRune) {
  char buf[4];
  EXPECT_EQ(std::string(buf, EncodeRune(buf, 0x65E5)), "\xe6\x97\xa5");
  EXPECT_EQ(std::string(buf, EncodeRune(buf, 0x1F600)), "\xf0\x9f\x98\x80");
  EXPECT_EQ(std::string(buf, EncodeRune(buf, 0xD800)), "\xef\xbf\xbd");
  EXPECT_EQ(std::string(buf, EncodeRune(buf, 0x110000)), "\xef\xbf\xbd");
}

TEST(QuoteTest, Quote) {
  struct Case {
    std::string_view in;
    const char* quoted;
    const char* ascii;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"abc", R"("abc")", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")", R"("\x00\x01\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")", R"("\xff\xfe")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", R"("caf\u00e9")"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\"", R"("\u65e5\u672c")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", R"("\U0001f600")"},
      {"\xc2\xa0", R"("\u00a0")", R"("\u00a0")"},          // no-break space
      {"\xc2\x85", R"("\u0085")", R"("\u0085")"},          // C1 control
      {"\xe2\x80\x8b", R"("\u200b")", R"("\u200b")"},      // zero width space
      {"\xef\xbb\xbf", R"("\ufeff")", R"("\ufeff")"},      // byte order mark
      {"\xee\x80\x80", R"("\ue000")", R"("\ue000")"},      // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")", R"("\U000f0000")"},
      {"\xe6\x97", R"("\xe6\x97")", R"("\xe6\x97")"},      // cut short
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted);
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii);
  }
}

// Unlike Quote, a tab comes out as \x09 and a valid two-byte rune as two separate \x escapes.
TEST(QuoteTest, QuoteBytesEscapesEveryByteOutsidePrintableASCIIAlike) {
  struct Case {
    std::string_view in;
    const char* quoted;
  } cases[] = {
      {"", R"("")"},
      {"1h2m", R"("1h2m")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n", R"("\x09\x0a")"},                    // no named escapes
      {std::string_view("\x00\x1f\x20\x7e\x7f", 5), "\"\\x00\\x1f ~\x7f\""},  // DEL stays as it is
      {"caf\xc3\xa9", R"("caf\xc3\xa9")"},           // valid UTF-8 too, byte by byte
      {"\x85\x85", R"("\x85\x85")"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteBytes(c.in), c.quoted) << Quote(c.in);
  // Starts from a filled string to show that the call appends and keeps what is already there.
  std::string out = "time: ";
  AppendQuoteBytes(out, "\xff");
  EXPECT_EQ(out, R"(time: "\xff")");
}

// Only the delimiter in use is escaped: the single quote here, not the double one. The surrogate
// 0xD800 comes out as a plain U+FFFD, while Quote escapes the bytes of an encoded surrogate one by
// one.
TEST(QuoteTest, QuoteRuneAndBackquote) {
  struct Case {
    char32_t r;
    const char* quoted;
  } cases[] = {
      {'a', "'a'"},       {'\'', R"('\'')"},      {'"', "'\"'"},        {'\n', R"('\n')"},
      {0, R"('\x00')"},   {0x65E5, "'\xe6\x97\xa5'"}, {0xD800, "'\xef\xbf\xbd'"}, {0x2028, R"('\u2028')"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendQuoteRune(out, c.r);
    EXPECT_EQ(out, c.quoted) << static_cast<uint32_t>(c.r);
  }
  // A tab and printable multi-byte runes may stand between back quotes, but a newline may not.
  EXPECT_TRUE(CanBackquote("abc\txyz \xe6\x97\xa5"));
  EXPECT_FALSE(CanBackquote("a`b"));
  EXPECT_FALSE(CanBackquote("a\nb"));
  EXPECT_FALSE(CanBackquote("\x7f"));
  EXPECT_FALSE(CanBackquote("\xff"));
  EXPECT_FALSE(CanBackquote("\xef\xbb\xbf"));
}

}  // namespace
}  // namespace vd::platform::quote
