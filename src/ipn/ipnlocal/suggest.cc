/*
 * Turns a snapshot of peers, relay map and latencies into one exit-node suggestion. Both
 * strategies start from the same candidate filter, answer with an empty response when nothing
 * passes it, and take a lone survivor without ranking it. The relay strategy then narrows by home
 * region if some candidate has one, otherwise by distance and location priority, and leaves the
 * last choice to the caller's pickers. The steering strategy sorts by score and takes the front.
 * No state is kept between calls: the previous suggestion arrives with the input, and a picker has
 * to honour it for it to stick.
 */
#include "ipn/ipnlocal/suggest.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <span>

#include "net/traffic/traffic.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/fmt/fmt.h"
#include "util/rands/rands.h"

namespace vd::ipnlocal {

// Callers tell these conditions apart by comparing errors, as the policy watch does to stay quiet
// about a missing preferred region, so they are returned unwrapped.
const platform::Error ErrNoPreferredDERP = platform::NewError("no preferred DERP, try again later");
const platform::Error ErrNoNetMap = platform::NewError("no network map, try again later");

namespace {

constexpr std::string_view kSuggestExitNodeCap = "suggest-exit-node";
constexpr std::string_view kTrafficSteeringCap = "traffic-steering";
// Candidates this much farther than the nearest one stay in the race.
constexpr double kNearEnoughMetres = 100'000;

// Null when the view is invalid, has no host info or carries no location. The pointer is borrowed
// from the node's data, so use it only while the node is held.
const veldcfg::Location* locationOf(const veldcfg::NodeView& n) {
  if (!n.valid() || !n.Hostinfo().valid()) return nullptr;
  return n.Hostinfo().get()->late->Location.get();
}

// The name up to its first dot.
std::string firstLabel(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

ExitNodeSuggestionResponse responseFor(const veldcfg::NodeView& n) {
  ExitNodeSuggestionResponse r;
  r.ID = n.StableID();
  r.Name = std::string(n.Name());
  if (const veldcfg::Location* loc = locationOf(n)) r.Location = *loc;
  return r;
}

// Keeps the order of in.peers. A null reachable and a disengaged allowed let every peer through,
// but an engaged, empty allowed set rejects them all.
std::vector<veldcfg::NodeView> candidates(const SuggestInput& in) {
  std::vector<veldcfg::NodeView> out;
  for (const veldcfg::NodeView& p : in.peers) {
    if (!p.valid()) continue;
    if (in.reachable && !in.reachable(p)) continue;
    if (in.allowed && !in.allowed->contains(p.StableID())) continue;
    if (!p.CapMap().contains(veldcfg::NodeCapability(kSuggestExitNodeCap))) continue;
    auto allowed_ips = p.AllowedIPs();
    if (!vdaddr::ContainsExitRoutes(std::span<const platform::net::Prefix>(allowed_ips.begin(), allowed_ips.end()))) {
      continue;
    }
    out.push_back(p);
  }
  return out;
}

}  // namespace

platform::Result<ExitNodeSuggestionResponse> suggestExitNode(const SuggestInput& in) {
  // Without a map steering is false, so a null nm ends in the relay strategy and its
  // ErrNoPreferredDERP.
  const bool steering = in.nm && in.nm->AllCaps.Contains(veldcfg::NodeCapability(kTrafficSteeringCap));
  platform::Result<ExitNodeSuggestionResponse> res =
      steering ? suggestExitNodeUsingTrafficSteering(in) : suggestExitNodeUsingDERP(in);
  if (!res) {
    if (in.logf) in.logf("netmap: suggested exit node: %v", res.error());
    return res;
  }
  // Logged only when the answer differs from the previous one, so repeated calls with a stable
  // result stay silent.
  if (in.logf && res->ID != in.prev) in.logf("netmap: suggested exit node: %s (%s)", firstLabel(res->Name), res->ID);
  return res;
}

platform::Result<ExitNodeSuggestionResponse> suggestExitNodeUsingDERP(const SuggestInput& in) {
  if (in.preferredDERP == 0 || !in.nm || !in.nm->DERPMap) return ErrNoPreferredDERP;
  const std::vector<veldcfg::NodeView> cands = candidates(in);
  if (cands.empty()) return ExitNodeSuggestionResponse{};
  // This comes before the region lookup, so a preferred region that the map lacks is an error only
  // with two or more candidates.
  if (cands.size() == 1) return responseFor(cands[0]);

  auto pref = in.nm->DERPMap->Regions.find(in.preferredDERP);
  if (pref == in.nm->DERPMap->Regions.end() || !pref->second) return ErrNoPreferredDERP;
  const veldcfg::DERPRegion& home = *pref->second;

  // The ordered map hands the pickers the regions in ascending ID, whatever the order of the
  // peers.
  std::map<veldcfg::DERPRegionID, std::vector<veldcfg::NodeView>> by_region;
  std::vector<std::pair<veldcfg::NodeView, double>> distances;
  double min_distance = INFINITY;
  for (const veldcfg::NodeView& c : cands) {
    if (c.HomeDERP() != 0) {
      by_region[c.HomeDERP()].push_back(c);
      continue;
    }
    // One candidate with a home region rules out all those without. Distances gathered before it
    // turned up are harmless, because by_region is tested first below.
    if (!by_region.empty()) continue;
    const veldcfg::Location* loc = locationOf(c);
    if (!loc) continue;
    const double d = longLatDistance(home.Latitude, home.Longitude, loc->Latitude, loc->Longitude);
    distances.emplace_back(c, d);
    min_distance = std::min(min_distance, d);
  }

  veldcfg::NodeView chosen;
  if (!by_region.empty()) {
    std::vector<veldcfg::DERPRegionID> regions;
    for (const auto& [r, _] : by_region) regions.push_back(r);
    std::optional<veldcfg::DERPRegionID> region = minLatencyDERPRegion(regions, in.latencies);
    // No usable latency for these regions: the caller's picker decides.
    if (!region) region = in.pickRegion(regions);
    auto list = by_region.find(*region);
    if (list == by_region.end()) return platform::NewError("no candidates in expected region: this is a bug");
    chosen = in.pickNode(list->second, in.prev);
  } else {
    std::vector<veldcfg::NodeView> near;
    for (const auto& [c, d] : distances) {
      // The limit is relative to the nearest candidate, not to the home region: with the nearest
      // at 100 km, one at 150 km stays and one at 240 km is past the 200 km limit.
      if (d <= min_distance + kNearEnoughMetres) near.push_back(c);
    }
    std::vector<veldcfg::NodeView> weighted = pickWeighted(near);
    // weighted is empty when no candidate has a location, or when the near ones all have negative
    // priorities. The whole candidate list is then offered, so the picker never sees an empty one.
    chosen = in.pickNode(weighted.empty() ? cands : weighted, in.prev);
  }
  if (!chosen.valid()) return platform::NewError("chosen candidate invalid: this is a bug");
  return responseFor(chosen);
}

// Needs neither a preferred region nor latencies, and in.prev has no say in the choice.
platform::Result<ExitNodeSuggestionResponse> suggestExitNodeUsingTrafficSteering(const SuggestInput& in) {
  if (!in.nm || !in.nm->SelfNode.valid()) return ErrNoNetMap;
  std::vector<veldcfg::NodeView> cands = candidates(in);
  if (cands.empty()) return ExitNodeSuggestionResponse{};
  if (cands.size() == 1) return responseFor(cands[0]);

  const veldcfg::NodeID self = in.nm->SelfNode.ID();
  traffic::Scores scores = traffic::ScoresFor(self, cands);
  // Sorts cands in place, best score first. The scores are looked up by node, so ScoreOf still
  // works after the reordering.
  scores.SortNodes(cands);
  if (in.logf) {
    constexpr size_t kShown = 10;
    std::string line;
    for (size_t i = 0; i < cands.size() && i < kShown; ++i) {
      if (i > 0) line += ", ";
      platform::Appendf(line, "%d:%s", scores.ScoreOf(cands[i]), firstLabel(cands[i].Name()));
    }
    if (cands.size() > kShown) platform::Appendf(line, "... +%d", cands.size() - kShown);
    in.logf("netmap: traffic steering: exit node scores: %v", line);
  }
  return responseFor(cands[0]);
}

std::vector<veldcfg::NodeView> pickWeighted(const std::vector<veldcfg::NodeView>& nodes) {
  std::vector<veldcfg::NodeView> out;
  int best = 0;
  for (const veldcfg::NodeView& n : nodes) {
    const veldcfg::Location* loc = locationOf(n);
    if (!loc || loc->Priority < best) continue;
    // A higher priority discards what was collected so far: for 0, 5, 5 the first node is kept,
    // then dropped at the second, and the last two are returned.
    if (loc->Priority > best) {
      out.clear();
      best = loc->Priority;
    }
    out.push_back(n);
  }
  return out;
}

veldcfg::DERPRegionID randomRegion(const std::vector<veldcfg::DERPRegionID>& regions) {
  return regions[rands::Uint64N(regions.size())];
}

// The list must not be empty. A zero prev is not searched for, and a prev that has left the list
// falls through to the random choice.
veldcfg::NodeView randomNode(const std::vector<veldcfg::NodeView>& nodes, const veldcfg::StableNodeID& prev) {
  if (!prev.IsZero()) {
    for (const veldcfg::NodeView& n : nodes) {
      if (n.StableID() == prev) return n;
    }
  }
  return nodes[rands::Uint64N(nodes.size())];
}

std::optional<veldcfg::DERPRegionID> minLatencyDERPRegion(const std::vector<veldcfg::DERPRegionID>& regions,
                                                          const netcheck::RegionLatency& latencies) {
  if (regions.empty()) return std::nullopt;
  veldcfg::DERPRegionID best = regions[0];
  for (veldcfg::DERPRegionID r : regions) {
    // The comparison is strict, so on a tie the region earlier in the list stays.
    if (latencies.Compare(r, best) < 0) best = r;
  }
  auto it = latencies.find(best);
  if (it == latencies.end() || it->second == platform::Duration()) return std::nullopt;
  return best;
}

double longLatDistance(double lat1, double long1, double lat2, double long2) {
  constexpr double kEarthRadiusMetres = 6'371'000;
  constexpr double kRad = std::numbers::pi / 180;
  const double phi1 = lat1 * kRad, phi2 = lat2 * kRad;
  const double dphi = (lat2 - lat1) * kRad, dlambda = (long2 - long1) * kRad;
  // The sine is squared, so crossing the date line needs no special case: longitudes 179 and -179
  // on the equator differ by 358 degrees but come out 2 degrees, about 222 km, apart.
  const double a = std::sin(dphi / 2) * std::sin(dphi / 2) +
                   std::cos(phi1) * std::cos(phi2) * std::sin(dlambda / 2) * std::sin(dlambda / 2);
  return 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a)) * kEarthRadiusMetres;
}

}  // namespace vd::ipnlocal
