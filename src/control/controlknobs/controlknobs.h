// Knobs: the switches that control turns on or off for one node through
// capability names in the node's own record of the network map. Each is
// read atomically by the component that owns the behaviour, when it acts;
// control changes them with the next map response that carries the node's
// record. The zero value has every switch off and OneCGNAT unset.
//
// Every field is atomic: writers and readers on any task need no lock. An
// update stores each field at once, so a reader may briefly see some
// switches of the new map and some of the old one.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "platform/json/value.h"
#include "syncs/atomic_value.h"
#include "types/opt/opt.h"
#include "veldcfg/capmap.h"

namespace vd::controlknobs {

struct Knobs {
  std::atomic<bool> DisableUPnP{false};
  std::atomic<bool> RandomizeClientPort{false};
  syncs::AtomicValue<opt::Bool> OneCGNAT;
  std::atomic<bool> ForceBackgroundSTUN{false};
  std::atomic<bool> DisableDeltaUpdates{false};
  std::atomic<bool> PeerMTUEnable{false};
  std::atomic<bool> DisableDNSForwarderTCPRetries{false};
  std::atomic<bool> SilentDisco{false};
  std::atomic<bool> LinuxForceIPTables{false};
  std::atomic<bool> LinuxForceNfTables{false};
  std::atomic<bool> ProbeUDPLifetime{false};
  std::atomic<bool> AppCStoreRoutes{false};
  std::atomic<bool> UserDialUseRoutes{false};
  std::atomic<bool> DisableSplitDNSWhenNoCustomResolvers{false};
  std::atomic<bool> DisableLocalDNSOverrideViaNRPT{false};
  std::atomic<bool> DisableCaptivePortalDetection{false};
  std::atomic<bool> DisableSkipStatusQueue{false};
  std::atomic<bool> DisableHostsFileUpdates{false};
  std::atomic<bool> ForceRegisterVeldDNSIPv4Only{false};
  std::atomic<bool> EmitRuntimeMetrics{false};
  std::atomic<bool> DisableUDPGRO{false};
  std::atomic<bool> DisableUDPGSO{false};
  std::atomic<bool> DisableTUNUDPGRO{false};
  std::atomic<bool> DisableTUNTCPGRO{false};
  std::atomic<bool> NeverGSOEqualZoda{false};
  std::atomic<bool> CacheNetworkMaps{false};
  std::atomic<bool> ScopeQuad100OnMacOS{false};

  // Sets every field from the capability map: a switch is on while its
  // capability name is present (the values under it do not matter).
  // OneCGNAT is true for "one-cgnat?v=true" (which wins), false for
  // "one-cgnat?v=false", unset for neither.
  void UpdateFromNodeAttributes(const veldcfg::NodeCapMap& caps);
  // Each field's name and current value: a boolean,
  // or for OneCGNAT true, false or null.
  std::map<std::string, platform::json::Value> AsDebugJSON() const;
};

// The same on a knobs pointer that may be null: nothing, and no map.
void UpdateFromNodeAttributes(Knobs* k, const veldcfg::NodeCapMap& caps);
std::optional<std::map<std::string, platform::json::Value>> AsDebugJSON(const Knobs* k);

}  // namespace vd::controlknobs
