/*
 * Pins the exact text that Go-style format strings give for C++ values, and the causes that Errorf
 * records for %w. Table tests build rows with ROW, which runs Sprintf while the table is being
 * made, and hand them to Check, which compares the finished strings. Output that varies between
 * runs or compilers, such as addresses and C++ type names, is tested by shape instead. Small local
 * types stand for the ways a user type can be printed: a VdFormat hook, a String method, a
 * TypeName specialization, or a bare enum. The later tests cover appending, erased arguments,
 * truncated formats and error wrapping.
 */
#include "platform/fmt/fmt.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace vd::platform {

// A type that converts from int, with a hook in the formatter's own
// namespace: ints must not print through it.
struct FromInt {
  FromInt(int) {}  // NOLINT: implicit on purpose
};
// Ignores the spec and writes a fixed word, so a wrong choice of hook shows in the output. The
// constructor of FromInt makes this overload callable with a plain int; the UserTypes row "%v %v"
// with 5 and FromInt(5) must give "5 from-int", not "from-int from-int".
void VdFormat(Formatter& f, const FromInt&, const FormatSpec&) { f.Write("from-int"); }

namespace {

// A row: the call as written, what it gave, and what Go's fmt prints.
struct Row {
  // Points at the string literal made by ROW, so it needs no owner. It holds the arguments as
  // source text, not their values.
  const char* call;
  std::string got;
  std::string want;
};
// The expected text comes first because the variadic part must be last. That part also rejoins
// arguments split at commas inside braces, such as std::vector<int>{10, 255}. The arguments appear
// twice, but # only turns them into text, so each is evaluated once.
#define ROW(want, ...) Row{#__VA_ARGS__, Sprintf(__VA_ARGS__), want}

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports each bad row. The reported
// source line is the one in this loop, the same for all tables, so r.call is what tells which row
// failed.
void Check(std::initializer_list<Row> rows) {
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.call;
}

// Precision sets the least number of digits and turns zero padding off: 7 under "%06.3d" becomes
// 007 and is then padded with spaces to six. A minus flag also beats the zero flag. With "%#08x"
// the prefix comes on top of the eight digits, so 255 takes ten characters. Hex shows sign and
// magnitude, so int8_t -1 is -1 and not ff; for the lowest int64_t the magnitude is 2^63, which
// does not fit in int64_t itself. A zero with precision zero prints no digits, and %c of an
// invalid code point gives U+FFFD.
TEST(SprintfTest, Integers) {
  Check({
      ROW("12345", "%d", 12345),
      ROW("-12345", "%v", -12345),
      ROW("+12345", "%+d", 12345),
      ROW("-12", "%+d", -12),
      ROW(" 12345", "% d", 12345),
      ROW("   12", "%5d", 12),
      ROW("12   |", "%-5d|", 12),
      ROW("-0012", "%05d", -12),
      ROW("+0012", "%+05d", 12),
      ROW("12   ", "%-05d", 12),
      ROW("007", "%.3d", 7),
      ROW("   007", "%6.3d", 7),
      ROW("   007", "%06.3d", 7),
      ROW("", "%.d", 0),
      ROW("   ", "%3.0d", 0),
      ROW("ff", "%x", 255),
      ROW("FF", "%X", 255),
      ROW("0xff", "%#x", 255),
      ROW("0XFF", "%#X", 255),
      ROW("000000ff", "%08x", 255),
      ROW("0x000000ff", "%#08x", 255),
      ROW("-ff", "%x", -255),
      ROW("10", "%o", 8),
      ROW("010", "%#o", 8),
      ROW("0", "%#o", 0),
      ROW("0o10", "%O", 8),
      ROW("101", "%b", 5),
      ROW("0b101", "%#b", 5),
      ROW("18446744073709551615", "%d", std::numeric_limits<uint64_t>::max()),
      ROW("-9223372036854775808", "%d", std::numeric_limits<int64_t>::min()),
      ROW("-8000000000000000", "%x", std::numeric_limits<int64_t>::min()),
      ROW("200", "%v", uint8_t{200}),
      ROW("-1", "%x", int8_t{-1}),
      ROW("0x5", "%#v", uint8_t{5}),
      ROW("5", "%#v", 5),
      ROW("65535", "%d", uint16_t{65535}),
      ROW("A", "%c", 65),
      ROW("\xe6\x97\xa5", "%c", 0x65E5),
      ROW("\xef\xbf\xbd", "%c", -1),
      ROW("    A", "%5c", 'A'),
      ROW("'A'", "%q", 65),
      ROW("'\xe6\x97\xa5'", "%q", 0x65E5),
      ROW(R"('\u65e5')", "%+q", 0x65E5),
      ROW(R"('\n')", "%q", 10),
      ROW(R"('\'')", "%q", 39),
      ROW("U+0041", "%U", 65),
      ROW("U+1F600", "%U", 0x1F600),
      ROW("U+65E5 '\xe6\x97\xa5'", "%#U", 0x65E5),
      ROW("U+000A", "%#U", 10),
      ROW("  U+0041", "%8U", 65),
      ROW("%!t(int=1)", "%t", 1),
      ROW("%!s(int=42)", "%s", 42),
      ROW("%!p(int=42)", "%p", 42),
      ROW("3", "%v", std::byte{3}),
  });
}

// Only char gets the text treatment here. A char32_t behaves like an integer, so %v of 'x' gives
// 120 and %c is needed to get the letter.
TEST(SprintfTest, Chars) {
  // A char is a character for %v and %s, and a number for the integer verbs.
  Check({
      ROW("a", "%v", 'a'),
      ROW("a", "%s", 'a'),
      ROW("97", "%d", 'a'),
      ROW("61", "%x", 'a'),
      ROW("a", "%c", 'a'),
      ROW("'a'", "%q", 'a'),
      ROW("  a", "%3v", 'a'),
      ROW("120", "%v", char32_t{'x'}),
      ROW("x", "%c", char32_t{'x'}),
  });
}

// For %s, width and precision count code points, not bytes: "%.2s" keeps two three-byte
// characters, six bytes in all, and "%5s" of those two adds three spaces. For %x, precision counts
// input bytes, so "%.1x" of "hi" gives the two digits 68. Under %q the cut comes before the
// quoting, so "%.2q" of abc still has both quotes. %#q uses backquotes unless the text contains
// one, and then falls back to double quotes. A byte that is not valid UTF-8 is shown as an escape
// such as \xff.
TEST(SprintfTest, Strings) {
  const std::string s = "abc";
  const std::string_view sv = "hi";
  const char* cs = "ptr";
  // Typed as const char*, so it takes the C string path and not the nullptr one. The formatter
  // must test for null before it looks for the terminator.
  const char* null_cs = nullptr;
  Check({
      ROW("abc", "%s", "abc"),
      ROW("abc", "%v", s),
      ROW("hi", "%s", sv),
      ROW("ptr", "%s", cs),
      ROW("<nil>", "%v", null_cs),
      ROW("  abc", "%5s", s),
      ROW("abc  |", "%-5s|", s),
      ROW("ab", "%.2s", s),
      ROW("   ab", "%5.2s", s),
      ROW("00abc", "%05s", s),
      ROW("abc", "%.5s", s),
      ROW("\xe6\x97\xa5\xe6\x9c\xac", "%.2s", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"),
      ROW("   \xe6\x97\xa5\xe6\x9c\xac", "%5s", "\xe6\x97\xa5\xe6\x9c\xac"),
      ROW(R"("abc")", "%q", s),
      ROW(R"("a\"b\\c\n\t\x01\x7f")", "%q", "a\"b\\c\n\t\x01\x7f"),
      ROW(R"("\xff")", "%q", "\xff"),
      ROW("\"\xe6\x97\xa5\xe6\x9c\xac\"", "%q", "\xe6\x97\xa5\xe6\x9c\xac"),
      ROW(R"("\u65e5\u672c")", "%+q", "\xe6\x97\xa5\xe6\x9c\xac"),
      ROW("`abc`", "%#q", s),
      ROW("\"a`b\"", "%#q", "a`b"),
      ROW(R"("\u00a0")", "%q", "\xc2\xa0"),
      ROW(R"(       "a"|)", "%10q|", "a"),
      ROW(R"("a"       |)", "%-10q|", "a"),
      ROW(R"("ab")", "%.2q", s),
      ROW(R"("abc")", "%#v", s),
      ROW("68656c6c6f", "%x", "hello"),
      ROW("6869", "%X", sv),
      ROW("68 69", "% x", sv),
      ROW("0x6869", "%#x", sv),
      ROW("0x68 0x69", "% #x", sv),
      ROW("0X68 0X69", "% #X", sv),
      ROW("68", "%.1x", sv),
      ROW("  6869", "%6x", sv),
      ROW("6869  |", "%-6x|", sv),
      ROW("", "%x", ""),
      ROW("    ", "%4x", ""),
      ROW("%!d(string=hi)", "%d", sv),
  });
}

// %v prints the shortest digits that read back as the same value, judged at the argument's own
// width: 0.1f gives 0.1, while widening it to double first would give 0.10000000149011612. The
// exponent form starts at 1e+06 and below 0.0001, so 123456 and 0.0001 stay plain. Zero padding
// goes between sign and digits, as in -003.142, but NaN and infinities are padded with spaces.
// Exact ties round to even: 2.5 gives 2 and 3.5 gives 4. The "%.400f" row needs 402 characters, so
// output length must not be bounded by a small buffer.
TEST(SprintfTest, Floats) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  Check({
      ROW("1e+06", "%v", 1e6),
      ROW("0.1", "%v", 0.1),
      ROW("3.14", "%v", 3.14),
      ROW("100", "%v", 100.0),
      ROW("123456", "%v", 123456.0),
      ROW("1.234567e+06", "%v", 1234567.0),
      ROW("1e-05", "%v", 1e-5),
      ROW("0.0001", "%v", 0.0001),
      ROW("1e+21", "%v", 1e21),
      ROW("1e+100", "%v", 1e100),
      ROW("5e-324", "%v", 5e-324),
      ROW("1.7976931348623157e+308", "%v", 1.7976931348623157e308),
      ROW("0", "%v", 0.0),
      ROW("-0", "%v", -0.0),
      ROW("0.30000000000000004", "%v", 0.1 + 0.2),
      ROW("0.1", "%v", 0.1f),
      ROW("3.4028235e+38", "%v", std::numeric_limits<float>::max()),
      ROW("-2.5", "%g", -2.5),
      ROW("NaN", "%v", nan),
      ROW("+Inf", "%v", inf),
      ROW("-Inf", "%v", -inf),
      ROW("+NaN", "%+f", nan),
      ROW("  NaN", "%05.1f", nan),
      ROW("    -Inf", "%08f", -inf),
      ROW("3.141590", "%f", 3.14159),
      ROW("3.14", "%.2f", 3.14159),
      ROW("  3.1", "%5.1f", 3.14159),
      ROW("3.14    |", "%-8.2f|", 3.14159),
      ROW("-003.142", "%08.3f", -3.14159),
      ROW("0003.142", "%08.3f", 3.14159),
      ROW("+3.14", "%+.2f", 3.14159),
      ROW(" 3.14", "% .2f", 3.14),
      ROW("1000000.000000", "%f", 1e6),
      ROW("1000000.000000", "%F", 1e6),
      ROW("2", "%.0f", 2.5),
      ROW("4", "%.0f", 3.5),
      ROW("1.234568e+03", "%e", 1234.5678),
      ROW("1.23e+03", "%.2e", 1234.5678),
      ROW("1.234568E+03", "%E", 1234.5678),
      ROW("1234.5678", "%g", 1234.5678),
      ROW("1.23e+03", "%.3g", 1234.5678),
      ROW("1E-10", "%G", 1e-10),
      ROW("1.00000", "%#g", 1.0),
      ROW("1.", "%#.0f", 1.0),
      ROW("1.00", "%#.3g", 1.0),
      ROW("  1.00", "%6.2f", 1.0f),
      ROW("1." + std::string(400, '0'), "%.400f", 1.0),
      ROW("1.000000e+300", "%e", 1e300),
      ROW("%!d(float64=1.5)", "%d", 1.5),
      ROW("%!d(float32=1.5)", "%d", 1.5f),
  });
}

