// Folder sharing around the share server: the share list kept in the
// preferences and told to watchers, and the peer API's "/v0/drive" route,
// which checks the caller and hands the request to the share server. No
// share server exists in this system, so changes to the list fail with
// errDriveNotEnabled and the route ends with 404 once its checks pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ipn/ipnlocal/peerapi.h"
#include "platform/error/error.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "veldcfg/capmap.h"

namespace vd::ipnlocal {

// "Velddrive not enabled": there is no share server.
extern const platform::Error errDriveNotEnabled;

// The peer capability whose values grant access to this node's shares.
inline constexpr std::string_view kPeerCapabilityDriveSharer = "veldrosin.net/cap/drive-sharer";

// A byte count rounded for logs: counts up to 5 as they are; otherwise to
// one significant digit above the tens (10 below 1,000, 100 below 10,000,
// ... 100,000,000 from 1,000,000,000 on), halves away from zero.
double roundTraffic(int64_t n);

// The file extension of the last path element for the share log: from its
// last '.' (included), spaces removed; "unknown" when the last element has
// no dot; "removed" when the extension holds a '"'.
std::string parseDriveFileExtensionForLog(std::string_view path);

// The "/v0/drive" route of the peer API.
void handleServeDrive(PeerAPIHandler& h, platform::http::ResponseWriter& w, platform::http::Request& r);
// Adds the route under "/v0/drive" and every path below it; idempotent.
void registerDrivePeerAPIRoute();

}  // namespace vd::ipnlocal
