// Policy metrics: client metrics that record, per setting and scope, whether
// a policy value is set or failed to read, and per scope whether any setting
// is configured and how many read errors happened. Fed by the policy
// readers; with no policy store in this system nothing reports, so no metric
// is ever created.
//
// Names join the OS name, "syspolicy" and the parts: windows_syspolicy_any,
// windows_syspolicy_user_errors, windows_syspolicy_AlwaysOn_Enabled,
// windows_syspolicy_AlwaysOn_Enabled_profile_error. Keys that differ only
// in "/", "." or "_" share their metrics.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "util/syspolicy/setting/definition.h"
#include "util/syspolicy/setting/raw_item.h"

namespace vd::syspolicy::metrics {

// A metric as the reports use it.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Add(int64_t v) = 0;
  virtual void Set(int64_t v) = 0;
};

// Reports for one setting read from a source of the given origin.
void Reset(const setting::Origin& origin);
void ReportConfigured(const setting::Origin& origin, const setting::Definition* d, const setting::RawValue& value);
void ReportError(const setting::Origin& origin, const setting::Definition* d, const platform::Error& err);
void ReportNotConfigured(const setting::Origin& origin, const setting::Definition* d);

// Whether metrics are reported on this platform (android and windows).
bool ShouldReport();

// The metric name for the parts, as described above.
std::string MetricName(const std::vector<std::string_view>& parts);
// The name part of a scope kind: "", "profile", "user".
std::string_view MetricScopeName(setting::Scope s);

// In a test run, metrics are made as functions calling these (as they are
// when the metric is made), with the metric's name, type (0 gauge,
// 1 counter) and value. Stops the process outside a test.
using MetricFunc = std::function<void(const std::string& name, int typ, int64_t value)>;
void SetHooksForTest(MetricFunc add, MetricFunc set);

}  // namespace vd::syspolicy::metrics
