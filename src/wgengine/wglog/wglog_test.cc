#include "wgengine/wglog/wglog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "envknob/envknob.h"
#include "vdtest/loglines/loglines.h"

namespace vd::wglog {
namespace {

const std::string kAlice = "peer(AAAA\u2026AAAA)";
const std::string kStranger = "peer(BBBB\u2026BBBB)";

struct Fixture {
  vdtest::LogLines log;
  std::map<std::string, int> lookups;
  Logger l{log.Logf(), [this](const std::string& peer) -> std::pair<std::string, bool> {
             ++lookups[peer];
             if (peer == kAlice) return {"alice", true};
             return {"", false};
           }};
};

TEST(WGLog, FiltersAndNamesLines) {
  struct Case {
    bool verbose;
    std::string format;
    std::string arg;
    std::string want;  // empty: dropped
  };
  const std::vector<Case> cases = {
      {true, "%v - Routine: sequential sender - started", kAlice, ""},
      {true, "%v - Routine: receive incoming v4 - started", kAlice, "wg: [v2] alice - Routine: receive incoming v4 - started"},
      {true, "%v - Failed to send data packet: %v", kAlice, ""},
      {true, "Interface up requested%v", "", ""},
      {true, "Interface down requested%v", "", ""},
      {true, "%v - Adding allowedip", kAlice, ""},
      {true, "%v - Starting", kAlice, "wg: [v2] alice - Starting"},
      {false, "%v - Handshake did not complete", kAlice, "wg: alice - Handshake did not complete"},
      {true, "%v - Starting", kStranger, "wg: [v2] " + kStranger + " - Starting"},
      {true, "%v - Starting", "peer(unclosed", "wg: [v2] peer(unclosed - Starting"},
  };
  for (const Case& c : cases) {
    Fixture f;
    const device::Logger& d = f.l.DeviceLogger();
    if (c.verbose) {
      d.Verbosef(c.format, c.arg);
    } else {
      d.Errorf(c.format, c.arg);
    }
    const std::vector<std::string> lines = f.log.Take();
    if (c.want.empty()) {
      EXPECT_TRUE(lines.empty()) << c.format << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.format;
      EXPECT_EQ(lines[0], c.want);
    }
  }
}

TEST(WGLog, CachesOnlyFoundNamesUntilInvalidate) {
  Fixture f;
  const device::Logger& d = f.l.DeviceLogger();
  std::string caller_arg = kAlice;
  for (int i = 0; i < 3; ++i) d.Verbosef("%v and %v - Starting", caller_arg, kStranger);
  EXPECT_EQ(f.lookups[kAlice], 1);     // then from the cache
  EXPECT_EQ(f.lookups[kStranger], 3);  // not found: asked again every time
  EXPECT_EQ(caller_arg, kAlice);       // the caller's argument is left alone
  EXPECT_EQ(f.log.Lines().back(), "wg: [v2] alice and " + kStranger + " - Starting");

  f.l.Invalidate();
  d.Verbosef("%v - Starting", kAlice);
  EXPECT_EQ(f.lookups[kAlice], 2);
}

TEST(WGLog, RawKnobPassesEverythingUnchanged) {
  envknob::Setenv("VD_DEBUG_RAW_WGLOG", "true");
  Fixture f;
  envknob::Setenv("VD_DEBUG_RAW_WGLOG", "");
  f.l.DeviceLogger().Verbosef("%v - Routine: sequential sender - started", kAlice);
  f.l.DeviceLogger().Errorf("%v - Failed to send data packet", kAlice);
  EXPECT_EQ(f.log.Lines(), (std::vector<std::string>{"wg: [v2] " + kAlice + " - Routine: sequential sender - started",
                                                     "wg: " + kAlice + " - Failed to send data packet"}));
  EXPECT_TRUE(f.lookups.empty());
}

TEST(WGLog, WithoutLookupPassesNamesUnchanged) {
  vdtest::LogLines log;
  Logger l(log.Logf(), nullptr);
  l.DeviceLogger().Verbosef("%v - Starting", kAlice);
  l.DeviceLogger().Verbosef("%v - Routine: sequential sender - started", kAlice);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"wg: [v2] " + kAlice + " - Starting"});
}

}  // namespace
}  // namespace vd::wglog
