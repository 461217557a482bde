// Metric shapes that carry labels and write themselves in the Prometheus text
// format: MultiLabelMap (multilabelmap.h), LabelMap (one named label over a
// variable map), Set (variables exported under a common prefix) and Histogram
// (bucketed observations). All are exported variables; all are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/multilabelmap.h"
#include "metrics/prom.h"
#include "platform/expvar/expvar.h"

namespace vd::metrics {

// A family with one label, named Label ("label" when empty); Map holds one
// variable per label value.
class LabelMap final : public platform::expvar::Var {
 public:
  explicit LabelMap(std::string label = {}) : Label(std::move(label)) {}
  // Adds delta through the value's own variable when it is an Int; otherwise
  // to the map's Int entry of that name (created at 0).
  void Add(std::string_view value, int64_t delta);
  std::string String() const override { return Map.String(); }

  const std::string Label;
  platform::expvar::Map Map;
};

// Variables exported each as a metric of its own, under the set's name and
// "_" in front of the entry's name.
class Set final : public platform::expvar::Var {
 public:
  std::string String() const override { return Map.String(); }
  platform::expvar::Map Map;
};

// Observations counted into buckets with ascending upper bounds. Each bucket
// counts the observations not above its bound (cumulative counts, as the
// exposition format has them).
class Histogram final : public platform::expvar::Var {
 public:
  explicit Histogram(std::vector<double> buckets);
  void Observe(double v);
  // The histogram's lines, written under name.
  void PromExport(std::string& w, std::string_view name) const;
  std::string String() const override;

 private:
  const std::vector<double> buckets_;
  std::vector<std::string> bucket_strings_;
  std::vector<std::unique_ptr<platform::expvar::Int>> bucket_vars_;
  platform::expvar::Float sum_;
  platform::expvar::Int count_;
};

}  // namespace vd::metrics