TEST(SprintfTest, BoolsNilAndPointers) {
  int x = 0;
  const int* null_int = nullptr;
  // The address differs from run to run, so this string serves as the reference for the other
  // pointer checks.
  const std::string p = Sprintf("%p", &x);
  // Must stay fatal and come first: substr(2) below throws when the string is shorter than two
  // characters.
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p.substr(0, 2), "0x");
  // The search starts after the 0x prefix, so npos means that the rest is lowercase hex digits
  // only.
  EXPECT_EQ(p.find_first_not_of("0123456789abcdef", 2), std::string::npos) << p;
  EXPECT_EQ(Sprintf("%v", &x), p);
  EXPECT_EQ(Sprintf("%#p", &x), p.substr(2));
  Check({
      ROW("true", "%t", true),
      ROW("false", "%v", false),
      ROW("  true", "%6t", true),
      ROW("%!d(bool=true)", "%d", true),
      ROW("<nil>", "%v", nullptr),
      ROW("%!d(<nil>)", "%d", nullptr),
      ROW("<nil>", "%T", nullptr),
      ROW("<nil>", "%v", null_int),
      ROW("0x0", "%p", null_int),
      ROW("*int", "%T", &x),
      ROW("(*int)(nil)", "%#v", null_int),
  });
}

// An empty Error counts as nil: %v prints <nil>, while %s and %w report it as a mistake. In
// Sprintf, %w of a real error just prints its message. A duration is text under %v, %s and %q but
// a raw nanosecond count under %d, so Second gives 1000000000. A default Time is the first day of
// year 1, not the Unix epoch.
TEST(SprintfTest, ErrorsDurationsTimes) {
  const Error boom = NewError("boom");
  Check({
      ROW("boom", "%v", boom),
      ROW("boom", "%s", boom),
      ROW(R"("boom")", "%q", boom),
      ROW("      boom", "%10v", boom),
      ROW("boom", "%w", boom),
      ROW("<nil>", "%v", Error()),
      ROW("%!s(<nil>)", "%s", Error()),
      ROW("%!w(<nil>)", "%w", Error()),
      ROW("%!d(error=boom)", "%d", boom),
      ROW("error", "%T", boom),
      ROW("%!w(int=3)", "%w", 3),
      ROW("1.5s", "%v", 1500 * Millisecond),
      ROW("1.5s", "%s", 1500 * Millisecond),
      ROW("    1.5s|", "%8v|", 1500 * Millisecond),
      ROW(R"("1.5s")", "%q", 1500 * Millisecond),
      ROW("1000000000", "%d", Second),
      ROW("1.5\xc2\xb5s", "%v", 1500 * Nanosecond),
      ROW("time.Duration", "%T", Second),
      ROW("2009-11-10 23:00:00 +0000 UTC", "%v", Time::Date(2009, 11, 10, 23, 0, 0)),
      ROW("0001-01-01 00:00:00 +0000 UTC", "%s", Time()),
      ROW("time.Time", "%T", Time()),
  });
}

