// MetricValue: the value of a published client metric, for tests that count
// what the code under test did.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/clientmetric/clientmetric.h"

namespace vd::vdtest {

// The metric's value; 0 when no metric of that name is published yet.
inline int64_t MetricValue(std::string_view name) {
  // Held for the loop: a metric published meanwhile replaces the snapshot.
  const auto all = clientmetric::Metrics();
  for (const clientmetric::Metric* m : *all) {
    if (m->Name() == name) return m->Value();
  }
  return 0;
}

}  // namespace vd::vdtest
