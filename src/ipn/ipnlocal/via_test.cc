// 4via6: the knob's set of allowed local targets, which embedded targets
// may be reached, and the backend's two questions.

#include "ipn/ipnlocal/via.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "envknob/envknob.h"
#include "net/routelimits/routelimits.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/metric/metric.h"

namespace vd::ipnlocal {
namespace {

using platform::net::Addr;
using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

// The via address of site 7 that embeds ip.
Addr Via(const std::string& ip) {
  const auto v4 = MustParseAddr(ip).As4();
  std::array<uint8_t, 16> b = MustParseAddr("fd7a:115c:a1e0:b1a::").As16();
  b[11] = 7;
  for (int i = 0; i < 4; ++i) b[12 + i] = v4[i];
  return Addr::From16(b);
}

TEST(ViaTest, TheKnobsSetOfAllowedLocalTargets) {
  struct Case {
    const char* text;
    bool has_set;
    std::vector<const char*> in, out;
    std::string err;
  };
  const Case cases[] = {
      {"", false, {}, {"169.254.1.1"}, ""},
      {"  ", false, {}, {"169.254.1.1"}, ""},
      {" 169.254.1.0/24 , , fd00::/8 ", true, {"169.254.1.1", "169.254.1.255"}, {"169.254.2.1"},
       "rejecting VD_4VIA6_ALLOW_LOCAL prefix fd00::/8: not IPv4"},
      {"169.254.9.1-169.254.9.3", true, {"169.254.9.2"}, {"169.254.9.4"}, ""},
      {"169.254.169.254", true, {"169.254.169.254"}, {"169.254.169.253"}, ""},
      {"fe80::1-fe80::9,::1,bogus", true, {}, {"169.254.1.1"},
       "rejecting VD_4VIA6_ALLOW_LOCAL range fe80::1-fe80::9: not IPv4\n"
       "rejecting VD_4VIA6_ALLOW_LOCAL address ::1: not IPv4\n"
       "rejecting VD_4VIA6_ALLOW_LOCAL value \"bogus\": not a range, prefix, or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [set, err] = generateViaTargetAdditions(c.text);
    EXPECT_EQ(set.has_value(), c.has_set);
    EXPECT_EQ(err ? err.Message() : "", c.err);
    for (const char* a : c.in) EXPECT_TRUE(set && set->Contains(MustParseAddr(a))) << a;
    for (const char* a : c.out) EXPECT_FALSE(set && set->Contains(MustParseAddr(a))) << a;
  }
}

TEST(ViaTest, WhichEmbeddedTargetsMayBeReached) {
  struct Case {
    const char* knob;
    const char* target;
    bool want;
  };
  const Case cases[] = {
      {"", "10.1.2.3", true},
      {"", "192.168.1.9", true},
      {"", "169.254.1.1", false},
      {"169.254.1.0/24", "169.254.1.1", true},
      {"169.254.1.0/30", "169.254.1.9", false},
      {"", "127.0.0.1", false},
      {"", "100.64.0.1", false},
      {"", "169.254.169.254", false},
      {"169.254.169.254", "169.254.169.254", true},
      {"", "224.0.0.5", false},
      {"", "fd00::1", false},
      {"::/0", "2001:db8::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.knob) + " " + c.target);
    auto [set, _] = generateViaTargetAdditions(c.knob);
    EXPECT_EQ(viaTargetAllowedWith(set, MustParseAddr(c.target)), c.want);
    EXPECT_EQ(viaRefusedTargets(set).Contains(MustParseAddr(c.target)), !c.want) << "the ranges of the fast path";
  }
}

// The fast path's ranges answer as the reference does at the edges of every
// refused range, with and without allowed exceptions inside them.
TEST(ViaTest, TheRefusedRangesAgreeWithTheReference) {
  for (const char* knob : {"", "169.254.1.0/24", "127.0.0.1-127.0.0.9, 100.64.0.0/10", "0.0.0.0/0"}) {
    SCOPED_TRACE(knob);
    auto [set, err] = generateViaTargetAdditions(knob);
    ASSERT_FALSE(err);
    const viaRefusedTargets refused(set);
    std::vector<Addr> probes = {MustParseAddr("0.0.0.0"), MustParseAddr("255.255.255.255"),
                                MustParseAddr("10.1.2.3"), MustParseAddr("::1")};
    for (const auto& r : routelimits::DisallowedSet().Ranges()) {
      if (!r.From().Is4()) continue;
      probes.push_back(r.From());
      probes.push_back(r.To());
      probes.push_back(r.From().Prev());
      probes.push_back(r.To().Next());
    }
    if (set) {
      for (const auto& r : set->Ranges()) {
        probes.push_back(r.From());
        probes.push_back(r.To());
        probes.push_back(r.From().Prev());
        probes.push_back(r.To().Next());
      }
    }
    for (const Addr& a : probes) {
      if (!a.IsValid()) continue;
      EXPECT_EQ(!refused.Contains(a), viaTargetAllowedWith(set, a)) << a.String();
    }
  }
}

class ViaBackendTest : public BackendTest {
 protected:
  void SetUp() override { Make(); }
};

TEST_F(ViaBackendTest, TheBackendsTwoQuestions) {
  const Addr served = Via("10.1.2.3");
  EXPECT_FALSE(b->ShouldHandleViaIP(served)) << "before any preferences were applied";
  ipn::Prefs p = ipn::NewPrefs();
  p.AdvertiseRoutes = {MustParsePrefix("fd7a:115c:a1e0:b1a:0:7:a01:200/120"), MustParsePrefix("10.9.0.0/16")};
  peer->SetAtomicValuesFromPrefs(ipn::PrefsView(&p));
  EXPECT_TRUE(b->ShouldHandleViaIP(served));
  EXPECT_FALSE(b->ShouldHandleViaIP(Via("10.1.3.3")));
  EXPECT_FALSE(b->ShouldHandleViaIP(MustParseAddr("10.9.0.1"))) << "not a via route";

  struct Case {
    Addr ip;
    bool want;
  };
  const Case cases[] = {
      {served, true},
      {Via("169.254.1.1"), false},
      {Via("127.0.0.1"), false},
      {Via("100.64.0.1"), false},
      {MustParseAddr("2001:db8::1"), false},  // outside the via range: not IPv4
      {MustParseAddr("10.1.2.3"), true},      // taken as it is
  };
  for (const Case& c : cases) EXPECT_EQ(b->ShouldForwardToVia(c.ip), c.want) << c.ip.String();
}

// The knob's set is made once per process: each case runs in a child
// process of its own, which starts with the knob set.
TEST(ViaKnobDeathTest, TheKnobCountsAndAllowsWhatItNames) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        envknob::Setenv("VD_4VIA6_ALLOW_LOCAL", "169.254.1.0/24, , fd00::/8");
        const bool ok = viaTargetAllowed(MustParseAddr("169.254.1.7")) &&
                        !viaTargetAllowed(MustParseAddr("169.254.2.7")) &&
                        vdtest::MetricValue("4via6_allow_local") == 1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "rejecting VD_4VIA6_ALLOW_LOCAL prefix fd00::/8: not IPv4");
  EXPECT_EXIT(
      {
        envknob::Setenv("VD_4VIA6_ALLOW_LOCAL", "bogus");
        const bool ok =
            !viaTargetAllowed(MustParseAddr("169.254.1.7")) && vdtest::MetricValue("4via6_allow_local") == 1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "not a range, prefix, or address");
  EXPECT_EXIT(
      {
        envknob::Setenv("VD_4VIA6_ALLOW_LOCAL", "");
        const bool ok = viaTargetAllowed(MustParseAddr("10.0.0.1")) && vdtest::MetricValue("4via6_allow_local") == 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vd::ipnlocal