// Verb, flags and width apply to each element, so "%3d" pads every number and a wrong verb is
// reported once per element. Byte sequences differ: %x, %s and %q treat them as one string, giving
// 0102ff, while %v and %o go element by element, giving [1 2 377]. An optional prints as its value
// with the same spec, or as <nil> when empty.
TEST(SprintfTest, Containers) {
  const std::vector<int> ints{1, 2, 3};
  const std::vector<std::string> strs{"a", "b"};
  const std::vector<uint8_t> bytes{1, 2, 255};
  const std::array<uint8_t, 4> arr{1, 2, 3, 4};
  // Passed as an array, without decaying to a pointer: %T must still see the length, [3]uint8.
  const uint8_t raw[3] = {0xde, 0xad, 0x01};
  const std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  // Hash order is unspecified, so the printed order must come from sorting. The keys sort as
  // numbers: 10 comes after 3, where sorting by text would put it between 1 and 2.
  const std::unordered_map<int, std::string> um{{3, "c"}, {1, "a"}, {2, "b"}, {10, "j"}};
  const std::vector<std::vector<int>> nested{{1, 2}, {3}};
  const std::vector<Error> errs{NewError("boom"), Error()};
  Check({
      ROW("[1 2 3]", "%v", ints),
      ROW("[1 2 3]", "%d", ints),
      ROW("[a ff]", "%x", std::vector<int>{10, 255}),
      ROW("[  1   2   3]", "%3d", ints),
      ROW("[]int{1, 2, 3}", "%#v", ints),
      ROW("[]int", "%T", ints),
      ROW("[]", "%v", std::vector<int>{}),
      ROW("[a b]", "%v", strs),
      ROW(R"(["a" "b"])", "%q", strs),
      ROW(R"([]string{"a", "b"})", "%#v", strs),
      ROW("[%!t(int=1) %!t(int=2) %!t(int=3)]", "%t", ints),
      ROW("[1 2 255]", "%v", bytes),
      ROW("0102ff", "%x", bytes),
      ROW("01 02 ff", "% x", bytes),
      ROW("0102FF", "%X", bytes),
      ROW("[]byte{0x1, 0x2, 0xff}", "%#v", bytes),
      ROW("[1 2 377]", "%o", bytes),
      ROW("hi", "%s", std::vector<uint8_t>{'h', 'i'}),
      ROW(R"("hi")", "%q", std::vector<uint8_t>{'h', 'i'}),
      ROW("01020304", "%x", arr),
      ROW("[1 2 3 4]", "%v", arr),
      ROW("[4]uint8", "%T", arr),
      ROW("dead01", "%x", raw),
      ROW("[3]uint8", "%T", raw),
      ROW("0102ff", "%x", std::span<const uint8_t>(bytes)),
      ROW("[a b c]", "%v", std::vector<char>{'a', 'b', 'c'}),
      ROW("abc", "%s", std::vector<char>{'a', 'b', 'c'}),
      ROW("map[a:1 b:2]", "%v", m),
      ROW(R"(map[string]int{"a":1, "b":2})", "%#v", m),
      ROW("map[string]int", "%T", m),
      ROW("map[1:a 2:b 3:c 10:j]", "%v", um),
      ROW("map[]", "%v", std::map<int, int>{}),
      ROW("[[1 2] [3]]", "%v", nested),
      ROW("[][]int", "%T", nested),
      ROW("[boom <nil>]", "%v", errs),
      ROW("[true false]", "%v", std::vector<bool>{true, false}),
      ROW("<nil>", "%v", std::optional<int>()),
      ROW("5", "%v", std::optional<int>(5)),
      ROW("005", "%03d", std::optional<int>(5)),
      ROW("{1 x}", "%v", std::pair<int, std::string>{1, "x"}),
      ROW(R"("/var/lib/x")", "%q", std::filesystem::path("/var/lib/x")),
      ROW("[/a b/c]", "%v", std::vector<std::filesystem::path>{"/a", "b/c"}),
  });
  // Keys print sorted however many there are.
  std::unordered_map<int, int> big;
  std::string want = "map[";
  for (int i = 0; i < 40; ++i) {
    // Keys go in from high to low while the expected text is built from low to high. Step i = 0
    // stores big[39] = 0 but writes "0:39", the entry that only step i = 39 stores, so the two
    // agree only once the loop is done.
    big[39 - i] = i;
    want += Sprintf("%s%d:%d", i ? " " : "", i, 39 - i);
  }
  EXPECT_EQ(Sprintf("%v", big), want + "]");
  // %p of a vector gives the address of its first element, not of the vector object.
  EXPECT_EQ(Sprintf("%p", ints), Sprintf("%p", ints.data()));
}

