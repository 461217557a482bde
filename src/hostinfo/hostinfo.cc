/*
 * Gathers facts about the host into one Hostinfo record and also answers for single facts. New
 * calls the getters one after another, then runs the registered hooks over the filled record. For
 * the package type, system version and host name, an empty process-wide slot leads on to a
 * registry, kernel or system query; the environment type is detected from process variables and
 * then kept in its slot. ResolverIP and HasInternalTLD work from a cloud name the caller passes
 * in.
 */
#include "hostinfo/hostinfo.h"

#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

#include "envknob/envknob.h"
#include "hostinfo/sys.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/mutex.h"
#include "syncs/atomic_value.h"
#include "types/lazy/lazy.h"
#include "util/dnsname/dnsname.h"
#include "util/winutil/winutil.h"
#include "version/buildinfo.h"
#include "version/sys.h"
#include "version/version.h"

namespace vd::hostinfo {

namespace {

// Fact slots. Only the package type and the environment type are written in
// this program; the others stay empty and their readers fall through.
syncs::AtomicValue<std::string>& PackageSlot() {
  // Built on the first call, which C++ makes thread-safe, so a slot does not depend on the order
  // in which static objects are initialized. The other slot accessors work the same way.
  static syncs::AtomicValue<std::string> v;
  return v;
}
syncs::AtomicValue<std::string>& EnvTypeSlot() {
  static syncs::AtomicValue<std::string> v;
  return v;
}
syncs::AtomicValue<std::string>& AppTypeSlot() {
  static syncs::AtomicValue<std::string> v;
  return v;
}
syncs::AtomicValue<std::string>& OSVersionSlot() {
  static syncs::AtomicValue<std::string> v;
  return v;
}
syncs::AtomicValue<std::string>& DeviceModelSlot() {
  static syncs::AtomicValue<std::string> v;
  return v;
}
syncs::AtomicValue<std::string>& FirewallModeSlot() {
  static syncs::AtomicValue<std::string> v;
  return v;
}
syncs::AtomicValue<std::string>& HostnameOverrideSlot() {
  static syncs::AtomicValue<std::string> v;
  return v;
}

// Entries are only ever appended, so the vector's order is the registration order.
struct Hooks {
  platform::Mutex mu;
  std::vector<std::function<void(veldcfg::Hostinfo&)>> fns GUARDED_BY(mu);
};
Hooks& NewHooks() {
  static Hooks h;
  return h;
}

std::string ComputeOSVersion() {
  auto v = sys::GetKernelVersion();
  if (!v.ok()) return std::string();
  // The mask keeps the low 16 bits of the build number: 65537 would print as 1.
  std::string s = platform::Sprintf("%d.%d.%d", v->major, v->minor, v->build & 0xffff);
  // Only major version 10 gets a fourth part: 10.0.19045 with revision 3 becomes "10.0.19045.3".
  // When the revision cannot be read, the three-part text stands.
  if (v->major == 10) {
    if (auto ubr = sys::UpdateBuildRevision(); ubr.ok()) s += platform::Sprintf(".%d", *ubr);
  }
  return s;
}

// The first match wins, and the registry is read only after both package managers are ruled out.
// An unknown executable path ends the search with an empty answer.
std::string ComputeInstallType() {
  if (sys::ChocolateyInstalled()) return "choco";
  auto exe = version::ExecutablePath();
  if (!exe.ok()) return std::string();
  if (auto scoop = sys::ScoopAppDir(); scoop.ok() && exe->starts_with(*scoop)) return "scoop";
  if (winutil::GetRegInteger("MSI") == 1) {
    std::string dist = winutil::GetRegString("MSIDist");
    return dist.empty() ? std::string("msi") : "msi/" + dist;
  }
  return std::string();
}

std::string PackageType() {
  std::string p = PackageSlot().Load();
  // A stored package type beats detection, and an empty one counts as not set.
  if (!p.empty()) return p;
  static lazy::SyncValue<std::string> platform_type;
  p = platform_type.Get(ComputeInstallType);
  // The detected type goes into the slot, so later calls return at the first check. An empty
  // result is not stored; the lazy value remembers it instead.
  if (!p.empty()) PackageSlot().Store(p);
  return p;
}

std::string ArchVariant() {
  const auto& bi = version::ReadBuildInfo();
  if (!bi) return std::string();
  auto it = bi->Settings.find("GOAMD64");
  return it == bi->Settings.end() ? std::string() : it->second;
}

// The short release identifier of the build tools.
std::string ToolchainVersion() {
#if defined(__clang__)
  return platform::Sprintf("clang%d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
#else
  return platform::Sprintf("gcc%d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
}

bool Set(const std::function<std::string(const char*)>& getenv, const char* name) { return !getenv(name).empty(); }

}  // namespace

// Rows are tried from top to bottom, so their order is part of the rule. PORT belongs to two rows:
// with PORT, DYNO and the three K_ variables set, the answer is "kn", not "hr".
EnvType DetectEnvType(const std::function<std::string(const char*)>& env) {
  auto set = [&](const char* n) { return Set(env, n); };
  if (set("K_REVISION") && set("K_CONFIGURATION") && set("K_SERVICE") && set("PORT")) return "kn";
  if (set("AWS_LAMBDA_FUNCTION_NAME") && set("AWS_LAMBDA_FUNCTION_VERSION") &&
      set("AWS_LAMBDA_INITIALIZATION_TYPE") && set("AWS_LAMBDA_RUNTIME_API"))
    return "lm";
  if (set("PORT") && set("DYNO")) return "hr";
  if (set("APPSVC_RUN_ZIP") && set("WEBSITE_STACK") && set("WEBSITE_AUTH_AUTO_AAD")) return "az";
  if (env("AWS_EXECUTION_ENV") == "AWS_ECS_FARGATE") return "fg";
  if (set("FLY_APP_NAME") && set("FLY_REGION")) return "fly";
  if (set("KUBERNETES_SERVICE_HOST") && set("KUBERNETES_SERVICE_PORT")) return "k8s";
  if (env("VD_HOST_ENV") == "dde") return "dde";
  if (set("REPL_OWNER") && set("REPL_SLUG")) return "repl";
  if (set("SUPERVISOR_TOKEN") || set("HASSIO_TOKEN")) return "haao";
  return std::string();
}

EnvType GetEnvType() {
  // Tests whether something was stored rather than whether the text is empty, because "no known
  // environment" is a valid answer to keep.
  if (auto [v, ok] = EnvTypeSlot().LoadOk(); ok) return v;
  static std::once_flag once;
  std::call_once(once, [] {
    EnvTypeSlot().Store(DetectEnvType([](const char* n) {
      // getenv returns null for an unset variable, and a string must not be built from null. Empty
      // text is what the rules read as unset.
      const char* v = std::getenv(n);
      return std::string(v ? v : "");
    }));
  });
  return EnvTypeSlot().Load();
}

std::string GetOSVersion() {
  std::string o = OSVersionSlot().Load();
  if (!o.empty()) return o;
  static lazy::SyncValue<std::string> v;
  return v.Get(ComputeOSVersion);
}

std::string Hostname() {
  std::string o = HostnameOverrideSlot().Load();
  if (!o.empty()) return o;
  auto h = sys::HostName();
  return h.ok() ? *h : std::string();
}

void SetPackage(std::string v) { PackageSlot().Store(std::move(v)); }
std::string FirewallMode() { return FirewallModeSlot().Load(); }

bool IsInVM86() {
  static lazy::SyncValue<bool> v;
  // The first call builds a whole record, so the registered hooks run too, and the comparison sees
  // any DeviceModel they set. Later calls reuse the answer.
  return v.Get([] { return New().DeviceModel == "copy-v86"; });
}

void RegisterHostinfoNewHook(std::function<void(veldcfg::Hostinfo&)> hook) {
  Hooks& h = NewHooks();
  platform::MutexLock lock(h.mu);
  h.fns.push_back(std::move(hook));
}

veldcfg::Hostinfo New() {
  veldcfg::Hostinfo hi;
  hi.IPNVersion = version::Long();
  hi.Hostname = std::string(dnsname::FirstLabel(Hostname()));
  hi.App = AppTypeSlot().Load();
  hi.OS = std::string(version::OS());
  hi.OSVersion = GetOSVersion();
  hi.Distro = winutil::IsWindowsServer() ? "Server" : "";
  hi.Env = GetEnvType();
  hi.Package = PackageType();
  hi.BuildArch = "amd64";
  hi.BuildArchVariant = ArchVariant();
  hi.BuildToolchainVersion = ToolchainVersion();
  hi.DeviceModel = DeviceModelSlot().Load();
  hi.Cloud = Get();
  hi.NoLogsNoSupport = envknob::Bool("VD_NO_LOGS_NO_SUPPORT");
  hi.AllowsUpdate = envknob::AllowsRemoteUpdate();
  std::vector<std::function<void(veldcfg::Hostinfo&)>> hooks;
  {
    Hooks& h = NewHooks();
    platform::MutexLock lock(h.mu);
    // Copied under the lock and run after it is released, so a hook may itself register hooks
    // without blocking on the mutex. One added that way first runs in a later New.
    hooks = h.fns;
  }
  // Hooks come last, so they can replace any field set above, and each sees the changes of those
  // before it.
  for (auto& f : hooks) f(hi);
  return hi;
}

Cloud Get() {
  // No cloud detection applies to this platform.
  static lazy::SyncValue<std::string> v;
  return v.Get([] { return std::string(); });
}

platform::net::Addr ResolverIP(const Cloud& c) {
  using platform::net::MustParseAddr;
  if (c == "aws") return MustParseAddr("169.254.169.253");
  if (c == "gcp") return MustParseAddr("169.254.169.254");
  if (c == "azure") return MustParseAddr("168.63.129.16");
  if (c == "hetzner" || c == "digitalocean") {
    static const bool second = std::random_device()() % 2 == 1;
    if (c == "hetzner") return MustParseAddr(second ? "185.12.64.2" : "185.12.64.1");
    return MustParseAddr(second ? "67.207.67.3" : "67.207.67.2");
  }
  // Reached for any other name as well as the empty one, so callers need to check IsValid.
  return platform::net::Addr();
}

bool HasInternalTLD(const Cloud& c) { return c == "aws" || c == "gcp"; }

}  // namespace vd::hostinfo
