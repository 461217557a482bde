// The wrapper's client metrics, registered with the first wrapper and shared
// by every wrapper of the process.
#pragma once

#include "util/clientmetric/clientmetric.h"

namespace vd::vdtun {

struct WrapperMetrics {
  clientmetric::Metric* queues;  // registered; stays 0
  clientmetric::Metric* in_from_wg;
  clientmetric::Metric* in_from_wg_drop;
  clientmetric::Metric* in_from_wg_drop_filter;
  clientmetric::Metric* in_from_wg_drop_self_disco;
  clientmetric::Metric* out_to_wg;
  clientmetric::Metric* out_to_wg_drop;
  clientmetric::Metric* out_to_wg_drop_filter;
  clientmetric::Metric* out_to_wg_drop_self_disco;
  clientmetric::Metric* out_to_wg_drop_vdmp;
};

const WrapperMetrics& Metrics();

}  // namespace vd::vdtun
