// Engine: the packet engine as the node backend and the embedded server
// drive it, with the records that pass through it: the engine's status
// report, the answer of the backend's address-to-peer lookup, a peer
// session's state and the source of node identities for flow logging.
//
// The engine applies whole configurations (Reconfig) and configures
// WireGuard peers on demand through the callbacks the backend installs; it
// calls those callbacks from its own and the WireGuard device's tasks,
// never with a lock of the backend held, so a callback must not wait for
// the engine. Every method is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipn/ipnstate/ipnstate.h"
#include "net/dns/config.h"
#include "net/packet/packet.h"
#include "net/routemanager/routemanager.h"
#include "platform/chan/event.h"
#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/prefix.h"
#include "platform/time/time.h"
#include "types/key/node.h"
#include "veldcfg/control.h"
#include "veldcfg/hostinfo.h"
#include "veldcfg/node.h"
#include "wgengine/filter/filter.h"
#include "wgengine/router/router.h"
#include "wgengine/wgcfg/config.h"

namespace vd::wgengine {

// What Reconfig returns when none of the three configurations differs from
// the last one applied; callers compare against this very value.
extern const platform::Error ErrNoConfigChanges;

// One status report.
struct Status {
  // When it was taken; strictly increasing from one report to the next.
  platform::Time AsOf;
  // One entry per WireGuard device peer.
  std::vector<ipnstate::PeerStatusLite> Peers;
  // The node's own endpoints as the peer transport last reported them.
  std::vector<veldcfg::Endpoint> LocalAddrs;
  // Relay region connections open in the peer transport.
  int DERPs = 0;
};

// Receives every status report: a status, or none and the error of taking
// it.
using StatusCallback = std::function<void(std::shared_ptr<const Status> st, platform::Error err)>;

// The owner of an address, as the backend's lookup answers it.
struct PeerForIP {
  veldcfg::NodeView Node;
  // The address is one of this node's own.
  bool IsSelf = false;
  // The prefix that matched.
  platform::net::Prefix Route;
};

// A peer session's state as the WireGuard device reports it.
struct PeerSessionInfo {
  // 0 none, 1 handshaking, 2 established, 3 expired.
  uint8_t State = 0;
  // The session uses the hybrid post-quantum handshake.
  bool Hybrid = false;
};

// Where the flow logger reads node identities. Implemented by the backend.
class NetLogSource {
 public:
  virtual ~NetLogSource() = default;
  // The upload authentication ID ("nodeid:%d") and a function returning the
  // current token; empty and none without a network map or self node.
  virtual std::pair<std::string, std::function<std::string()>> LogUploadAuth() const = 0;
  struct LogIDs {
    std::string NodeID;
    std::string DomainID;
    bool LogExitFlows = false;
    bool ok = false;
  };
  virtual LogIDs NetLogIDs() const = 0;
  struct NodeInfo {
    veldcfg::NodeView Node;
    veldcfg::UserProfileView User;
    bool found = false;
  };
  virtual NodeInfo NodeByAddr(const platform::net::Addr& ip) const = 0;
  // Found is false without a self node.
  virtual NodeInfo SelfNode() const = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Shuts the engine down; Done is raised once every part is closed.
  virtual void Close() = 0;
  virtual platform::Event& Done() = 0;

  // The packet filter applied to traffic from peers, and the one applied to
  // jailed peers; none until set.
  virtual std::shared_ptr<const filter::Filter> GetFilter() = 0;
  virtual void SetFilter(std::shared_ptr<const filter::Filter> f) = 0;
  virtual std::shared_ptr<const filter::Filter> GetJailedFilter() = 0;
  virtual void SetJailedFilter(std::shared_ptr<const filter::Filter> f) = 0;
  // Sets (or, with an empty callback, clears) the packet-capture callback.
  virtual void InstallCaptureHook(packet::CaptureCallback cb) = 0;

  // Applies the three configurations; empty ones take the data plane down.
  // ErrNoConfigChanges when none of them changed. The engine keeps the DNS
  // configuration it is handed (shared, never copied; null: the empty one)
  // and gives the same record to its DNS manager.
  virtual platform::Error Reconfig(const wgcfg::Config& wg, const router::Config& rt,
                                   std::shared_ptr<const dns::Config> dn) = 0;
  // The same with a copy of dn.
  platform::Error Reconfig(const wgcfg::Config& wg, const router::Config& rt, const dns::Config& dn) {
    return Reconfig(wg, rt, std::make_shared<const dns::Config>(dn));
  }
  // Applies empty configurations (an unchanged one is no failure) and
  // returns the engine's status.
  virtual platform::Result<std::shared_ptr<const Status>> ResetAndStop() = 0;
  // Computes a status soon and hands it to the status callback.
  virtual void RequestStatus() = 0;
  // Adds the engine's and the peer transport's knowledge to a status.
  virtual void UpdateStatus(ipnstate::StatusBuilder& sb) = 0;
  // Sends an ICMP, VDMP or disco ping; cb may be called more than once.
  virtual void Ping(const platform::net::Addr& ip, const veldcfg::PingType& typ, int size,
                    std::function<void(const ipnstate::PingResult&)> cb) = 0;
  // Takes and releases the engine's locks.
  virtual void ProbeLocks() = 0;

  // Re-reads one peer's configuration into the WireGuard device (or removes
  // the device peer when the backend no longer knows it).
  virtual void SyncDevicePeer(const key::NodePublic& k) = 0;
  // Makes the peer's next data packet start a fresh handshake.
  virtual void MarkDevicePeerForHandshake(const key::NodePublic& k) = 0;
  // The node's own record; an invalid view clears it.
  virtual void SetSelfNode(veldcfg::NodeView self) = 0;
  // The per-peer route table with the node's own addresses; none (or two
  // invalid addresses) removes it.
  virtual void SetPeerRoutes(const platform::net::Addr& self4, const platform::net::Addr& self6,
                             std::shared_ptr<const routemanager::OutboundTable> table) = 0;

  // The backend's callbacks. An empty function clears the slot where the
  // Part allows it (SetPeerConfigFunc requires one).
  virtual void SetStatusCallback(StatusCallback cb) = 0;
  virtual void SetPeerByIPPacketFunc(std::function<std::pair<key::NodePublic, bool>(const platform::net::Addr&)> f) = 0;
  virtual void SetPeerConfigFunc(std::function<std::pair<wgcfg::PeerConfig, bool>(const key::NodePublic&)> f) = 0;
  virtual void SetPeerForIPFunc(std::function<std::pair<PeerForIP, bool>(const platform::net::Addr&)> f) = 0;
  virtual void SetPeerSessionStateFunc(std::function<void(const key::NodePublic&, const PeerSessionInfo&)> f) = 0;
  virtual void SetPeerPriorityMessageOnEstablishmentFunc(
      std::function<std::vector<uint8_t>(const key::NodePublic&)> f) = 0;
  virtual void SetNetLogSource(std::shared_ptr<const NetLogSource> src) = 0;
  // How WireGuard log lines name peers: a peer's short text to its name.
  virtual void SetWGPeerLookup(std::function<std::pair<std::string, bool>(const std::string&)> f) = 0;
};

}  // namespace vd::wgengine
