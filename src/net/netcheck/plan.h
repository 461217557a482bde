// Probe plans: which relay nodes get STUN requests in a check, over which
// address family and after which delay. Pure functions of the relay map, the
// host's interface snapshot and the last report.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/netcheck/report.h"
#include "net/netmon/state.h"
#include "veldcfg/derpmap.h"

namespace vd::netcheck {

enum class probeProto : uint8_t { probeIPv4 = 0, probeIPv6 = 1, probeHTTPS = 2 };
// "v4", "v6", "https", or "?" for any other value.
std::string String(probeProto p);

// One planned STUN request.
struct probe {
  // How long after the check's start it is sent.
  Duration delay;
  // The relay node's Name.
  std::string node;
  probeProto proto = probeProto::probeIPv4;

  friend bool operator==(const probe&, const probe&) = default;
};

// "region-%d-v4" or "region-%d-v6" -> the probes of that region and family,
// in order. Only non-empty lists are present; each entry runs on its own.
using probePlan = std::map<std::string, std::vector<probe>>;

// The regions to measure, best last latency first: all but NoMeasureNoHome
// ones, and Avoid ones only when preferred. Regions without a (non-zero)
// latency come last; equal latencies are ordered by region ID.
std::vector<const veldcfg::DERPRegion*> sortRegions(const veldcfg::DERPMap& dm, const Report* last,
                                                    DERPRegionID preferred);

// The plan of a check that starts from last (the incremental plan: the three
// best regions plus the home region preferred), or the initial plan when
// there is no last report or it has no latency at all.
probePlan makeProbePlan(const veldcfg::DERPMap& dm, const netmon::State& if_state, const Report* last,
                        DERPRegionID preferred);

// The plan of a first or full check: three attempts to every measurable
// region, 100 ms apart, over each family the host and the node may have.
probePlan makeProbePlanInitial(const veldcfg::DERPMap& dm, const netmon::State& if_state);

// Whether the node might have an address of the family: its text is empty
// or parses as one.
bool nodeMight4(const veldcfg::DERPNode& n);
bool nodeMight6(const veldcfg::DERPNode& n);

}  // namespace vd::netcheck
