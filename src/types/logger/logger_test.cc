/*
 * Checks formatting, dropping, prefixing and self-writing arguments through sinks that collect
 * whole lines.
 */
#include "types/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/log.h"

namespace vd::logger {
namespace {

using ::testing::ElementsAre;

// Collects formatted lines.
struct Sink {
  // Owned copies, because the view handed to the sink refers to text that is gone once the call
  // returns.
  std::vector<std::string> lines;
  Logf logf() {
    return Logf::FromLines([this](std::string_view l) { lines.emplace_back(l); });
  }
};

TEST(LogfTest, FormatsWithVerbs) {
  Sink s;
  s.logf()("peer %s mtu=%d %q", "nodekey:ab", 1280, "x\ty");
  EXPECT_THAT(s.lines, ElementsAre("peer nodekey:ab mtu=1280 \"x\\ty\""));
}

TEST(LogfTest, EmptyAndDiscardDropLines) {
  Logf empty;
  empty("x %d", 1);  // must not crash
  EXPECT_FALSE(empty);
  Logf d = DiscardLogf();
  d("x %d", 1);
  EXPECT_TRUE(d);
}

TEST(LogfTest, ArgumentsConsumedBeforeReturn) {
  Sink s;
  Logf logf = s.logf();
  std::string arg = "first";
  logf("%s", arg);
  arg = "second";  // storage reused afterwards
  EXPECT_THAT(s.lines, ElementsAre("first"));
}

TEST(WithPrefixTest, PrefixJoinsTheFormat) {
  Sink s;
  // The inner wrapper adds its prefix last, so "wgengine: " lands in front of "[v1] ".
  Logf logf = WithPrefix(WithPrefix(s.logf(), "wgengine: "), "[v1] ");
  logf("backoff: %d msec", 250);
  EXPECT_THAT(s.lines, ElementsAre("wgengine: [v1] backoff: 250 msec"));
  s.lines.clear();
  // A verb in the prefix consumes an argument.
  WithPrefix(s.logf(), "%s: ")("x=%d", 5);
  ASSERT_EQ(s.lines.size(), 1u);
  // The joined format is "%s: x=%d": the prefix's %s takes the 5, leaving nothing for %d.
  EXPECT_EQ(s.lines[0], "%!s(int=5): x=%!d(MISSING)");
}

TEST(ArgWriterTest, WritesAtTheVerbsPlace) {
  Sink s;
  ArgWriter w([](ArgWriter::Writer& out) {
    out.Write("peers=");
    out.WriteByte('3');
  });
  // A long text checks that an argument's output is neither cut short nor misplaced.
  std::string big(3000, 'z');
  ArgWriter large([&](ArgWriter::Writer& out) { out.Write(big); });
  s.logf()("[%v] [%s]", w, large);
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0], "[peers=3] [" + big + "]");
}

TEST(StdLogfTest, WritesToStandardLogger) {
  std::vector<std::string> lines;
  platform::log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  StdLogf()("hello %d", 7);
  // The output function refers to the local lines, so it must be removed before the test returns.
  platform::log::SetOutput(nullptr);
  // The newline comes from the standard logger, as the format has none.
  EXPECT_THAT(lines, ElementsAre("hello 7\n"));
}

}  // namespace
}  // namespace vd::logger