// Has String() but no VdFormat, so its text comes from that method. %x then works on the bytes of
// "red", giving 726564, and %d, which does not fit text, reports the type name and the string.
struct Color {
  std::string String() const { return "red"; }
};

struct Key {
  uint8_t b[4];
};
// Prints the short form, as keys do.
void VdFormat(Formatter& f, const Key& k, const FormatSpec& fspec) {
  char buf[16];
  // Needs nine bytes with the terminator, since a uint8_t never takes more than two hex digits.
  // The last two bytes of the key are left out, so keys that differ only there print alike.
  std::snprintf(buf, sizeof buf, "key:%02x%02x", k.b[0], k.b[1]);
  // Passing the spec on is what makes width and quoting work for the hook: "%10v" puts two spaces
  // before the eight characters, and %q adds quotes.
  f.FormatString(buf, fspec);
}

// Has neither hook nor String(), so it prints as its underlying number, and integer verbs apply:
// "%#x" gives 0x3.
enum class Level { kInfo = 3 };

// Like Color but with no TypeName specialization, so %T has to fall back to the C++ name.
struct Plain {
  std::string String() const { return "plain"; }
};

}  // namespace

// The unnamed namespace is closed around this because a specialization must be declared in a
// namespace that encloses the primary template. It must also come before the first use of
// TypeName<Color>, so keep it above the UserTypes test.
template <>
struct TypeName<Color> {
  static std::string_view Name() { return "main.Color"; }
};

