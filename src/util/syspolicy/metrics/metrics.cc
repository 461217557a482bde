/*
 * Turns the outcome of policy reads into gauges and counters that are made on the first report and
 * kept for the life of the process. A report finds its setting's metrics by key and its scope's by
 * kind; both kinds are made through one table by name, so equal names give one metric. Whether a
 * metric writes to the client metrics, to the test hooks or nowhere is settled when it is made.
 */
#include "util/syspolicy/metrics/metrics.h"

#include <array>
#include <mutex>
#include <unordered_map>

#include "platform/fmt/fmt.h"
#include "platform/sync/mutex.h"
#include "util/clientmetric/clientmetric.h"
#include "util/syspolicy/loggerx/loggerx.h"
#include "util/syspolicy/setting/types.h"
#include "util/testenv/testenv.h"
#include "version/version.h"

namespace vd::syspolicy::metrics {

using setting::Scope;

namespace {

constexpr int kGauge = 0;
constexpr int kCounter = 1;
// Must match the number of scope kinds: it sizes the per-scope arrays, and a kind at or above it
// ends in Fatal.
constexpr size_t kScopes = 3;

// Either function may be empty.
class FuncMetric final : public Metric {
 public:
  FuncMetric(std::string name, int typ, MetricFunc add, MetricFunc set)
      : name_(std::move(name)), typ_(typ), add_(std::move(add)), set_(std::move(set)) {}
  void Add(int64_t v) override {
    if (add_) add_(name_, typ_, v);
  }
  void Set(int64_t v) override {
    if (set_) set_(name_, typ_, v);
  }

 private:
  const std::string name_;
  const int typ_;
  const MetricFunc add_, set_;
};

class ClientMetric final : public Metric {
 public:
  explicit ClientMetric(clientmetric::Metric* m) : m_(m) {}
  void Add(int64_t v) override { m_->Add(v); }
  void Set(int64_t v) override { m_->Set(v); }

 private:
  // Not deleted here, so the client metric has to outlive this object.
  clientmetric::Metric* const m_;
};

struct State {
  platform::Mutex hooks_mu;
  MetricFunc add GUARDED_BY(hooks_mu);
  MetricFunc set GUARDED_BY(hooks_mu);

  // Every metric made, by name: keys whose names coincide share one.
  platform::Mutex made_mu;
  std::unordered_map<std::string, std::shared_ptr<Metric>> made GUARDED_BY(made_mu);
};

State& TheState() {
  static State s;
  return s;
}

std::shared_ptr<Metric> NewMetric(const std::vector<std::string_view>& parts, int typ) {
  const std::string name = MetricName(parts);
  State& st = TheState();
  // Held from lookup to insertion, so two callers with the same name cannot make two metrics. The
  // hooks' lock is taken inside this one; code holding hooks_mu must not call in here.
  platform::MutexLock lock(st.made_mu);
  if (auto it = st.made.find(name); it != st.made.end()) return it->second;
  std::shared_ptr<Metric> m;
  if (!ShouldReport()) {
    // A metric without functions ignores its calls, which spares the report functions a null
    // check. This case is tested before the hooks, so they stay unused on a platform that does not
    // report.
    m = std::make_shared<FuncMetric>(name, typ, nullptr, nullptr);
  } else if (testenv::InTest()) {
    platform::MutexLock hooks(st.hooks_mu);
    m = std::make_shared<FuncMetric>(name, typ, st.add, st.set);
  } else if (typ == kCounter) {
    m = std::make_shared<ClientMetric>(clientmetric::NewCounter(name));
  } else if (typ == kGauge) {
    m = std::make_shared<ClientMetric>(clientmetric::NewGauge(name));
  } else {
    platform::Fatal("unreachable");
  }
  st.made.emplace(name, m);
  return m;
}

struct ScopeMetrics {
  std::shared_ptr<Metric> has_any;      // gauge
  std::shared_ptr<Metric> num_errored;  // counter
};

ScopeMetrics& ScopeMetricsFor(Scope s) {
  static std::array<ScopeMetrics, kScopes> all;
  static std::array<std::once_flag, kScopes> once;
  const size_t i = static_cast<size_t>(s);
  if (i >= kScopes) platform::Fatal("unreachable");
  // One flag per scope kind: a scope's metrics appear only once something is reported for it.
  std::call_once(once[i], [&] {
    all[i].has_any = NewMetric({MetricScopeName(s), "any"}, kGauge);
    all[i].num_errored = NewMetric({MetricScopeName(s), "errors"}, kCounter);
  });
  return all[i];
}

struct SettingMetrics {
  std::vector<std::shared_ptr<Metric>> is_set;      // one per scope kind up to the definition's
  // Same length and order as is_set, so one bounds check covers both.
  std::vector<std::shared_ptr<Metric>> has_errors;
};

std::string MetricKey(std::string_view key) {
  std::string k(key);
  for (char& c : k) {
    // "Dir/Some.Key" becomes "Dir_Some_Key".
    if (c == '/' || c == '.') c = '_';
  }
  return k;
}

const SettingMetrics& SettingMetricsFor(const setting::Definition* d) {
  static platform::SharedMutex mu;
  static std::unordered_map<std::string, std::unique_ptr<SettingMetrics>> by_key;
  const std::string key = d ? d->GetKey() : std::string();
  {
    mu.LockShared();
    auto it = by_key.find(key);
    // The pointer stays good after the unlock: entries are never erased, and the unique_ptr keeps
    // the object in place when the map rehashes.
    const SettingMetrics* found = it == by_key.end() ? nullptr : it->second.get();
    mu.UnlockShared();
    if (found) return *found;
  }
  platform::WriterMutexLock lock(mu);
  // Looked up again because another thread may have added the key between the two locks.
  if (auto it = by_key.find(key); it != by_key.end()) return *it->second;
  auto m = std::make_unique<SettingMetrics>();
  // Counts the scope kinds up to the definition's own: a device setting gets entry 0 alone, a user
  // setting gets device, profile and user. Without a definition there is just the device entry.
  const size_t n = d ? static_cast<size_t>(d->Scope()) + 1 : 1;
  const std::string mkey = MetricKey(key);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view scope = MetricScopeName(static_cast<Scope>(i));
    m->is_set.push_back(NewMetric({mkey, scope}, kGauge));
    m->has_errors.push_back(NewMetric({mkey, scope, "error"}, kGauge));
  }
  return *by_key.emplace(key, std::move(m)).first->second;
}

}  // namespace

