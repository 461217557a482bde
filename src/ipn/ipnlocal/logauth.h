// The bearer tokens that authorise the node's log uploads. The control
// plane sends them as values of the self node's capability
// "log-upload-auth"; the backend takes them into a cache as each map is
// installed and removes the capability from its copy of the map, so no
// watcher, status or disk cache ever sees one.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/sync/mutex.h"
#include "types/netmap/netmap.h"
#include "veldcfg/ids.h"

namespace vd::ipnlocal {

inline constexpr std::string_view kNodeAttrLogUploadAuth = "log-upload-auth";
// The capability that turns flow logging on for the node: a network that
// grants it requires the node's logs.
inline constexpr std::string_view kNodeAttrDataPlaneAuditLogs = "veldrosin.net/data-plane-audit-logs";

// What the backend tells a log uploader: the ID whose token its uploads
// carry, and a provider it asks for that token at every upload (an upload
// with a token carries "Authorization: Bearer <token>").
class LogUploadAuthTarget {
 public:
  virtual ~LogUploadAuthTarget() = default;
  virtual void SetAuthID(std::string id) = 0;
  virtual void RegisterAuthToken(std::string id, std::function<std::string()> token) = 0;
};

// Tokens by auth ID. Entries are never removed: a later map without the
// capability keeps the token cached earlier. Thread-safe.
class logAuthCache {
 public:
  // An empty ID or token is ignored.
  void storeToken(const std::string& id, const std::string& token) EXCLUDES(mu_);
  // The stored token, or empty.
  std::string loadToken(const std::string& id) const EXCLUDES(mu_);

 private:
  mutable platform::Mutex mu_;
  std::map<std::string, std::string> tokens_ GUARDED_BY(mu_);
};

// The auth ID of a node: "nodeid:" and its numeric ID.
std::string logAuthID(veldcfg::NodeID id);

// Removes "log-upload-auth" from the map's self node (its capability map
// and names) and from the map's set of all capabilities. The self node is
// replaced by a changed copy: the record it held before is shared with the
// control client's map stream and stays as it was. Nothing for a map
// without self node or without the capability.
void stripLogUploadAuth(netmap::NetworkMap& nm);

}  // namespace vd::ipnlocal