namespace {

TEST(SprintfTest, UserTypes) {
  const Key key{{1, 2, 3, 4}};
  Check({
      ROW("red", "%v", Color{}),
      ROW("red", "%s", Color{}),
      ROW(R"("red")", "%q", Color{}),
      ROW("  red", "%5v", Color{}),
      ROW("726564", "%x", Color{}),
      ROW("%!d(main.Color=red)", "%d", Color{}),
      ROW("main.Color", "%T", Color{}),
      ROW("[red red]", "%v", std::vector<Color>(2)),
      ROW("[]main.Color", "%T", std::vector<Color>(2)),
      ROW("key:0102", "%v", key),
      ROW(R"("key:0102")", "%q", key),
      ROW("  key:0102", "%10v", key),
      ROW("map[1:key:0102]", "%v", std::map<int, Key>{{1, key}}),
      ROW("3", "%v", Level::kInfo),
      ROW("5 from-int", "%v %v", 5, FromInt(5)),
      ROW("0x3", "%#x", Level::kInfo),
  });
  // Types without a name of their own show their C++ name.
  const std::string name = Sprintf("%T", Plain{});
  // Only the two ends are checked, because compilers spell the unnamed namespace in the middle
  // differently.
  EXPECT_TRUE(name.ends_with("::Plain")) << name;
  EXPECT_TRUE(name.starts_with("vd::platform::")) << name;
}

// Mistakes are written into the output and formatting goes on. A bad width argument is still
// consumed: "%*d" with "x" and 42 reports BADWIDTH and then prints 42 unpadded. An explicit index
// moves the position for what follows, so "%[1]d %d" with one argument looks for a second and
// finds it missing. "%[3]*.[2]*[1]f" takes width 5, precision 1 and then the value, giving "
// 3.1". Leftover arguments are reported as EXTRA, but not in the rows that use an index. A format
// that ends before its verb consumes no argument.
TEST(SprintfTest, FormatMistakes) {
  Check({
      ROW("%!z(int=3)", "%z", 3),
      ROW("%!d(MISSING)", "%d"),
      ROW("1 %!d(MISSING)", "%d %d", 1),
      ROW("x%!(EXTRA int=1, string=a)", "x", 1, "a"),
      ROW("1%!(EXTRA int=2)", "%d", 1, 2),
      ROW("x%!(EXTRA <nil>, error=boom)", "x", nullptr, NewError("boom")),
      ROW("%!(NOVERB)", "%"),
      ROW("%!(NOVERB)", "%-"),
      ROW("%!(NOVERB)%!(EXTRA int=100)", "%-1", 100),
      ROW("%!.(int=3)", "%.", 3),
      ROW("%!!(int=1)", "%!", 1),
      ROW("%!\xc3\xa4(int=1)", "%\xc3\xa4", 1),
      ROW("%", "%%"),
      ROW("%", "%5%"),
      ROW("100%", "%d%%", 100),
      ROW("2 1", "%[2]d %[1]d", 1, 2),
      ROW("5 5", "%[1]d %[1]d", 5),
      ROW("5 %!d(MISSING)", "%[1]d %d", 5),
      ROW("%!d(BADINDEX)", "%[3]d", 1, 2),
      ROW("%!d(BADINDEX)", "%[0]d", 1),
      ROW("%!d(BADINDEX)", "%[x]d", 1),
      ROW("   42", "%*d", 5, 42),
      ROW("42   |", "%-*d|", 5, 42),
      ROW("42   |", "%*d|", -5, 42),
      ROW("3.14", "%.*f", 2, 3.14159),
      ROW("  3.1", "%[3]*.[2]*[1]f", 3.14159, 1, 5),
      ROW("%!(BADWIDTH)42", "%*d", "x", 42),
      ROW("%!(BADPREC)42", "%.*d", "x", 42),
      ROW("%!(BADWIDTH)%!d(MISSING)", "%*d"),
      ROW("%!(NOVERB)%!(EXTRA int=1)", "%100000000d", 1),
      ROW("float64", "%T", 1.5),
      ROW("       int|", "%10T|", 1),
      ROW("int64", "%T", int64_t{1}),
      ROW("uint8", "%T", uint8_t{1}),
      ROW("string", "%T", "x"),
      ROW("string", "%T", std::string("x")),
      ROW("bool", "%T", true),
  });
}

TEST(SprintfTest, Appendf) {
  std::string out = "log: ";
  // Appendf adds to what the string holds, so the prefix and the first call's text must survive
  // the second call.
  Appendf(out, "%s=%d", "mtu", 1280);
  Appendf(out, " %v", 0.5);
  EXPECT_EQ(out, "log: mtu=1280 0.5");
}

// What a wrapper that is no template sees: the erased arguments, formatted
// later by FormatInto with the same verbs, widths and argument indexes.
std::string FormatLater(std::string_view format, FormatArgs args) {
  // The opening bracket is there before the call, so the result is right only if FormatInto
  // appends and does not overwrite.
  std::string out = "[";
  FormatInto(out, format, args);
  return out + "]";
}

TEST(SprintfTest, FormatIntoErasedArguments) {
  const std::string name = "wg0";
  // The temporary store lives until the end of the full expression, so it outlasts the call that
  // uses its args(). After %[1]q returns to the name, counting goes on at the second argument: 4
  // becomes the width for 7, and Second is left for %v.
  EXPECT_EQ(FormatLater("%-5s|%[1]q|%*d|%v", FormatArgStore(name, 4, 7, Second).args()), "[wg0  |\"wg0\"|   7|1s]");
  EXPECT_EQ(FormatLater("no verbs", FormatArgStore<>().args()), "[no verbs]");
  EXPECT_EQ(FormatLater("%d %d", FormatArgStore(1).args()), "[1 %!d(MISSING)]");
}

// Formats that end or break anywhere are handled without reading past them.
TEST(SprintfTest, EveryPrefixOfAFormat) {
  const std::string format = "a%[2]*.[1]*[3]x b%-+# 08.3f %q %[9]v %";
  // The bound is inclusive so that the whole format, which ends in a lone %, is tried as well.
  for (size_t n = 0; n <= format.size(); ++n) {
    // The view ends in the middle of a longer string with no terminator at n, so the parser has to
    // go by the length. A cut can fall inside an index, after a star or among the flags.
    const std::string got = Sprintf(std::string_view(format).substr(0, n), 3, 4, 255, 1.5, "s");
    // From n = 1 on, the leading letter a is plain text, so some output is certain.
    EXPECT_FALSE(got.empty() && n > 0) << n;
  }
}

TEST(ErrorfTest, WrapsEveryW) {
  const Error e1 = NewError("one");
  const Error e2 = NewError("two");
  const Error other = NewError("other");

  Error err = Errorf("starting: %w", e1);
  EXPECT_EQ(err.Message(), "starting: one");
  EXPECT_TRUE(Is(err, e1));
  EXPECT_FALSE(Is(err, other));
  ASSERT_EQ(err.Unwrap().size(), 1u);

  // The third error is printed with %v, so it adds to the text but is not a cause, and Is must not
  // find it.
  err = Errorf("%w and %w (%v)", e1, e2, other);
  EXPECT_EQ(err.Message(), "one and two (other)");
  EXPECT_TRUE(Is(err, e1));
  EXPECT_TRUE(Is(err, e2));
  EXPECT_FALSE(Is(err, other));

  // Causes come in argument order, each once.
  err = Errorf("%[2]w %[1]w %[2]w", e1, e2);
  // The message follows the order of the verbs, unlike the list of causes checked next.
  EXPECT_EQ(err.Message(), "two one two");
  // Fatal, so that the indexing below cannot run past a shorter list.
  ASSERT_EQ(err.Unwrap().size(), 2u);
  EXPECT_EQ(err.Unwrap()[0], e1);
  EXPECT_EQ(err.Unwrap()[1], e2);

  // Without %w the text is all there is.
  err = Errorf("plain %v", e1);
  // The result counts as an error even though it has no cause.
  EXPECT_TRUE(err);
  EXPECT_FALSE(Is(err, e1));
  EXPECT_TRUE(err.Unwrap().empty());

  // %w of something that is not an error, or of no error, is a mistake.
  err = Errorf("bad %w %w", 3, Error());
  // A rejected %w leaves its marker in the message and adds nothing to the causes.
  EXPECT_EQ(err.Message(), "bad %!w(int=3) %!w(<nil>)");
  EXPECT_TRUE(err.Unwrap().empty());

  // Wrapping passes time-outs through.
  class TimeoutError final : public ErrorNode {
   public:
    std::string Message() const override { return "i/o timeout"; }
    bool Timeout() const override { return true; }
  };
  // The wrapper has no time-out of its own, so Timeout() must get its answer from the cause, and
  // As must look through the wrapper to find the node by its C++ type.
  err = Errorf("read: %w", Error(std::make_shared<TimeoutError>()));
  EXPECT_TRUE(err.Timeout());
  EXPECT_NE(As<TimeoutError>(err), nullptr);
}

}  // namespace
}  // namespace vd::platform