bool ShouldReport() {
  static const bool report = setting::PlatformList({"android", "windows"}).HasCurrent();
  return report;
}

std::string MetricName(const std::vector<std::string_view>& parts) {
  std::string name(version::OS());
  name += "_syspolicy";
  for (std::string_view p : parts) {
    // An empty part is skipped with its separator, so the device scope gives
    // "windows_syspolicy_any" without a double underscore.
    if (p.empty()) continue;
    name += '_';
    name += p;
  }
  return name;
}

std::string_view MetricScopeName(Scope s) {
  switch (s) {
    case Scope::kDevice:
      return "";
    case Scope::kProfile:
      return "profile";
    case Scope::kUser:
      return "user";
  }
  platform::Fatal("unreachable");
}

void SetHooksForTest(MetricFunc add, MetricFunc set) {
  testenv::AssertInTest();
  State& st = TheState();
  platform::MutexLock lock(st.hooks_mu);
  st.add = std::move(add);
  st.set = std::move(set);
}

// Clears just the scope's "any" gauge; the gauges of single settings and the error counter keep
// their values. The next ReportConfigured in that scope sets it to 1 again.
void Reset(const setting::Origin& origin) { ScopeMetricsFor(origin.Scope().Kind()).has_any->Set(0); }

void ReportConfigured(const setting::Origin& origin, const setting::Definition* d, const setting::RawValue& value) {
  const Scope k = origin.Scope().Kind();
  const SettingMetrics& m = SettingMetricsFor(d);
  const size_t i = static_cast<size_t>(k);
  // A user-scope read of a device setting has i = 2 against a size of 1 and skips the setting's
  // gauges, but still counts for the scope.
  if (i < m.is_set.size()) {
    m.is_set[i]->Set(1);
    m.has_errors[i]->Set(0);
  }
  ScopeMetricsFor(k).has_any->Set(1);
  loggerx::Verbosef()("%v(%q) = %v", origin.String(), d ? d->GetKey() : std::string(), value.String());
}

void ReportError(const setting::Origin& origin, const setting::Definition* d, const platform::Error& err) {
  const Scope k = origin.Scope().Kind();
  const SettingMetrics& m = SettingMetricsFor(d);
  const size_t i = static_cast<size_t>(k);
  if (i < m.has_errors.size()) {
    // The pair is never left at 1 and 1: configured gives 1 and 0, an error 0 and 1, not
    // configured 0 and 0.
    m.is_set[i]->Set(0);
    m.has_errors[i]->Set(1);
  }
  ScopeMetricsFor(k).num_errored->Add(1);
  loggerx::Errorf()("%v(%q): %v", origin.String(), d ? d->GetKey() : std::string(), err);
}

// Leaves the scope's "any" gauge alone, since other settings may still be configured there, and
// writes no log line.
void ReportNotConfigured(const setting::Origin& origin, const setting::Definition* d) {
  const SettingMetrics& m = SettingMetricsFor(d);
  const size_t i = static_cast<size_t>(origin.Scope().Kind());
  if (i < m.is_set.size()) {
    m.is_set[i]->Set(0);
    m.has_errors[i]->Set(0);
  }
}

}  // namespace vd::syspolicy::metrics
