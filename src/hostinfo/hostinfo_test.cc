/*
 * Checks the environment rules, the record New builds, the hook order and the cloud resolver
 * table. The rules are tested through a map in place of the process environment, so those cases do
 * not depend on the machine. The other tests share process-wide state, such as the stored package
 * type and the registered hooks, which outlasts each test.
 */
#include "hostinfo/hostinfo.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

namespace vd::hostinfo {
namespace {

using Env = std::map<std::string, std::string>;

// A name missing from the map yields empty text, just as GetEnvType's own lookup does for an unset
// variable.
std::string Detect(const Env& env) {
  return DetectEnvType([&](const char* n) {
    auto it = env.find(n);
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(EnvType, FirstMatchingRowWins) {
  struct Case {
    Env env;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"PORT", "1"}, {"DYNO", "x"}}, "hr"},
      // Knative is tried before Heroku.
      {{{"PORT", "1"}, {"DYNO", "x"}, {"K_REVISION", "a"}, {"K_CONFIGURATION", "b"}, {"K_SERVICE", "c"}}, "kn"},
      // Knative needs all four.
      {{{"K_REVISION", "a"}, {"K_CONFIGURATION", "b"}, {"K_SERVICE", "c"}}, ""},
      {{{"AWS_EXECUTION_ENV", "AWS_ECS_FARGATE"}}, "fg"},
      {{{"AWS_EXECUTION_ENV", "AWS_ECS_EC2"}}, ""},
      {{{"AWS_LAMBDA_FUNCTION_NAME", "f"}, {"AWS_LAMBDA_FUNCTION_VERSION", "1"},
        {"AWS_LAMBDA_INITIALIZATION_TYPE", "on-demand"}, {"AWS_LAMBDA_RUNTIME_API", "x"}},
       "lm"},
      {{{"APPSVC_RUN_ZIP", "1"}, {"WEBSITE_STACK", "x"}, {"WEBSITE_AUTH_AUTO_AAD", "y"}}, "az"},
      {{{"FLY_APP_NAME", "a"}, {"FLY_REGION", "r"}}, "fly"},
      {{{"KUBERNETES_SERVICE_HOST", "h"}, {"KUBERNETES_SERVICE_PORT", "1"}}, "k8s"},
      {{{"VD_HOST_ENV", "dde"}}, "dde"},
      {{{"VD_HOST_ENV", "other"}}, ""},
      {{{"REPL_OWNER", "o"}, {"REPL_SLUG", "s"}}, "repl"},
      {{{"HASSIO_TOKEN", "t"}}, "haao"},
      // An empty variable counts as unset.
      {{{"PORT", ""}, {"DYNO", "x"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Detect(c.env), c.want);
}

// Compares against whatever was answered first, so it holds even when another test has already
// triggered detection through New.
TEST(EnvType, FirstAnswerIsKept) {
  ::unsetenv("FLY_APP_NAME");
  const std::string first = GetEnvType();
  ::setenv("FLY_APP_NAME", "a", 1);
  ::setenv("FLY_REGION", "r", 1);
  EXPECT_EQ(GetEnvType(), first);
  ::unsetenv("FLY_APP_NAME");
  ::unsetenv("FLY_REGION");
}

TEST(New, HostFields) {
  // Stored before New so that the slot, not detection, supplies the package type.
  SetPackage("vdnet");
  veldcfg::Hostinfo hi = New();
  EXPECT_EQ(hi.OS, "windows");
  EXPECT_EQ(hi.Package, "vdnet");
  EXPECT_EQ(hi.BuildArch, "amd64");
  EXPECT_FALSE(hi.IPNVersion.empty());
  EXPECT_EQ(hi.Hostname.find('.'), std::string::npos);
  // Three dot-separated numbers from the kernel (no fourth part off major 10).
  int dots = 0;
  for (char c : hi.OSVersion) dots += c == '.';
  EXPECT_EQ(dots, 2) << hi.OSVersion;
  EXPECT_EQ(hi.OSVersion, GetOSVersion());
  EXPECT_TRUE(hi.Cloud.empty());
}

TEST(New, HooksRunInOrder) {
  // The hooks are the process's: registered once, they outlive the test and
  // so write to a record that lives as long.
  static std::string seen;
  static std::once_flag once;
  // Registering again when the test is repeated in one process would run four hooks and give
  // "abm1abm1".
  std::call_once(once, [] {
    RegisterHostinfoNewHook([](veldcfg::Hostinfo& hi) { seen += "a"; hi.Machine = "m1"; });
    RegisterHostinfoNewHook([](veldcfg::Hostinfo& hi) { seen += "b" + hi.Machine; });
  });
  // Any earlier New call after registration has already appended to the text.
  seen.clear();
  veldcfg::Hostinfo hi = New();
  // The first hook adds "a" and sets Machine; the second adds "b" and then "m1", which proves that
  // it sees the first one's change.
  EXPECT_EQ(seen, "abm1");
  EXPECT_EQ(hi.Machine, "m1");
}

TEST(Cloud, Resolvers) {
  EXPECT_FALSE(ResolverIP("").IsValid());
  EXPECT_EQ(ResolverIP("aws").String(), "169.254.169.253");
  // A new draw on each call would make the two sides differ about half the time.
  EXPECT_EQ(ResolverIP("hetzner"), ResolverIP("hetzner"));  // picked once
  EXPECT_TRUE(HasInternalTLD("gcp"));
  EXPECT_FALSE(HasInternalTLD("azure"));
}

}  // namespace
}  // namespace vd::hostinfo
