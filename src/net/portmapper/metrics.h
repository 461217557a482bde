// The port mapper's client metrics, created on first use (RegisterMetrics
// creates them at the program's start).
#pragma once

#include "util/clientmetric/clientmetric.h"

namespace vd::portmapper {

struct Metrics {
  clientmetric::Metric* pxp_response;
  clientmetric::Metric* pcp_sent;
  clientmetric::Metric* pcp_ok;
  clientmetric::Metric* pcp_address_mismatch;
  clientmetric::Metric* pcp_not_authorized;
  clientmetric::Metric* pcp_unhandled_response_code;
  clientmetric::Metric* pmp_sent;
  clientmetric::Metric* pmp_ok;
  clientmetric::Metric* pmp_unhandled_opcode;
  clientmetric::Metric* pmp_unhandled_response_code;
  clientmetric::Metric* pmp_out_of_resources;
  clientmetric::Metric* pmp_network_failure;
  clientmetric::Metric* pmp_not_authorized;
  clientmetric::Metric* upnp_sent;
  clientmetric::Metric* upnp_response;
  clientmetric::Metric* upnp_response_alternate_port;
  clientmetric::Metric* upnp_select_legacy;
  clientmetric::Metric* upnp_select_single;
  clientmetric::Metric* upnp_select_multiple;
  clientmetric::Metric* upnp_select_external_public;
  clientmetric::Metric* upnp_select_external_private;
  clientmetric::Metric* upnp_select_up;
  clientmetric::Metric* upnp_select_none;
  clientmetric::Metric* upnp_parse_err;
  clientmetric::Metric* upnp_ok;
  clientmetric::Metric* upnp_updated_meta;
};
const Metrics& M();

// "portmap_upnp_errors_with_code_%d" ("..._minus_%d" for a negative code),
// made on first use and reused after.
clientmetric::Metric* getUPnPErrorsMetric(int code);

}  // namespace vd::portmapper
