// Pieces of the Prometheus text exposition format (version 0.0.4) that every
// metric writer shares.
#pragma once

#include <string>
#include <string_view>

namespace vd::metrics {

// A variable that writes its whole family itself under a given name.
class PrometheusWriter {
 public:
  virtual ~PrometheusWriter() = default;
  virtual void WritePrometheus(std::string& w, std::string_view name) const = 0;
};

// Appends v as a quoted label value: backslash, double quote and line feed
// escaped as the format requires (\\, \", \n); invalid UTF-8 becomes U+FFFD,
// since label values must be UTF-8.
void AppendLabelValue(std::string& w, std::string_view v);
// Appends a HELP text: backslash and line feed escaped (\\, \n).
void AppendHelp(std::string& w, std::string_view help);

}  // namespace vd::metrics
