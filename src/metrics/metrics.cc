/*
 * Counts labelled additions and bucketed observations in expvar variables, and writes a histogram
 * as Prometheus lines or as JSON. Observe already raises each bucket that covers a value, so
 * PromExport and String print the counters as they stand, with no summing.
 */
#include "metrics/metrics.h"

namespace vd::metrics {

using platform::expvar::FormatFloat;
using platform::expvar::Int;

void LabelMap::Add(std::string_view value, int64_t delta) {
  if (auto* i = dynamic_cast<Int*>(Map.Get(value).get())) {
    i->Add(delta);
    return;
  }
  Map.Add(value, delta);
}

Histogram::Histogram(std::vector<double> buckets) : buckets_(std::move(buckets)) {
  for (double b : buckets_) {
    // Bound, text and counter share index i across the three vectors; nothing sorts the bounds
    // here.
    bucket_strings_.push_back(FormatFloat(b));
    bucket_vars_.push_back(std::make_unique<Int>());
  }
}

void Histogram::Observe(double v) {
  sum_.Add(v);
  count_.Add(1);
  // No early exit, since counts are cumulative: with bounds 0.5 and 1, 0.75 raises the second
  // only, and 3 raises neither and shows only in +Inf, which is count_.
  for (size_t i = 0; i < buckets_.size(); ++i) {
    if (v <= buckets_[i]) bucket_vars_[i]->Add(1);
  }
}

void Histogram::PromExport(std::string& w, std::string_view name) const {
  auto bucket = [&](std::string_view le, const std::string& value) {
    w += name;
    w += "_bucket{le=";
    AppendLabelValue(w, le);
    w += "} ";
    w += value;
    w += '\n';
  };
  w += "# TYPE ";
  w += name;
  w += " histogram\n";
  for (size_t i = 0; i < buckets_.size(); ++i) bucket(bucket_strings_[i], bucket_vars_[i]->String());
  bucket("+Inf", count_.String());
  w += name;
  w += "_sum ";
  w += sum_.String();
  w += '\n';
  w += name;
  w += "_count ";
  w += count_.String();
  w += '\n';
}

std::string Histogram::String() const {
  std::string out = "{\"buckets\": {";
  for (size_t i = 0; i < buckets_.size(); ++i) {
    if (i) out += ", ";
    out += platform::expvar::QuoteJSON(bucket_strings_[i]);
    out += ": ";
    out += bucket_vars_[i]->String();
  }
  out += "}, \"sum\": " + sum_.String() + ", \"count\": " + count_.String() + "}";
  return out;
}

}  // namespace vd::metrics
