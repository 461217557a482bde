// The feature registry and hooks through which optional features plug into
// the code that consumes them.
//
// Each optional feature lives in a package below src/feature/ and has a
// registration function that the program's start calls:
//
//   void portmapper::Register() {
//     if (!feature::Register("portmapper")) return;   // switched off
//     rozivodod::HookNewPortMapper.Set(&NewPortMapper);
//   }
//
// A consumer calls a hook only when it is set, so a run with the feature
// switched off (VD_DISABLE_FEATURE) takes the consumer's "not available"
// path. Hook::Set and Hooks::Add note the file they are called from: a call
// made by code below src/feature/<name>/ is silently skipped while <name> is
// disabled, even when that code did not ask Register first. Calls from
// anywhere else always take effect.
//
// Registration and hook filling happen at start-up, before other tasks
// exist; afterwards everything here is only read, so hooks take no lock. The
// registry itself and the disabled set are safe to use from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "util/callsite/callsite.h"

namespace vd::feature {

using callsite::CallSite;

// Enters name and returns true, unless the feature is disabled (false,
// nothing recorded). A second registration of a name stops the process
// ("duplicate feature registration for <name>").
bool Register(std::string_view name);
bool IsRegistered(std::string_view name);
// Every registered name, mapped to true (the local API's answer).
std::map<std::string, bool> Registered();

// Whether the normalised name is in VD_DISABLE_FEATURE (read once).
bool Disabled(std::string_view name);
// The disabled names, sorted bytewise.
std::vector<std::string> EnvDisabled();

// Trimmed, lower case, without a leading "vd_omit_", "_" as "-".
std::string Normalize(std::string_view name);
// The normalised non-empty names of a comma-separated list.
std::vector<std::string> ParseDisabled(std::string_view value);
// The feature that code in this source file belongs to: the path element
// after "feature/" in its package path (cut at "/" or "."); empty for code
// outside src/feature/<name>/.
std::string FeatureOfFile(std::string_view file);
// Whether a hook filling from site is to be skipped.
bool CallerDisabled(const CallSite& site);

// A set-once function slot.
template <class F>
class Hook {
 public:
  // Stores f, unless the caller belongs to a disabled feature (then
  // nothing). A second Set, or an empty f, stops the process.
  void Set(std::function<F> f, CallSite site = CallSite()) {
    if (CallerDisabled(site)) return;
    if (ok_) platform::Fatal("Set on already-set feature hook");
    if (!f) platform::Fatal("Set with zero value");
    f_ = std::move(f);
    ok_ = true;
  }
  std::pair<std::function<F>, bool> GetOk() const { return {f_, ok_}; }
  // The function, or an empty one when not set.
  const std::function<F>& GetOrNil() const { return f_; }
  bool IsSet() const { return ok_; }

 private:
  std::function<F> f_;
  bool ok_ = false;
};

// An append-only list of functions; consumers call them in order of
// addition.
template <class F>
class Hooks {
 public:
  // Appends f, unless the caller belongs to a disabled feature (then
  // nothing). An empty f stops the process.
  void Add(std::function<F> f, CallSite site = CallSite()) {
    if (CallerDisabled(site)) return;
    if (!f) platform::Fatal("Add with zero value");
    fns_.push_back(std::move(f));
  }
  const std::vector<std::function<F>>& Fns() const { return fns_; }
  auto begin() const { return fns_.begin(); }
  auto end() const { return fns_.end(); }

 private:
  std::vector<std::function<F>> fns_;
};

// Whether the node can update itself: true under the test override
// (VD_TEST_ALLOW_AUTO_UPDATE is exactly "1", read once); otherwise the
// answer of HookCanAutoUpdate when set (nothing in this program sets it);
// otherwise false.
bool CanAutoUpdate();
Hook<bool()>& HookCanAutoUpdate();
// Whether a VD_TEST_ALLOW_AUTO_UPDATE value turns the override on.
bool AutoUpdateOverride(std::string_view value);

// Registers VD_DISABLE_FEATURE; the program's start calls it.
void RegisterKnobs();

}  // namespace vd::feature
