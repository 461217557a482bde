/*
 * Reports policy reads for device and user settings and checks the metric values and log lines
 * that come out. One process-wide recorder receives both, through the metric hooks and the
 * logger's output, and the tests share it. Because its contents carry over from test to test, each
 * test that reports or logs uses its own setting key or drains the recorded lines. The expected
 * names begin with "windows", so the checks hold for that platform name.
 */
#include "util/syspolicy/metrics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/sync/mutex.h"
#include "util/syspolicy/loggerx/loggerx.h"

namespace vd::syspolicy::metrics {
namespace {

using setting::Definition;
using setting::Origin;
using setting::PolicyScope;
using setting::RawValue;
using setting::Scope;

// What the metrics hooks and the standard logger saw. Metrics are made once
// per process with the hooks of that moment, so the hooks are set once.
struct Seen {
  platform::Mutex mu;
  std::map<std::string, int64_t> values GUARDED_BY(mu);  // by metric name
  std::vector<std::string> lines GUARDED_BY(mu);

  int64_t Value(const std::string& name) {
    platform::MutexLock lock(mu);
    auto it = values.find(name);
    // -1 marks a metric that never reported, which keeps it apart from a gauge at 0.
    return it == values.end() ? -1 : it->second;
  }
  bool Has(const std::string& name) {
    platform::MutexLock lock(mu);
    return values.contains(name);
  }
  std::vector<std::string> TakeLines() {
    platform::MutexLock lock(mu);
    // Leaves the list empty, so each check sees only the lines written since the last take.
    return std::exchange(lines, {});
  }
};

Seen& TheSeen() {
  // Never deleted, because the hooks and the log output keep the raw pointer for the rest of the
  // process. A test must call this before its first report, or the metrics would be made without
  // these hooks.
  static Seen* seen = [] {
    auto* s = new Seen;
    SetHooksForTest(
        [s](const std::string& name, int, int64_t v) {
          platform::MutexLock lock(s->mu);
          // A name not seen before starts at 0, so the first Add(1) gives 1.
          s->values[name] += v;
        },
        [s](const std::string& name, int, int64_t v) {
          platform::MutexLock lock(s->mu);
          s->values[name] = v;
        });
    platform::log::SetOutput([s](std::string_view line) {
      platform::MutexLock lock(s->mu);
      s->lines.emplace_back(line);
    });
    return s;
  }();
  return *seen;
}

TEST(MetricNamesTest, Names) {
  EXPECT_TRUE(ShouldReport());
  EXPECT_EQ(MetricName({"", "any"}), "windows_syspolicy_any");
  EXPECT_EQ(MetricName({"user", "errors"}), "windows_syspolicy_user_errors");
  EXPECT_EQ(MetricName({"AlwaysOn_Enabled", "profile", "error"}), "windows_syspolicy_AlwaysOn_Enabled_profile_error");
  EXPECT_EQ(MetricScopeName(Scope::kDevice), "");
  EXPECT_EQ(MetricScopeName(Scope::kProfile), "profile");
}

TEST(MetricReportsTest, DeviceSetting) {
  Seen& seen = TheSeen();
  const Definition d("AlwaysOn.Enabled", Scope::kDevice, setting::Type::kBoolean);
  const Origin dev(PolicyScope::Device(), "Registry");
  ReportConfigured(dev, &d, RawValue(true));
  EXPECT_EQ(seen.Value("windows_syspolicy_AlwaysOn_Enabled"), 1);
  EXPECT_EQ(seen.Value("windows_syspolicy_AlwaysOn_Enabled_error"), 0);
  EXPECT_EQ(seen.Value("windows_syspolicy_any"), 1);
  EXPECT_FALSE(seen.Has("windows_syspolicy_AlwaysOn_Enabled_user"));  // device-only setting
  EXPECT_EQ(seen.TakeLines(),
            std::vector<std::string>{"syspolicy: [v2] Registry (Device)(\"AlwaysOn.Enabled\") = true\n"});

  // The errors counter is the process's and counts on across runs.
  const int64_t errors = std::max<int64_t>(0, seen.Value("windows_syspolicy_errors"));
  ReportError(dev, &d, platform::NewError("boom"));
  // An error also clears the "is set" gauge that the report above had raised.
  EXPECT_EQ(seen.Value("windows_syspolicy_AlwaysOn_Enabled"), 0);
  EXPECT_EQ(seen.Value("windows_syspolicy_AlwaysOn_Enabled_error"), 1);
  EXPECT_EQ(seen.Value("windows_syspolicy_errors"), errors + 1);
  EXPECT_EQ(seen.TakeLines(), std::vector<std::string>{"syspolicy: Registry (Device)(\"AlwaysOn.Enabled\"): boom\n"});

  // A user-scope read of a device-only setting: no per-setting gauge, but
  // the scope's metrics and the log line.
  const Origin user(PolicyScope::User("u"));
  // The counter reads -1 before its first report; raising that to 0 makes the expected value 1 on
  // a first run and one more on each repeat.
  const int64_t user_errors = std::max<int64_t>(0, seen.Value("windows_syspolicy_user_errors"));
  ReportError(user, &d, platform::NewError("denied"));
  // Still 1 from the device error above: the user-scope read must not touch the device gauge.
  EXPECT_EQ(seen.Value("windows_syspolicy_AlwaysOn_Enabled_error"), 1);
  EXPECT_FALSE(seen.Has("windows_syspolicy_AlwaysOn_Enabled_user_error"));
  EXPECT_EQ(seen.Value("windows_syspolicy_user_errors"), user_errors + 1);
  EXPECT_EQ(seen.TakeLines().size(), 1u);
  ReportConfigured(user, &d, RawValue(false));
  // The scope counts as configured although this setting has no gauge for it.
  EXPECT_EQ(seen.Value("windows_syspolicy_user_any"), 1);

  ReportNotConfigured(dev, &d);
  EXPECT_EQ(seen.Value("windows_syspolicy_AlwaysOn_Enabled"), 0);
  EXPECT_EQ(seen.Value("windows_syspolicy_AlwaysOn_Enabled_error"), 0);
  // ReportNotConfigured left the scope's gauge at 1; Reset is what brings it to 0.
  Reset(dev);
  EXPECT_EQ(seen.Value("windows_syspolicy_any"), 0);
  // Drops the remaining lines so that they do not show up in another test's checks.
  seen.TakeLines();
}

TEST(MetricReportsTest, UserSettingHasAGaugePerScope) {
  Seen& seen = TheSeen();
  const Definition d("Dir/Some.Key", Scope::kUser, setting::Type::kString);
  // Entry 1 of the setting's three scope entries, hence the "_profile" names.
  ReportConfigured(Origin(PolicyScope::Profile("p")), &d, RawValue(std::string("x")));
  EXPECT_EQ(seen.Value("windows_syspolicy_Dir_Some_Key_profile"), 1);
  EXPECT_EQ(seen.Value("windows_syspolicy_Dir_Some_Key_profile_error"), 0);
  EXPECT_EQ(seen.Value("windows_syspolicy_profile_any"), 1);
  ReportError(Origin(PolicyScope::User("u")), &d, platform::NewError("e"));
  EXPECT_EQ(seen.Value("windows_syspolicy_Dir_Some_Key_user_error"), 1);
  // A key that differs only in "." and "/" shares the metrics.
  const Definition twin("Dir.Some/Key", Scope::kUser, setting::Type::kString);
  // The twin has its own entry by key, but its metric names come out the same, so it gets the same
  // gauges and clears the error that d reported.
  ReportNotConfigured(Origin(PolicyScope::User("u")), &twin);
  EXPECT_EQ(seen.Value("windows_syspolicy_Dir_Some_Key_user_error"), 0);
  seen.TakeLines();
}

TEST(LoggerTest, Prefixes) {
  Seen& seen = TheSeen();
  // Drains what earlier tests may have logged, since the final check compares the whole list.
  seen.TakeLines();
  loggerx::Printf()("a %d", 1);
  loggerx::Verbosef()("b");
  loggerx::SetDebugLoggingEnabled(true);
  loggerx::Verbosef()("c");
  // The flag is process-wide; left on, it would break the "[v2]" line the device test expects on a
  // repeated run.
  loggerx::SetDebugLoggingEnabled(false);
  EXPECT_EQ(seen.TakeLines(), (std::vector<std::string>{"syspolicy: a 1\n", "syspolicy: [v2] b\n", "syspolicy: c\n"}));
}

}  // namespace
}  // namespace vd::syspolicy::metrics
