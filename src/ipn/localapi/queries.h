// The query routes that reach the backend through narrow interfaces, so
// that any object with these methods answers them; the registered routes
// answer them from the node's own backend.
#pragma once

#include <string_view>
#include <tuple>
#include <utility>

#include "ipn/ipnstate/ipnstate.h"
#include "ipn/localapi/localapi.h"
#include "platform/context/context.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "types/key/node.h"
#include "veldcfg/capmap.h"
#include "veldcfg/hostinfo.h"
#include "veldcfg/node.h"

namespace vd::localapi {

using platform::net::Addr;
using platform::net::AddrPort;

// The node and user behind an address or key, and whether one was found.
using WhoIsAnswer = std::tuple<veldcfg::NodeView, veldcfg::UserProfile, bool>;

class localBackendWhoIsMethods {
 public:
  virtual ~localBackendWhoIsMethods() = default;
  virtual veldcfg::PeerCapMap PeerCaps(const Addr& src) = 0;
  virtual veldcfg::PeerCapMap PeerCapsForIP(const Addr& src, const Addr& dst) = 0;
  virtual veldcfg::PeerCapMap PeerCapsForService(const Addr& src, const veldcfg::ServiceName& svc) = 0;
  // proto names the protocol of a proxied connection; empty: tcp and udp.
  virtual WhoIsAnswer WhoIs(std::string_view proto, const AddrPort& ipp) = 0;
  virtual WhoIsAnswer WhoIsNodeKey(const key::NodePublic& k) = 0;
};

class peerByIDBackend {
 public:
  virtual ~peerByIDBackend() = default;
  virtual std::pair<veldcfg::NodeView, bool> PeerByID(veldcfg::NodeID id) = 0;
};

class userProfileBackend {
 public:
  virtual ~userProfileBackend() = default;
  virtual std::pair<veldcfg::UserProfile, bool> UserProfile(veldcfg::UserID id) = 0;
};

class pingBackend {
 public:
  virtual ~pingBackend() = default;
  // Waits for the result or for ctx to end.
  virtual platform::Result<ipnstate::PingResult> Ping(const platform::Context& ctx, const Addr& ip,
                                                      std::string_view type, int size) = 0;
};

// The largest discovery ping the peer transport sends.
inline constexpr int kMaxDiscoPingSize = 1948;

void serveWhoIsWithBackend(Handler& h, http::ResponseWriter& w, http::Request& r, localBackendWhoIsMethods& b);
void servePeerByIDWithBackend(Handler& h, http::ResponseWriter& w, http::Request& r, peerByIDBackend& b);
void serveUserProfileWithBackend(Handler& h, http::ResponseWriter& w, http::Request& r, userProfileBackend& b);
void servePingWithBackend(Handler& h, http::ResponseWriter& w, http::Request& r, pingBackend& b);

}  // namespace vd::localapi
