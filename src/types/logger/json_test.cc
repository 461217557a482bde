/*
 * Checks the exact bytes of structured records, and what happens when a value cannot be encoded,
 * by capturing both the raw format and the formatted line.
 */
#include "types/logger/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "types/logger/ratelimit.h"

namespace vd::logger {
namespace {

using ::testing::ElementsAre;

// The Logf keeps a pointer to this Capture, so the Capture must outlive each Logf taken from it.
struct Capture {
  std::vector<std::string> formats, lines;
  Logf logf() {
    return Logf([this](std::string_view format, Args args) {
      formats.emplace_back(format);
      lines.push_back(Logf::Format(format, args));
    });
  }
};

TEST(JSONTest, RecordBytes) {
  Capture c;
  std::map<std::string, int> hi{{"OS", 1}, {"<x>", 2}};
  JSON(c.logf(), 1, "Hostinfo", hi);
  ASSERT_EQ(c.formats.size(), 1u);
  EXPECT_EQ(c.formats[0].size(), 12u);
  // The length is given because the format holds a NUL byte, at which a plain C string would end.
  EXPECT_EQ(c.formats[0], std::string_view("[v\0JSON]%d%s", 12));
  // The map iterates in key order and '<' sorts before 'O', so "<x>" comes first. The writer
  // escapes angle brackets.
  EXPECT_EQ(c.lines[0], std::string("[v\0JSON]1", 9) + R"({"Hostinfo":{"\u003cx\u003e":2,"OS":1}})");
}

TEST(JSONTest, LevelModTen) {
  Capture c;
  JSON(c.logf(), 11, "t", 5);
  JSON(c.logf(), -1, "t", 5);
  EXPECT_EQ(c.lines[0], std::string("[v\0JSON]1", 9) + R"({"t":5})");
  // The remainder keeps the sign in C++: 11 % 10 is 1 but -1 % 10 is -1, so the level takes two
  // characters and the head is 8 + 2 = 10 bytes.
  EXPECT_EQ(c.lines[1], std::string("[v\0JSON]-1", 10) + R"({"t":5})");
}

TEST(JSONTest, PrefixGoesInFrontOfTheMarker) {
  Capture c;
  JSON(WithPrefix(c.logf(), "control: "), 1, "controltime", std::string("x"));
  EXPECT_EQ(c.lines[0], std::string("control: [v\0JSON]1", 18) + R"({"controltime":"x"})");
}

TEST(JSONTest, EncodingFailure) {
  Capture c;
  JSON(c.logf(), 1, "bad", std::nan(""));
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_THAT(c.lines[0], ::testing::StartsWith(
                              "[unexpected]: failed to encode structured JSON log record of type \"bad\" / float64: "));
}

TEST(JSONTest, RecordsShareOneRateLimitBucket) {
  Capture c;
  platform::Time now = platform::Time::FromUnix(1);
  // With a burst of 2 and a stopped clock nothing refills: "a" leaves one token, "b" takes the
  // last and adds the note, "c" is dropped.
  Logf limited = RateLimitedFnWithClock(c.logf(), platform::Minute, 2, 10, [&] { return now; });
  JSON(limited, 1, "a", 1);
  JSON(limited, 1, "b", 2);
  JSON(limited, 1, "c", 3);
  ASSERT_EQ(c.lines.size(), 3u);  // two records and the last-token note
  EXPECT_THAT(c.lines[2], ::testing::StartsWith("[RATELIMIT] format("));
}

TEST(AsJSONTest, WritesJSONText) {
  Capture c;
  std::vector<int> v{1, 2};
  c.logf()("peers=%v ok=%s", AsJSON(v), AsJSON(std::string("y")));
  EXPECT_THAT(c.lines, ElementsAre(R"(peers=[1,2] ok="y")"));
  c.lines.clear();
  c.logf()("x=%v", AsJSON(INFINITY));
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_THAT(c.lines[0], ::testing::StartsWith("x=%!JSON-ERROR:"));
}

}  // namespace
}  // namespace vd::logger
