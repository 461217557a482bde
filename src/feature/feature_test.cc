/*
 * Checks name parsing, registration, hook filling and the auto-update answer. Tests of pure string
 * functions stand alone, while those that reach the disabled set share a fixture that fixes the
 * environment before the first read. The registry and the auto-update hook last as long as the
 * process, so steps that may happen once are held behind once-flags, and misuse that stops the
 * process runs in death tests.
 */
#include "feature/feature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "feature/featureknob/featureknob.h"

namespace vd::feature {
namespace {

// The disabled set is read once per process: every test that reaches it
// goes through this fixture, which sets the knob first.
class FeatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool once = [] {
      // Mixes case, spaces, an empty entry and two spellings on purpose. "portmapper" and
      // "port_mapper" normalise to different names, so the set ends up with three entries.
      setenv("VD_DISABLE_FEATURE", "portmapper, VD_OMIT_ACME,,port_mapper", 1);
      unsetenv("VD_TEST_ALLOW_AUTO_UPDATE");
      return true;
    }();
    (void)once;
  }
};

TEST(FeatureNames, NormalizeAndParse) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" VD_OMIT_Port_Mapper ,,acme", {"port-mapper", "acme"}},
      {"VD_OMIT_USEPROXY, c2n", {"useproxy", "c2n"}},
      {"port_mapper", {"port-mapper"}},
      {" , ,", {}},
      {"vd_omit_", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDisabled(c.in), c.want) << c.in;
}

TEST(FeatureNames, FeatureOfFile) {
  EXPECT_EQ(FeatureOfFile("/w/src/feature/portmapper/portmapper.cc"), "portmapper");
  EXPECT_EQ(FeatureOfFile("/w/src/feature/acme/sub/x.cc"), "acme");
  EXPECT_EQ(FeatureOfFile("src/feature/c2n.v2/x.cc"), "c2n");
  EXPECT_EQ(FeatureOfFile("/w/src/feature/feature.cc"), "");  // the package itself
  EXPECT_EQ(FeatureOfFile("/w/src/ipn/ipnlocal/local.cc"), "");
  // "feature" counts only as the first element of the package path, not further down.
  EXPECT_EQ(FeatureOfFile("/w/src/net/feature/x/y.cc"), "");
}

TEST_F(FeatureTest, DisabledFeaturesDoNotRegister) {
  // The order is bytewise, not that of the variable: '-' sorts before 'm', which puts
  // "port-mapper" ahead of "portmapper".
  EXPECT_EQ(EnvDisabled(), (std::vector<std::string>{"acme", "port-mapper", "portmapper"}));
  EXPECT_TRUE(Disabled("PortMapper"));
  EXPECT_TRUE(Disabled("vd_omit_acme"));
  EXPECT_FALSE(Disabled("c2n"));
  EXPECT_FALSE(Register("portmapper"));
  EXPECT_FALSE(IsRegistered("portmapper"));
  // Registered once per process (a second registration is fatal), however
  // often the test runs in it.
  static std::once_flag once;
  std::call_once(once, [] { EXPECT_TRUE(Register("test-c2n")); });
  EXPECT_TRUE(IsRegistered("test-c2n"));
  EXPECT_FALSE(IsRegistered("remoteconfig"));
  EXPECT_EQ(Registered().count("test-c2n"), 1u);
  EXPECT_EQ(Registered().count("portmapper"), 0u);
}

TEST_F(FeatureTest, FillingsFromDisabledFeatureCodeAreSkipped) {
  struct Case {
    const char* file;
    bool filled;
  } cases[] = {
      {"/w/src/feature/acme/acme.cc", false},
      {"/w/src/feature/portmapper/sub/pm.cc", false},
      {"/w/src/feature/c2n/c2n.cc", true},
      {"/w/src/ipn/ipnlocal/local.cc", true},
      {"/w/src/feature/feature_extra.cc", true},
  };
  for (const auto& c : cases) {
    Hook<int(int)> h;
    // The explicit CallSite stands in for a caller in that file; without it the default would name
    // this test's own file and nothing would be skipped.
    h.Set([](int x) { return x + 1; }, CallSite(c.file, 1));
    EXPECT_EQ(h.IsSet(), c.filled) << c.file;
    EXPECT_EQ(static_cast<bool>(h.GetOrNil()), c.filled) << c.file;
    Hooks<void()> hs;
    hs.Add([] {}, CallSite(c.file, 1));
    EXPECT_EQ(hs.Fns().size(), c.filled ? 1u : 0u) << c.file;
  }
  Hook<int(int)> h;
  h.Set([](int x) { return x * 2; });  // from this test's own file: always
  auto [f, ok] = h.GetOk();
  ASSERT_TRUE(ok);
  EXPECT_EQ(f(21), 42);
  Hooks<int()> list;
  list.Add([] { return 1; });
  list.Add([] { return 2; });
  int sum = 0;
  // Builds a number from the results to show the order of the calls: 1, then 1 * 10 + 2 = 12; the
  // reverse order would give 21.
  for (const auto& fn : list) sum = sum * 10 + fn();
  EXPECT_EQ(sum, 12);
}

TEST_F(FeatureTest, MisuseStops) {
  // In this style the child process starts the test binary afresh and runs the test up to the
  // death statement. "dup-feature" is therefore entered in the child's registry and never in the
  // parent's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Register("dup-feature");
        Register("dup-feature");
      },
      "duplicate feature registration for dup-feature");
  EXPECT_DEATH(
      {
        Hook<void()> h;
        h.Set([] {});
        h.Set([] {});
      },
      "Set on already-set feature hook");
  EXPECT_DEATH(Hook<void()>().Set(nullptr), "Set with zero value");
  EXPECT_DEATH(Hooks<void()>().Add(nullptr), "Add with zero value");
}

TEST_F(FeatureTest, AutoUpdate) {
  EXPECT_TRUE(AutoUpdateOverride("1"));
  for (const char* v : {"true", "01", "", "1 "}) EXPECT_FALSE(AutoUpdateOverride(v)) << v;
  // The hook is the process's and is set once: it is empty before that.
  static std::once_flag once;
  // The unset answer has to be checked before Set, as the hook cannot be emptied again; on a
  // repeated run the block is skipped and the hook still answers true.
  std::call_once(once, [] {
    EXPECT_FALSE(CanAutoUpdate());
    HookCanAutoUpdate().Set([] { return true; });
  });
  EXPECT_TRUE(CanAutoUpdate());
}

TEST(FeatureKnobTest, Answers) {
  EXPECT_EQ(featureknob::CanRunVeldrosinSSH().Message(), "The Veldrosin SSH server is not supported on windows");
  // An error that tests false means there is no error, so the feature can be used.
  EXPECT_FALSE(featureknob::CanUseExitNode());
}

}  // namespace
}  // namespace vd::feature
