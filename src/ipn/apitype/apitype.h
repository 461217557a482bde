// Records the local API and its clients exchange beyond the backend's own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "types/dnstype/dnstype.h"
#include "util/ctxkey/ctxkey.h"
#include "veldcfg/capmap.h"
#include "veldcfg/hostinfo.h"
#include "veldcfg/node.h"

namespace vd::apitype {

// The node and user behind an address, and what the packet filter grants
// from that node.
struct WhoIsResponse {
  std::shared_ptr<veldcfg::Node> Node;
  std::shared_ptr<veldcfg::UserProfile> UserProfile;
  veldcfg::PeerCapMap CapMap;
  VD_JSON_RECORD(WhoIsResponse, (Node), (UserProfile), (CapMap))
};

// The system's base DNS settings: addresses as text, names without their
// trailing dot. The lists are always written as lists.
struct DNSOSConfig {
  platform::json::List<std::string> Nameservers = platform::json::List<std::string>::Empty();
  platform::json::List<std::string> SearchDomains = platform::json::List<std::string>::Empty();
  platform::json::List<std::string> MatchDomains = platform::json::List<std::string>::Empty();
  VD_JSON_RECORD(DNSOSConfig, (Nameservers), (SearchDomains), (MatchDomains))
};

// One DNS answer message as the node's resolver gave it, and the upstream
// resolvers the name would be forwarded to (null when none).
struct DNSQueryResponse {
  platform::json::Bytes Bytes;
  platform::json::List<std::shared_ptr<dnstype::Resolver>> Resolvers;
  VD_JSON_RECORD(DNSQueryResponse, (Bytes), (Resolvers))
};

// The answer of a configuration reload: whether a file was read again and
// applied, and why not ("" when it was, or when the node runs without one).
struct ReloadConfigResponse {
  bool Reloaded = false;
  std::string Err;
  VD_JSON_RECORD(ReloadConfigResponse, (Reloaded), (Err))
};

// The optional features of the process: every registered name (mapped to
// true) and the names disabled through the environment, sorted.
struct OptionalFeatures {
  std::map<std::string, bool> Features;
  std::vector<std::string> Disabled;
  VD_JSON_RECORD(OptionalFeatures, (Features), (Disabled, OmitEmpty))
};

// Why a caller makes a local API request; the client sends it in the
// "X-Veldrosin-Reason" header.
inline const auto RequestReasonKey = ctxkey::Key<std::string>::New("X-Veldrosin-Reason");

}  // namespace vd::apitype
