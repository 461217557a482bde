// The relay map: DERP regions and their relay servers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "veldcfg/ids.h"

namespace vd::veldcfg {

namespace json = platform::json;

// One relay server.
struct DERPNode {
  std::string Name;
  DERPRegionID RegionID = 0;
  std::string HostName;
  std::string CertName;
  // An address to dial instead of resolving HostName; "none" for no address
  // of that family.
  std::string IPv4;
  std::string IPv6;
  // 0 means 3478; negative means no STUN service.
  int STUNPort = 0;
  bool STUNOnly = false;
  int DERPPort = 0;
  bool InsecureForTests = false;
  std::string STUNTestIP;
  bool CanPort80 = false;

  VD_JSON_RECORD(DERPNode, (Name), (RegionID), (HostName), (CertName, OmitEmpty), (IPv4, OmitEmpty),
                 (IPv6, OmitEmpty), (STUNPort, OmitEmpty), (STUNOnly, OmitEmpty), (DERPPort, OmitEmpty),
                 (InsecureForTests, OmitEmpty), (STUNTestIP, OmitEmpty), (CanPort80, OmitEmpty))
};
using DERPNodeView = DERPNode::View;

struct DERPRegion {
  DERPRegionID RegionID = 0;
  std::string RegionCode;
  std::string RegionName;
  double Latitude = 0;
  double Longitude = 0;
  bool Avoid = false;
  bool NoMeasureNoHome = false;
  json::List<std::shared_ptr<DERPNode>> Nodes;

  VD_JSON_RECORD(DERPRegion, (RegionID), (RegionCode), (RegionName), (Latitude, OmitEmpty),
                 (Longitude, OmitEmpty), (Avoid, OmitEmpty), (NoMeasureNoHome, OmitEmpty), (Nodes))
};
using DERPRegionView = DERPRegion::View;

struct DERPHomeParams {
  // A factor per region multiplied into its measured latency when the home
  // region is picked; values of 0 or less are ignored.
  json::Map<DERPRegionID, double> RegionScore;

  VD_JSON_RECORD(DERPHomeParams, (RegionScore, OmitEmpty))
};

struct DERPMap {
  std::shared_ptr<DERPHomeParams> HomeParams;
  json::Map<DERPRegionID, std::shared_ptr<DERPRegion>> Regions;
  bool OmitDefaultRegions = false;

  // Every region number, ascending.
  std::vector<DERPRegionID> RegionIDs() const;

  VD_JSON_RECORD(DERPMap, (HomeParams, OmitEmpty), (Regions), (OmitDefaultRegions, "omitDefaultRegions", OmitEmpty))
};
using DERPMapView = DERPMap::View;

inline constexpr DERPRegionID kMaxDERPRegionID = (int64_t{1} << 53) - 1;

// A decimal region number from 1 to 2^53-1.
platform::Result<DERPRegionID> ParseDERPRegionID(std::string_view s);
inline std::string DERPRegionIDString(DERPRegionID id) { return std::to_string(id); }

// Whether the region has a server that relays (is not STUN-only).
bool CanServeDERP(DERPRegionView r);

}  // namespace vd::veldcfg
