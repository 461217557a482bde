// Which peer the node should use as its exit node. Two strategies: by
// relay latency and geographic distance, or, when the control plane grants
// the self node "traffic-steering", by the steering scores in the peers'
// locations. Both are pure: the inputs (the preferred relay region and
// recent latencies, the map, the previous suggestion, the random pickers)
// come in, a suggestion or an error goes out.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/netcheck/report.h"
#include "platform/error/error.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "veldcfg/hostinfo.h"
#include "veldcfg/node.h"

namespace vd::ipnlocal {

// A suggested exit node; an empty ID when there is no candidate.
struct ExitNodeSuggestionResponse {
  veldcfg::StableNodeID ID;
  std::string Name;
  std::optional<veldcfg::Location> Location;

  VD_JSON_RECORD(ExitNodeSuggestionResponse, (ID), (Name), (Location, OmitEmpty))
};

// What the latency strategy fails with until a network report names a
// preferred relay region.
extern const platform::Error ErrNoPreferredDERP;  // "no preferred DERP, try again later"
extern const platform::Error ErrNoNetMap;         // "no network map, try again later"

// Picks one region of a non-empty list.
using RegionPicker = std::function<veldcfg::DERPRegionID(const std::vector<veldcfg::DERPRegionID>&)>;
// Picks one node of a non-empty list, given the previous suggestion.
using NodePicker =
    std::function<veldcfg::NodeView(const std::vector<veldcfg::NodeView>&, const veldcfg::StableNodeID& prev)>;

struct SuggestInput {
  veldcfg::DERPRegionID preferredDERP = 0;  // of the last network report; 0: none
  netcheck::RegionLatency latencies;       // recent latency per region
  const netmap::NetworkMap* nm = nullptr;  // self node and relay map
  std::vector<veldcfg::NodeView> peers;    // in ascending node ID
  std::function<bool(const veldcfg::NodeView&)> reachable;  // null: every peer
  veldcfg::StableNodeID prev;
  RegionPicker pickRegion;
  NodePicker pickNode;
  std::optional<std::set<veldcfg::StableNodeID>> allowed;  // none: no restriction
  logger::Logf logf;
};

// Chooses the strategy by the self node's "traffic-steering" capability.
platform::Result<ExitNodeSuggestionResponse> suggestExitNode(const SuggestInput& in);
platform::Result<ExitNodeSuggestionResponse> suggestExitNodeUsingDERP(const SuggestInput& in);
platform::Result<ExitNodeSuggestionResponse> suggestExitNodeUsingTrafficSteering(const SuggestInput& in);

// The nodes that share the highest non-negative location priority, in
// input order; nodes without a location take no part.
std::vector<veldcfg::NodeView> pickWeighted(const std::vector<veldcfg::NodeView>& nodes);
// Uniform random choices; randomNode keeps prev when it is in the list.
veldcfg::DERPRegionID randomRegion(const std::vector<veldcfg::DERPRegionID>& regions);
veldcfg::NodeView randomNode(const std::vector<veldcfg::NodeView>& nodes, const veldcfg::StableNodeID& prev);
// The region of lowest non-zero recent latency; none when the best has no
// latency or a zero one.
std::optional<veldcfg::DERPRegionID> minLatencyDERPRegion(const std::vector<veldcfg::DERPRegionID>& regions,
                                                          const netcheck::RegionLatency& latencies);
// Great-circle distance in metres (haversine, Earth radius 6,371 km).
double longLatDistance(double lat1, double long1, double lat2, double long2);

}  // namespace vd::ipnlocal
