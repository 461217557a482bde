#include "envknob/envknob.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "platform/log/log.h"
#include "platform/sync/mutex.h"

namespace vd::envknob {
namespace {

using platform::Duration;

// The process environment is not safe to change while another thread reads
// it; every read and write of this package goes through this lock (code
// elsewhere that calls getenv directly does not).
platform::Mutex& EnvMutex() {
  static platform::Mutex* mu = new platform::Mutex;
  return *mu;
}

std::string Getenv(std::string_view name) {
  const std::string key(name);
  platform::MutexLock lock(EnvMutex());
  const char* v = std::getenv(key.c_str());
  return v ? std::string(v) : std::string();
}

template <class T>
using Cells = std::map<std::string, std::unique_ptr<syncs::AtomicValue<T>>, std::less<>>;

// The knob lock and the tables it guards. Never destroyed: getters may be
// called while the process exits.
struct Registry {
  platform::Mutex mu;
  std::map<std::string, std::string, std::less<>> noted GUARDED_BY(mu);
  Cells<std::string> strings GUARDED_BY(mu);
  Cells<bool> bools GUARDED_BY(mu);
  Cells<opt::Bool> opt_bools GUARDED_BY(mu);
  Cells<Duration> durations GUARDED_BY(mu);
  Cells<int64_t> ints GUARDED_BY(mu);
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Parsing; each returns false for a malformed text.
bool ParseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

bool ParseInt(std::string_view s, int64_t& out) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

bool ParseUint(std::string_view s, int base, int bits, uint64_t& out) {
  if (s.empty() || base < 2 || base > 36 || bits < 1 || bits > 64) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  return bits == 64 || out < (uint64_t{1} << bits);
}

// Parses text for a cell of kind T; a malformed value stops the process.
template <class T>
T ParseKnob(std::string_view name, const std::string& text);

template <>
std::string ParseKnob<std::string>(std::string_view, const std::string& text) {
  return text;
}
template <>
bool ParseKnob<bool>(std::string_view name, const std::string& text) {
  bool v = false;
  if (!text.empty() && !ParseBool(text, v)) {
    platform::log::Fatalf("invalid boolean environment variable %s value %q", name, text);
  }
  return v;
}
template <>
opt::Bool ParseKnob<opt::Bool>(std::string_view name, const std::string& text) {
  if (text.empty()) return opt::Bool();
  return opt::Bool::NewBool(ParseKnob<bool>(name, text));
}
template <>
Duration ParseKnob<Duration>(std::string_view name, const std::string& text) {
  if (text.empty()) return Duration();
  platform::Result<Duration> d = platform::ParseDuration(text);
  if (!d.ok()) platform::log::Fatalf("invalid duration environment variable %s value %q", name, text);
  return *d;
}
template <>
int64_t ParseKnob<int64_t>(std::string_view name, const std::string& text) {
  int64_t v = 0;
  if (!text.empty() && !ParseInt(text, v)) {
    platform::log::Fatalf("invalid int environment variable %s value %q", name, text);
  }
  return v;
}

template <class T>
KnobGetter<T> Register(Cells<T> Registry::*table, std::string_view name, bool keep_note_when_empty) {
  Registry& r = registry();
  platform::MutexLock lock(r.mu);
  Cells<T>& cells = r.*table;
  if (auto it = cells.find(name); it != cells.end()) return KnobGetter<T>(it->second.get());
  const std::string text = Getenv(name);
  if (!text.empty()) {
    r.noted.insert_or_assign(std::string(name), text);
  } else if (!keep_note_when_empty) {
    if (auto it = r.noted.find(name); it != r.noted.end()) r.noted.erase(it);
  }
  auto cell = std::make_unique<syncs::AtomicValue<T>>();
  cell->Store(ParseKnob<T>(name, text));
  const syncs::AtomicValue<T>* p = cell.get();
  cells.emplace(std::string(name), std::move(cell));
  return KnobGetter<T>(p);
}

// Called with the knob lock held.
template <class T>
void Refresh(Cells<T>& cells, std::string_view name, const std::string& text) {
  if (auto it = cells.find(name); it != cells.end()) it->second->Store(ParseKnob<T>(name, text));
}

void Note(std::string_view name, std::string value) {
  Registry& r = registry();
  platform::MutexLock lock(r.mu);
  r.noted.insert_or_assign(std::string(name), std::move(value));
}

void Unnote(std::string_view name) {
  Registry& r = registry();
  platform::MutexLock lock(r.mu);
  if (auto it = r.noted.find(name); it != r.noted.end()) r.noted.erase(it);
}

bool BoolOr(std::string_view name, bool def) {
  const std::string text = Getenv(name);
  if (text.empty()) return def;
  bool v = false;
  if (!ParseBool(text, v)) platform::log::Fatalf("invalid boolean environment variable %s value %q", name, text);
  Note(name, v ? "true" : "false");
  return v;
}

}  // namespace

KnobGetter<std::string> RegisterString(std::string_view name) {
  return Register(&Registry::strings, name, /*keep_note_when_empty=*/true);
}
KnobGetter<bool> RegisterBool(std::string_view name) { return Register(&Registry::bools, name, false); }
KnobGetter<opt::Bool> RegisterOptBool(std::string_view name) { return Register(&Registry::opt_bools, name, false); }
KnobGetter<Duration> RegisterDuration(std::string_view name) { return Register(&Registry::durations, name, false); }
KnobGetter<int64_t> RegisterInt(std::string_view name) { return Register(&Registry::ints, name, false); }

std::string String(std::string_view name) {
  std::string text = Getenv(name);
  if (text.empty()) {
    Unnote(name);
  } else {
    Note(name, text);
  }
  return text;
}

bool Bool(std::string_view name) { return BoolOr(name, false); }
bool BoolDefaultTrue(std::string_view name) { return BoolOr(name, true); }

std::pair<bool, bool> LookupBool(std::string_view name) {
  const std::string text = Getenv(name);
  if (text.empty()) return {false, false};
  bool v = false;
  if (!ParseBool(text, v)) platform::log::Fatalf("invalid boolean environment variable %s value %q", name, text);
  return {v, true};
}

std::pair<int64_t, bool> LookupInt(std::string_view name) {
  const std::string text = Getenv(name);
  if (text.empty()) return {0, false};
  int64_t v = 0;
  if (!ParseInt(text, v)) platform::log::Fatalf("invalid integer environment variable %s: %v", name, text);
  Note(name, text);
  return {v, true};
}

std::pair<uint64_t, bool> LookupUintSized(std::string_view name, int base, int bits) {
  const std::string text = Getenv(name);
  if (text.empty()) return {0, false};
  uint64_t v = 0;
  if (!ParseUint(text, base, bits, v)) {
    platform::log::Fatalf("invalid unsigned integer environment variable %s: %v", name, text);
  }
  Note(name, text);
  return {v, true};
}

void Setenv(std::string_view name, std::string_view value) {
  const std::string key(name);
  const std::string text(value);
  {
    platform::MutexLock lock(EnvMutex());
    ::setenv(key.c_str(), text.c_str(), 1);
  }
  Registry& r = registry();
  platform::MutexLock lock(r.mu);
  if (text.empty()) {
    if (auto it = r.noted.find(name); it != r.noted.end()) r.noted.erase(it);
  } else {
    r.noted.insert_or_assign(key, text);
  }
  Refresh(r.strings, name, text);
  Refresh(r.bools, name, text);
  Refresh(r.opt_bools, name, text);
  Refresh(r.durations, name, text);
  Refresh(r.ints, name, text);
}

std::vector<std::pair<std::string, std::string>> Noted() {
  Registry& r = registry();
  platform::MutexLock lock(r.mu);
  return {r.noted.begin(), r.noted.end()};
}

platform::Error ApplyDiskConfigError() { return platform::Error(); }

namespace {
KnobGetter<bool> AllowsRemoteUpdateKnob() {
  static const KnobGetter<bool> g = RegisterBool("VD_ALLOW_ADMIN_CONSOLE_REMOTE_UPDATE");
  return g;
}
}  // namespace

void RegisterKnobs() { (void)AllowsRemoteUpdateKnob(); }

std::string GOOS() {
  std::string fake = String("VD_DEBUG_FAKE_GOOS");
  return fake.empty() ? std::string("windows") : fake;
}
bool NoLogsNoSupport() { return Bool("VD_NO_LOGS_NO_SUPPORT"); }
void SetNoLogsNoSupport() { Setenv("VD_NO_LOGS_NO_SUPPORT", "true"); }
bool CanSSHD() { return !Bool("VD_DISABLE_SSH_SERVER"); }
std::string SSHPolicyFile() { return String("VD_DEBUG_SSH_POLICY_FILE"); }
bool SSHIgnoreVeldnetPolicy() { return Bool("VD_DEBUG_SSH_IGNORE_VELDNET_POLICY"); }
bool AssumeNetworkUp() { return Bool("VD_ASSUME_NETWORK_UP_FOR_TEST"); }
bool IsCertShareReadOnlyMode() { return String("VD_CERT_SHARE_MODE") == "ro"; }
bool VKASkipSignatureCheck() { return Bool("VD_UNSAFE_SKIP_NKS_VERIFICATION"); }
bool AllowsRemoteUpdate() { return AllowsRemoteUpdateKnob()(); }

int MaxQueues() {
  if (auto [n, ok] = LookupInt("VD_DEBUG_MAX_QUEUES"); ok) return n < 1 ? 1 : static_cast<int>(std::min<int64_t>(n, INT32_MAX));
  int procs = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) procs = CPU_COUNT(&set);
  if (procs <= 0) procs = static_cast<int>(std::thread::hardware_concurrency());
  if (procs <= 0) procs = 1;
  return std::min(procs, 16);
}

}  // namespace vd::envknob
