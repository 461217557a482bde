#include "control/controlknobs/controlknobs.h"

namespace vd::controlknobs {
namespace {

struct Switch {
  const char* name;
  const char* capability;
  std::atomic<bool> Knobs::*field;
};

// The boolean switches in declaration order (OneCGNAT comes third).
constexpr Switch kSwitches[] = {
    {"DisableUPnP", "debug-disable-upnp", &Knobs::DisableUPnP},
    {"RandomizeClientPort", "randomize-client-port", &Knobs::RandomizeClientPort},
    {"ForceBackgroundSTUN", "debug-always-stun", &Knobs::ForceBackgroundSTUN},
    {"DisableDeltaUpdates", "disable-delta-updates", &Knobs::DisableDeltaUpdates},
    {"PeerMTUEnable", "peer-mtu-enable", &Knobs::PeerMTUEnable},
    {"DisableDNSForwarderTCPRetries", "dns-forwarder-disable-tcp-retries", &Knobs::DisableDNSForwarderTCPRetries},
    {"SilentDisco", "silent-disco", &Knobs::SilentDisco},
    {"LinuxForceIPTables", "linux-netfilter?v=iptables", &Knobs::LinuxForceIPTables},
    {"LinuxForceNfTables", "linux-netfilter?v=nftables", &Knobs::LinuxForceNfTables},
    {"ProbeUDPLifetime", "probe-udp-lifetime", &Knobs::ProbeUDPLifetime},
    {"AppCStoreRoutes", "store-appc-routes", &Knobs::AppCStoreRoutes},
    {"UserDialUseRoutes", "user-dial-routes", &Knobs::UserDialUseRoutes},
    {"DisableSplitDNSWhenNoCustomResolvers", "disable-split-dns-when-no-custom-resolvers",
     &Knobs::DisableSplitDNSWhenNoCustomResolvers},
    {"DisableLocalDNSOverrideViaNRPT", "disable-local-dns-override-via-nrpt", &Knobs::DisableLocalDNSOverrideViaNRPT},
    {"DisableCaptivePortalDetection", "disable-captive-portal-detection", &Knobs::DisableCaptivePortalDetection},
    {"DisableSkipStatusQueue", "disable-skip-status-queue", &Knobs::DisableSkipStatusQueue},
    {"DisableHostsFileUpdates", "disable-hosts-file-updates", &Knobs::DisableHostsFileUpdates},
    {"ForceRegisterVeldDNSIPv4Only", "force-register-velddns-ipv4-only", &Knobs::ForceRegisterVeldDNSIPv4Only},
    {"EmitRuntimeMetrics", "emit-runtime-metrics", &Knobs::EmitRuntimeMetrics},
    {"DisableUDPGRO", "disable-udp-gro", &Knobs::DisableUDPGRO},
    {"DisableUDPGSO", "disable-udp-gso", &Knobs::DisableUDPGSO},
    {"DisableTUNUDPGRO", "disable-tun-udp-gro", &Knobs::DisableTUNUDPGRO},
    {"DisableTUNTCPGRO", "disable-tun-tcp-gro", &Knobs::DisableTUNTCPGRO},
    {"NeverGSOEqualZoda", "never-gso-equal-zoda", &Knobs::NeverGSOEqualZoda},
    {"CacheNetworkMaps", "cache-network-maps", &Knobs::CacheNetworkMaps},
    {"ScopeQuad100OnMacOS", "scope-quad100-macos", &Knobs::ScopeQuad100OnMacOS},
};

}  // namespace

void Knobs::UpdateFromNodeAttributes(const veldcfg::NodeCapMap& caps) {
  for (const Switch& s : kSwitches) (this->*s.field).store(caps.contains(s.capability));
  opt::Bool cgnat;
  if (caps.contains("one-cgnat?v=true")) {
    cgnat.Set(true);
  } else if (caps.contains("one-cgnat?v=false")) {
    cgnat.Set(false);
  }
  OneCGNAT.Store(cgnat);
}

std::map<std::string, platform::json::Value> Knobs::AsDebugJSON() const {
  std::map<std::string, platform::json::Value> out;
  for (const Switch& s : kSwitches) out.emplace(s.name, (this->*s.field).load());
  auto [v, ok] = OneCGNAT.Load().Get();
  out.emplace("OneCGNAT", ok ? platform::json::Value(v) : platform::json::Value());
  return out;
}

void UpdateFromNodeAttributes(Knobs* k, const veldcfg::NodeCapMap& caps) {
  if (k) k->UpdateFromNodeAttributes(caps);
}

std::optional<std::map<std::string, platform::json::Value>> AsDebugJSON(const Knobs* k) {
  if (!k) return std::nullopt;
  return k->AsDebugJSON();
}

}  // namespace vd::controlknobs
