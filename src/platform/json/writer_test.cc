/*
 * Drives a Writer directly and compares its output byte for byte: escapes in both modes, number
 * forms, base64, indentation and raw text. Base64 output is also decoded again, and malformed
 * base64 must be refused. Most cases use a fresh Writer and string, since commas, depth and the
 * first error carry over between calls.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/json/json.h"

namespace vd::platform::json {
namespace {

// Writes one string at the top level, so the result is just the quoted text with no commas or line
// breaks.
std::string Str(std::string_view s, bool html = true) {
  std::string out;
  WriteOptions o;
  o.escape_html = html;
  Writer w(out, o);
  w.String(s);
  return out;
}

TEST(WriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\b\f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
      // Invalid UTF-8: every byte that does not start a valid sequence is one U+FFFD.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                       // truncated two-byte sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},              // truncated three-byte sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.in;
  // With HTML escaping off, the same three characters that are escaped above pass through raw.
  EXPECT_EQ(Str("<&>", false), R"("<&>")");
}

TEST(WriterTest, MinimalEscaping) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("<a href=\"x\">&</a>")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\b\f")"},
      {"\x7f", "\"\x7f\""},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", "\"line\xe2\x80\xa8sep\xe2\x80\xa9\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Bad bytes become U+FFFD itself, one per byte, as three raw bytes.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    std::string out;
    // escape_html is left on to show that minimal escaping overrides it.
    Writer w(out, {.prefix = {}, .indent = {}, .indented = false, .escape_html = true, .minimal_escaping = true});
    w.String(c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(WriterTest, Numbers) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1000000, "1000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.234e-10, "1.234e-10"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  // The cases sit on both sides of the switch in notation: 1e20 is written out and 1e21 gets an
  // exponent, 0.000001 is written out and 1e-7 is not. Negative zero keeps its sign.
  for (const Case& c : cases) {
    std::string out;
    Writer w(out);
    w.Double(c.in);
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  Writer w(out);
  w.BeginArray();
  // The extremes of both integer types are the longest texts Int and Uint have to hold, 20
  // characters each.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Float(0.1f);
  // The upper limit is applied at float precision, so 1e21f already takes the exponent form.
  w.Float(1e21f);
  w.EndArray();
  EXPECT_EQ(out, "[-9223372036854775808,18446744073709551615,0.1,1e+21]");
  EXPECT_FALSE(w.failed());
}

TEST(WriterTest, NonFiniteFails) {
  for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    std::string out;
    Writer w(out);
    w.Double(v);
    // The writer still puts a 0 in the output, so the failure shows in failed() and not in the
    // text.
    EXPECT_TRUE(w.failed());
    EXPECT_NE(w.error().Message().find("unsupported value"), std::string::npos);
  }
}

TEST(WriterTest, Base64) {
  struct Case {
    // Lengths 0 to 4 cover an empty input, a full group and both kinds of padding; the last case
    // also reaches '/', the end of the alphabet.
    std::string in, want;
  } cases[] = {{"", R"("")"}, {"f", R"("Zg==")"}, {"fo", R"("Zm8=")"}, {"foo", R"("Zm9v")"},
               {"\xff\xfe\xfd\xfc", R"("//79/A==")"}};
  for (const Case& c : cases) {
    std::string out;
    Writer w(out);
    w.Base64(std::span(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()));
    EXPECT_EQ(out, c.want);
    std::string back;
    // The decoder takes bare base64, so the JSON quotes are cut off first.
    ASSERT_TRUE(detail::DecodeBase64(c.want.substr(1, c.want.size() - 2), back));
    EXPECT_EQ(back, c.in);
  }
  std::string ignored;
  // "Zh==" and "Zm9=" have the right length but leave nonzero bits after the last whole byte; the
  // others have missing, excess or misplaced padding, or data after it.
  for (std::string_view bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm9v!A==", "Zg=a"}) {
    EXPECT_FALSE(detail::DecodeBase64(bad, ignored)) << bad;
  }
  // Line breaks inside the text are skipped, so the two groups join up.
  ASSERT_TRUE(detail::DecodeBase64("Zm9v\r\nYmFy", ignored));
  EXPECT_EQ(ignored, "foobar");
}

TEST(WriterTest, IndentForms) {
  // The same calls run under three option sets, so the expected texts differ just in white space.
  // The empty object and array check that brackets with nothing between them stay together.
  auto write = [](std::string& out, WriteOptions o) {
    Writer w(out, o);
    w.BeginObject();
    w.Key("a");
    w.BeginArray();
    w.Int(1);
    w.BeginObject();
    w.EndObject();
    w.BeginArray();
    w.EndArray();
    w.EndArray();
    w.Key("b");
    w.String("x");
    w.EndObject();
  };
  std::string compact, tab, spaces;
  write(compact, {});
  write(tab, {"", "\t"});
  write(spaces, {">", "  "});
  EXPECT_EQ(compact, R"({"a":[1,{},[]],"b":"x"})");
  EXPECT_EQ(tab, "{\n\t\"a\": [\n\t\t1,\n\t\t{},\n\t\t[]\n\t],\n\t\"b\": \"x\"\n}");
  // The prefix starts each line but the first, the closing brace's line included, and the indent
  // follows it once per level.
  EXPECT_EQ(spaces, "{\n>  \"a\": [\n>    1,\n>    {},\n>    []\n>  ],\n>  \"b\": \"x\"\n>}");
}

TEST(WriterTest, RawIsValidatedAndWrittenUnchanged) {
  std::string out;
  Writer w(out);
  w.BeginArray();
  w.Raw(" {\"k\" : [1.50, 1e2, \"<\\u00e9>\"] } ");
  w.Raw("");
  // ValidRaw skips the check, yet it still takes part in the comma handling.
  w.ValidRaw("[ 1 ]");
  w.EndArray();
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(out, "[{\"k\" : [1.50, 1e2, \"<\\u00e9>\"] },null,[ 1 ]]");

  std::string bad;
  Writer wb(bad);
  // The text breaks off after the colon, so the check fails and the error is recorded.
  wb.Raw("{\"k\":");
  EXPECT_TRUE(wb.failed());
}

}  // namespace
}  // namespace vd::platform::json
