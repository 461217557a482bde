// Records the local API and its clients exchange beyond the backend's own.
#pragma once

#include <memory>
#include <string>

#include "platform/json/json.h"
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

// Why a caller makes a local API request; the client sends it in the
// "X-Veldrosin-Reason" header.
inline const auto RequestReasonKey = ctxkey::Key<std::string>::New("X-Veldrosin-Reason");

}  // namespace vd::apitype
