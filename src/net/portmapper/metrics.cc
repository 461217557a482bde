/*
 * Creates the port mapper's counters and hands out pointers to them. The fixed set is built
 * together on the first call of M(), while the counters for UPnP error codes are made one at a
 * time as codes turn up and are kept in a map under a mutex. Both accessors return the same
 * pointers on later calls.
 */
#include "net/portmapper/metrics.h"

#include <cstdlib>
#include <map>

#include "platform/fmt/fmt.h"
#include "platform/sync/mutex.h"

namespace vd::portmapper {

const Metrics& M() {
  // The initializers are positional and all of one type, so their order must follow the fields of
  // Metrics exactly. A swapped pair would still compile and count under the wrong name, and a
  // missing last entry would leave a null pointer.
  static const Metrics m{
      clientmetric::NewCounter("portmap_pxp_response"),
      clientmetric::NewCounter("portmap_pcp_sent"),
      clientmetric::NewCounter("portmap_pcp_ok"),
      clientmetric::NewCounter("portmap_pcp_address_mismatch"),
      clientmetric::NewCounter("portmap_pcp_not_authorized"),
      clientmetric::NewCounter("portmap_pcp_unhandled_response_code"),
      clientmetric::NewCounter("portmap_pmp_sent"),
      clientmetric::NewCounter("portmap_pmp_ok"),
      clientmetric::NewCounter("portmap_pmp_unhandled_opcode"),
      clientmetric::NewCounter("portmap_pmp_unhandled_response_code"),
      clientmetric::NewCounter("portmap_pmp_out_of_resources"),
      clientmetric::NewCounter("portmap_pmp_network_failure"),
      clientmetric::NewCounter("portmap_pmp_not_authorized"),
      clientmetric::NewCounter("portmap_upnp_sent"),
      clientmetric::NewCounter("portmap_upnp_response"),
      clientmetric::NewCounter("portmap_upnp_response_alternate_port"),
      clientmetric::NewCounter("portmap_upnp_select_legacy"),
      clientmetric::NewCounter("portmap_upnp_select_single"),
      clientmetric::NewCounter("portmap_upnp_select_multiple"),
      clientmetric::NewCounter("portmap_upnp_select_external_public"),
      clientmetric::NewCounter("portmap_upnp_select_external_private"),
      clientmetric::NewCounter("portmap_upnp_select_up"),
      clientmetric::NewCounter("portmap_upnp_select_none"),
      clientmetric::NewCounter("portmap_upnp_parse_err"),
      clientmetric::NewCounter("portmap_upnp_ok"),
      clientmetric::NewCounter("portmap_upnp_updated_meta"),
  };
  return m;
}

clientmetric::Metric* getUPnPErrorsMetric(int code) {
  static platform::Mutex mu;
  // The map is allocated and never freed, so no destructor takes it away from threads that still
  // run at exit.
  static std::map<int, clientmetric::Metric*>* byCode = new std::map<int, clientmetric::Metric*>();
  platform::MutexLock l(mu);
  // One lookup both finds and inserts. The null placeholder is filled before the lock is dropped,
  // so no other caller sees it.
  auto [it, added] = byCode->try_emplace(code, nullptr);
  if (added) {
    // Widening before the negation matters for the smallest int, whose negative does not fit in an
    // int. Code -7 gives the suffix "minus_7".
    it->second = clientmetric::NewCounter(code < 0 ? platform::Sprintf("portmap_upnp_errors_with_code_minus_%d", -static_cast<int64_t>(code))
                                                   : platform::Sprintf("portmap_upnp_errors_with_code_%d", code));
  }
  return it->second;
}

}  // namespace vd::portmapper
