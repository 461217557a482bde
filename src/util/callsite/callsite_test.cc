/*
 * Checks that a defaulted site argument records the caller's line, and that paths split into
 * package and base name.
 */
#include "util/callsite/callsite.h"

#include <gtest/gtest.h>

namespace vd::callsite {
namespace {

// The default argument is evaluated where Here() is called, so the result names that line and not
// this one.
CallSite Here(CallSite site = CallSite()) { return site; }

TEST(CallSiteTest, NamesTheCaller) {
  // The + 1 means the next line, so the call must stay directly below.
  const unsigned line = __LINE__ + 1;
  CallSite s = Here();
  EXPECT_EQ(s.line, line);
  EXPECT_EQ(PackageOf(s.file), (std::pair<std::string, std::string>{"util/callsite", "callsite_test.cc"}));
}

TEST(CallSiteTest, PackageOfPaths) {
  struct Case {
    const char* file;
    const char* pkg;
    const char* base;
  } cases[] = {
      {"/work/x/src/net/netmon/netmon.cc", "net/netmon", "netmon.cc"},
      {"src/health/health.cc", "health", "health.cc"},
      {"/a/src/b/src/util/eventbus/x.cc", "util/eventbus", "x.cc"},
      {"/work/bench/eventbus/bus_bench.cc", "eventbus", "bus_bench.cc"},
      {"src/top.cc", "", "top.cc"},
      {"/w/src/top.cc", "", "top.cc"},
      {"plain.cc", "", "plain.cc"},
  };
  for (const auto& c : cases) {
    auto [pkg, base] = PackageOf(c.file);
    EXPECT_EQ(pkg, c.pkg) << c.file;
    EXPECT_EQ(base, c.base) << c.file;
  }
}

}  // namespace
}  // namespace vd::callsite
