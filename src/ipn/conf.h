// ConfigVAlpha: the node configuration file at its only version, "alpha0",
// and the preference edit it stands for.
//
// Optional texts and records are present or absent (a present empty text
// differs from an absent one); optional booleans are three-valued texts
// (JSON true, false or null, which decodes as "unset"; a missing key leaves
// the text empty). Member names match exactly, then without regard to
// case; a member the record does not have is refused (the reader's strict
// decoding).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ipn/prefs.h"
#include "ipn/serve.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/net/addr_port.h"
#include "platform/net/prefix.h"
#include "types/opt/opt.h"

namespace vd::ipn {

struct ConfigVAlpha {
  static constexpr json::RecordOptions kJSONOptions{.disallow_unknown = true};

  std::string Version;
  opt::Bool Locked;
  std::optional<std::string> ServerURL;
  std::optional<std::string> AuthKey;
  opt::Bool Enabled;
  std::optional<std::string> OperatorUser;
  std::optional<std::string> Hostname;
  opt::Bool AcceptDNS;
  opt::Bool AcceptRoutes;
  std::optional<std::string> ExitNode;
  opt::Bool AllowLANWhileUsingExitNode;
  json::List<platform::net::Prefix> AdvertiseRoutes;
  opt::Bool AdvertiseExitNode;
  opt::Bool DisableSNAT;
  json::List<std::string> AdvertiseServices;
  std::optional<AppConnectorPrefs> AppConnector;
  std::optional<std::string> NetfilterMode;
  opt::Bool NoStatefulFiltering;
  opt::Bool PostureChecking;
  opt::Bool RunSSHServer;
  opt::Bool RunWebClient;
  opt::Bool ShieldsUp;
  opt::Bool RemoteConfig;
  std::optional<AutoUpdatePrefs> AutoUpdate;
  // Carried; nothing in this system reads it.
  std::shared_ptr<ServeConfig> ServeConfigTemp;
  // Extra endpoints of this node, handed to the peer transport.
  json::List<platform::net::AddrPort> StaticEndpoints;
  std::optional<uint16_t> RelayServerPort;
  json::List<platform::net::AddrPort> RelayServerStaticEndpoints;

  // The edit the file stands for; an absent record gives an empty edit.
  // Fails, with nothing to apply, on a route with bits beyond its length
  // (every such route named, one per line) or an unknown netfilter mode.
  static platform::Result<MaskedPrefs> ToPrefs(const ConfigVAlpha* c);

  VD_JSON_RECORD(ConfigVAlpha, (Version), (Locked, OmitZero), (ServerURL, OmitEmpty), (AuthKey, OmitEmpty),
                 (Enabled, OmitZero), (OperatorUser, OmitEmpty), (Hostname, OmitEmpty),
                 (AcceptDNS, "acceptDNS", OmitZero), (AcceptRoutes, "acceptRoutes", OmitZero),
                 (ExitNode, "exitNode", OmitEmpty),
                 (AllowLANWhileUsingExitNode, "allowLANWhileUsingExitNode", OmitZero),
                 (AdvertiseRoutes, OmitEmpty), (AdvertiseExitNode, OmitZero), (DisableSNAT, OmitZero),
                 (AdvertiseServices, OmitEmpty), (AppConnector, OmitEmpty), (NetfilterMode, OmitEmpty),
                 (NoStatefulFiltering, OmitZero), (PostureChecking, OmitZero), (RunSSHServer, OmitZero),
                 (RunWebClient, OmitZero), (ShieldsUp, OmitZero), (RemoteConfig, OmitZero),
                 (AutoUpdate, OmitEmpty), (ServeConfigTemp, OmitEmpty), (StaticEndpoints, OmitEmpty),
                 (RelayServerPort, OmitEmpty), (RelayServerStaticEndpoints, OmitEmpty))
};

}  // namespace vd::ipn
