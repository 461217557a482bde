/*
 * Keeps a process-wide table of registered features and decides which are switched off. The
 * disable list is parsed once, on first need, into a set of normalised names. Register and the
 * hook fillings both consult that set, the latter by mapping the calling source file to a feature
 * name. The table has its own mutex, while the set is const once built and is read without a lock.
 */
#include "feature/feature.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "envknob/envknob.h"
#include "platform/strings/strings.h"
#include "platform/sync/mutex.h"

namespace vd::feature {

namespace {

struct Registry {
  platform::Mutex mu;
  std::map<std::string, bool> names GUARDED_BY(mu);
};

// Built on the first call, so it is ready however early a registration comes.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

envknob::KnobGetter<std::string> DisableKnob() {
  static const envknob::KnobGetter<std::string> knob = envknob::RegisterString("VD_DISABLE_FEATURE");
  return knob;
}

const std::set<std::string>& DisabledSet() {
  static const std::set<std::string> set = [] {
    auto names = ParseDisabled(DisableKnob()());
    return std::set<std::string>(names.begin(), names.end());
  }();
  return set;
}

}  // namespace

// Lower-casing comes before the prefix test, so "VD_OMIT_Port_Mapper" loses its first 8 characters
// and ends as "port-mapper".
std::string Normalize(std::string_view name) {
  std::string s = platform::strings::Lower(platform::strings::TrimSpace(name));
  if (s.starts_with("vd_omit_")) s.erase(0, 8);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::vector<std::string> ParseDisabled(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = value.find(',');
    // With no comma left, comma is npos and substr takes the whole remainder, so the last name is
    // handled before the loop ends.
    std::string n = Normalize(value.substr(0, comma));
    if (!n.empty()) out.push_back(std::move(n));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

bool Disabled(std::string_view name) { return DisabledSet().contains(Normalize(name)); }

std::vector<std::string> EnvDisabled() {
  const auto& s = DisabledSet();
  return std::vector<std::string>(s.begin(), s.end());  // std::set keeps bytewise order
}

bool Register(std::string_view name) {
  if (Disabled(name)) return false;
  Registry& r = TheRegistry();
  platform::MutexLock lock(r.mu);
  // The key is the name as given, not its normalised form, so IsRegistered has to be asked with
  // the same spelling.
  if (!r.names.emplace(std::string(name), true).second) {
    platform::Fatal("duplicate feature registration for " + std::string(name));
  }
  return true;
}

bool IsRegistered(std::string_view name) {
  Registry& r = TheRegistry();
  platform::MutexLock lock(r.mu);
  return r.names.contains(std::string(name));
}

std::map<std::string, bool> Registered() {
  Registry& r = TheRegistry();
  platform::MutexLock lock(r.mu);
  return r.names;
}

std::string FeatureOfFile(std::string_view file) {
  auto [pkg, base] = callsite::PackageOf(file);
  std::string_view p = pkg;
  if (!p.starts_with("feature/")) return "";
  p.remove_prefix(8);
  // For the package path "feature/acme/sub", p is now "acme/sub" and the cut at 4 leaves "acme";
  // with no separator, npos keeps all of p.
  const size_t cut = p.find_first_of("/.");
  return std::string(p.substr(0, cut));
}

bool CallerDisabled(const CallSite& site) {
  if (site.file == nullptr) return false;
  const std::string name = FeatureOfFile(site.file);
  return !name.empty() && Disabled(name);
}

bool AutoUpdateOverride(std::string_view value) { return value == "1"; }

Hook<bool()>& HookCanAutoUpdate() {
  static Hook<bool()> hook;
  return hook;
}

bool CanAutoUpdate() {
  static const bool override_on = [] {
    const char* v = std::getenv("VD_TEST_ALLOW_AUTO_UPDATE");
    return v != nullptr && AutoUpdateOverride(v);
  }();
  if (override_on) return true;
  auto [f, ok] = HookCanAutoUpdate().GetOk();
  return ok && f();
}

// The result is dropped: the first call is what registers the knob.
void RegisterKnobs() { DisableKnob(); }

}  // namespace vd::feature
