// relayCore: the peer-relay manager's decisions, without I/O. It keeps the
// candidate relay servers, the allocations in progress (one per peer and
// server: a request to the server over its relay region, answered by a
// relay endpoint) and the bind handshakes in progress (one per peer and
// server endpoint: a bind to every address of the endpoint, the answer to
// the server's challenge, then disco pings to the peer through the relay
// until a pong proves the path).
//
// Each event (a server-set change, a peer asking for relay paths or
// forgetting them, an allocation response, a relay endpoint a peer
// announced, a challenge, ping or pong that came over a relay path, the
// wake-up it asked for) comes with the time it happens at; the core answers
// with what to send, which paths are ready and which relay servers' sealing
// records are needed, and keeps nextWake, the earliest time it must be
// woken at (an allocation's resend or give-up, a handshake's time-out).
//
// The core has no clock, no timer and no lock and sends nothing: its owner
// makes every call from one task, runs the actions after the call and keeps
// one timer armed for nextWake.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "disco/disco.h"
#include "net/stun/stun.h"
#include "platform/net/addr_port.h"
#include "platform/time/time.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "wgengine/rozivodod/addrquality.h"
#include "wgengine/rozivodod/epaddr.h"
#include "wgengine/rozivodod/relay_servers.h"

namespace vd::rozivodod {

using platform::Time;

// An allocation's resend and give-up times, and the longest bind wait.
inline constexpr platform::Duration kRelayAllocResend = platform::Duration(3'000'000'000);
inline constexpr platform::Duration kRelayAllocGiveUp = platform::Duration(10'000'000'000);
inline constexpr platform::Duration kRelayMaxBindWait = platform::Duration(30'000'000'000);
// Pings one handshake makes at most.
inline constexpr size_t kRelayMaxHandshakePings = 10;
// The wire MTU a relay path is reported with.
inline constexpr int kRelayPathWireMTU = 1360;

// A relay endpoint as a server describes it.
using ServerEndpoint = disco::UDPRelayEndpoint;

// The peer a relay path is sought for, as the core sees it. Its current
// disco key (the in-band one when active, else the map's; zero without
// disco state) is read each time it is needed.
class relayPeer {
 public:
  virtual ~relayPeer() = default;
  virtual key::DiscoPublic relayPeerDisco() const = 0;
  virtual key::NodePublic relayPeerKey() const = 0;
  // What the transport's side of the manager needs beyond the core (the
  // core's own tests' peers need neither): the peer's relay home, where a
  // call-me-maybe-via goes (invalid without one), and a relay path the
  // manager proved.
  virtual AddrPort relayPeerDERPAddr() { return {}; }
  virtual void relayPathReady(const addrQuality& q) { (void)q; }
};
using relayPeerPtr = std::shared_ptr<relayPeer>;

// A peer's request for relay paths: the peer, its best path then and
// whether that was still trusted.
struct endpointWithLastBest {
  relayPeerPtr ep = nullptr;
  addrQuality lastBest = {};
  bool lastBestIsTrusted = false;
};

// What the core reads of its host: this node's keys and transaction IDs.
class relayHost {
 public:
  virtual ~relayHost() = default;
  virtual key::DiscoPublic relayOwnDisco() const = 0;
  virtual key::NodePublic relayOwnNodeKey() const = 0;
  virtual stun::TxID relayNewTxID() = 0;
};

// What to do after an event, in order.
struct relayActions {
  // An allocation request to server over its home region.
  struct allocRequest {
    candidatePeerRelay server = {};
    disco::AllocateUDPRelayEndpointRequest req = {};
  };
  // A disco message to dst, sealed for dstDisco.
  struct send {
    epAddr dst = {};
    key::NodePublic dstKey = {};
    key::DiscoPublic dstDisco = {};
    disco::Message msg = {};
  };
  // A relay endpoint to hand to the peer over its home region.
  struct callMeMaybeVia {
    relayPeerPtr ep = nullptr;
    ServerEndpoint se = {};
  };
  // A proven relay path of ep.
  struct ready {
    relayPeerPtr ep = nullptr;
    addrQuality path = {};
  };
  std::vector<allocRequest> allocs;
  std::vector<send> sends;
  std::vector<callMeMaybeVia> vias;
  std::vector<ready> readies;
  // Relay servers whose sealing record the handshakes now need, and those
  // they no longer need.
  std::vector<key::DiscoPublic> sealNeeded, sealReleased;

  bool empty() const {
    return allocs.empty() && sends.empty() && vias.empty() && readies.empty() && sealNeeded.empty() &&
           sealReleased.empty();
  }
};

class relayCore {
 public:
  // logf writes the lines always written; dlogf the debug lines (its owner
  // drops them while debug logging is off).
  relayCore(relayHost* host, logger::Logf logf, logger::Logf dlogf)
      : host_(host), logf_(std::move(logf)), dlogf_(std::move(dlogf)) {}

  // ---- the server set
  void setServers(const std::set<candidatePeerRelay>& servers);
  void upsertServer(const candidatePeerRelay& c);
  void removeServer(const key::NodePublic& k);
  void serverHomeChanged(const key::NodePublic& k, uint16_t region);
  std::set<candidatePeerRelay> servers() const;
  bool hasServers() const { return !servers_.empty(); }

  // ---- peers
  void startDiscovery(const endpointWithLastBest& wlb, Time now, relayActions& out);
  void stopWork(const relayPeer* ep, Time now, relayActions& out);
  // A relay endpoint the peer allocated and announced.
  void callMeMaybeVia(const endpointWithLastBest& wlb, const ServerEndpoint& se, Time now, relayActions& out);

  // ---- received over the relay region or a relay path
  void allocResponse(const key::NodePublic& server, const disco::AllocateUDPRelayEndpointResponse& m, Time now,
                     relayActions& out);
  void challenge(const key::DiscoPublic& sender, const AddrPort& from, uint32_t vni,
                 const disco::BindUDPRelayEndpointChallenge& m, Time now, relayActions& out);
  void relayedPing(const key::DiscoPublic& sender, const AddrPort& from, uint32_t vni, const disco::Ping& m, Time now,
                   relayActions& out);
  void relayedPong(const AddrPort& from, uint32_t vni, const disco::Pong& m, Time now, relayActions& out);

  // ---- time
  void wake(Time now, relayActions& out);
  // The earliest time the core must be woken at; nothing without work.
  std::optional<Time> nextWake() const;
  bool hasActiveWork() const { return !allocByEp_.empty() || !hsByEp_.empty(); }
  bool hasActiveWorkFor(const relayPeer* ep) const { return allocByEp_.contains(ep) || hsByEp_.contains(ep); }

  // The last generations given out (tests start them near their wrap).
  void setGenerations(uint32_t alloc, uint32_t handshake) {
    allocGeneration_ = alloc;
    handshakeGeneration_ = handshake;
  }

 private:
  struct allocWork {
    endpointWithLastBest wlb;
    key::SortedPairOfDiscoPublic discoKeys;
    candidatePeerRelay server;
    uint32_t allocGen = 0;
    Time started;
    bool resent = false;
  };
  enum class hsState { bindSent, answerSent };
  struct handshakeWork {
    endpointWithLastBest wlb;
    ServerEndpoint se;
    candidatePeerRelay server;
    uint32_t gen = 0;
    disco::BindUDPRelayEndpointCommon common;
    hsState state = hsState::bindSent;
    Time deadline;
    std::map<stun::TxID, Time> pings;
    // The server address and VNI of the challenge it was handed.
    std::optional<std::pair<AddrPort, uint32_t>> awaiting;
  };
  using allocPtr = std::shared_ptr<allocWork>;
  using hsPtr = std::shared_ptr<handshakeWork>;
  using serverDiscoVNI = std::pair<key::DiscoPublic, uint32_t>;
  using addrPortVNI = std::pair<AddrPort, uint32_t>;

  void allocDone(const allocPtr& w, const ServerEndpoint* allocated, Time now, relayActions& out);
  void newServerEndpoint(const endpointWithLastBest& wlb, const ServerEndpoint& se, const candidatePeerRelay& server,
                         Time now, relayActions& out);
  // Ends a handshake: pongFrom set on success.
  void handshakeDone(const hsPtr& w, std::optional<AddrPort> pongFrom, platform::Duration latency,
                     relayActions& out);
  void sendPing(handshakeWork& w, const AddrPort& dst, const disco::BindUDPRelayEndpointChallenge* answer, Time now,
                relayActions& out);
  void allocLog(const allocWork& w, std::string_view what) const;
  void hsLog(const handshakeWork& w, std::string_view what) const;

  relayHost* const host_;
  const logger::Logf logf_, dlogf_;
  std::map<key::NodePublic, candidatePeerRelay> servers_;
  std::map<const relayPeer*, std::map<candidatePeerRelay, allocPtr>> allocByEp_;
  std::map<key::NodePublic, std::map<key::SortedPairOfDiscoPublic, allocPtr>> allocByServer_;
  std::map<const relayPeer*, std::map<key::DiscoPublic, hsPtr>> hsByEp_;
  std::map<serverDiscoVNI, hsPtr> hsByServerVNI_;
  std::map<addrPortVNI, hsPtr> hsByAddrVNI_;
  // Handshakes per relay server disco key, for the sealing records.
  std::map<key::DiscoPublic, size_t> sealUsers_;
  uint32_t handshakeGeneration_ = 0;
  uint32_t allocGeneration_ = 0;
};

}  // namespace vd::rozivodod
