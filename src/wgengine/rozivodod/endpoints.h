// The node's own endpoints: what one discovery pass collects from its
// sources, in the order the sources are consulted (port mapping, STUN, the
// configured port on the first STUN address, pretend endpoints, cloud
// addresses, remembered endpoints, static endpoints, interface addresses).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/addr_port.h"
#include "types/logger/logger.h"
#include "vdtime/mono/mono.h"
#include "veldcfg/hostinfo.h"
#include "wgengine/rozivodod/endpoint_tracker.h"
#include "wgengine/rozivodod/epaddr.h"

namespace vd::rozivodod {

struct endpointSources {
  std::optional<AddrPort> portmap;
  // The probe's global addresses, its main one first.
  std::vector<AddrPort> globalV4, globalV6;
  bool mappingVariesByDestIP = false;
  uint16_t configuredPort = 0;  // 0: any
  std::vector<AddrPort> pretend;
  std::vector<Addr> cloudIPs;
  uint16_t port4 = 0, port6 = 0;  // local ports of the socket groups
  std::vector<AddrPort> staticEndpoints;
  // The IPv4 group's local address; an unspecified address means every
  // interface address (localAddrs, or loopbackAddrs when there are none).
  AddrPort bound4;
  std::vector<Addr> localAddrs, loopbackAddrs;
  bool omitLocal = false;  // VD_DEBUG_OMIT_LOCAL_ADDRS
};

// One pass: the endpoints in source order, with the tracker's remembered
// ones after the cloud addresses.
std::vector<veldcfg::Endpoint> collectEndpoints(const endpointSources& s, endpointTracker& tracker, mono::Time now);

// VD_DEBUG_PRETENDPOINT's list: the first three valid ip:ports; each invalid
// entry is logged and skipped.
std::vector<AddrPort> parsePretendpoints(std::string_view value, const logger::Logf& logf);

// Equal element by element, or the same entries in another order.
bool endpointSetsEqual(const std::vector<veldcfg::Endpoint>& a, const std::vector<veldcfg::Endpoint>& b);

// "ip:port (type), ip:port (type)".
std::string endpointsText(const std::vector<veldcfg::Endpoint>& eps);

}  // namespace vd::rozivodod
