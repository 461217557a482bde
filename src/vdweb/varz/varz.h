// Turns a collection of named variables into the Prometheus text exposition
// format (version 0.0.4).
//
// A name carries its metric type as a prefix ("gauge_", "counter_",
// "histogram_") and may announce a label ("labelmap_<label>_"); the walker
// strips these, sanitises the rest into a legal metric name, and writes each
// variable by its kind. Families that write themselves (PrometheusWriter)
// write under the name as given. All functions are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/expvar/expvar.h"
#include "platform/http/server.h"
#include "platform/time/time.h"

namespace vd::varz {

inline constexpr std::string_view kContentType = "text/plain;version=0.0.4;charset=utf-8";

struct PrometheusMetricDetails {
  std::string Name;   // the final metric name
  std::string Type;   // "gauge", "counter", "histogram" or empty
  std::string Label;  // the label announced by "labelmap_", or empty
  bool operator==(const PrometheusMetricDetails&) const = default;
};

// The parse of prefix + key, cached for the process.
PrometheusMetricDetails PrometheusMetric(std::string_view prefix, std::string_view key);

// name without the first matching type prefix ("gauge_", "counter_",
// "labelmap_", "histogram_").
std::string_view RemoveTypePrefixes(std::string_view name);

// Writes one variable under prefix + key.
void WritePromExpVar(std::string& w, std::string_view prefix, std::string_view key,
                     const std::shared_ptr<platform::expvar::Var>& v);

using Visitor = std::function<void(const std::string&, const std::shared_ptr<platform::expvar::Var>&)>;
// A walk over a variable collection (a Map's Do, or expvar::Do).
using DoFunc = std::function<void(const Visitor&)>;

// The page for every variable the walk visits, sorted by name without type
// prefix.
std::string WritePage(const DoFunc& do_fn);

// A handler that answers every request with the page of do_fn's variables
// (status 200, Content-Type kContentType). Write errors are ignored.
platform::http::Handler ExpvarDoHandler(DoFunc do_fn);

// Time since the process started (since Register, or the first use),
// rounded to the nearest second.
platform::Duration Uptime();

// A function variable that always returns s.
std::shared_ptr<platform::expvar::Func> StaticStringVar(std::string s);

// Publishes the process variables into the process-wide set: the start time,
// the version, the toolchain version, the uptime and the number of live
// tasks. The program's start calls it once.
void Register();

}  // namespace vd::varz
