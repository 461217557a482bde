// endpoint: one peer of the transport. It is the device's Endpoint for that
// peer (an opaque handle it passes back to Send) and the I/O around the
// peer's path core (path_core.h), which holds and decides everything about
// reaching the peer: its candidate direct ip:ports, its relay home, the best
// path with the time until which it is trusted, the outstanding disco pings
// and the heartbeat. The endpoint feeds the core each event with the time,
// runs the actions it answers with (pings, call-me-maybe and ping results go
// out on tasks, a batch over the paths it names) and keeps one timer armed
// for the core's next wake time. It reaches its transport only through the
// endpointHost it is given (endpoint_host.h).
//
// The identity fields never change after construction and are read without
// a lock; the receive time stamps and the reset count are atomics written by
// the receive tasks; the disco keys are replaced as a whole by
// compare-and-swap. mu guards the core and the timer. Lock order: the
// transport's mu, then this mu; code holding this mu never takes the
// transport's mu and never sends.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disco/disco.h"
#include "ipn/ipnstate/ipnstate.h"
#include "net/stun/stun.h"
#include "platform/clock/clock.h"
#include "platform/net/addr_port.h"
#include "platform/sync/mutex.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "util/ringlog/ringlog.h"
#include "vdtime/clock.h"
#include "vdtime/mono/mono.h"
#include "veldcfg/ids.h"
#include "veldcfg/node.h"
#include "wgengine/rozivodod/addrquality.h"
#include "wgengine/rozivodod/conn.h"
#include "wgengine/rozivodod/echo_pinger.h"
#include "wgengine/rozivodod/endpoint_host.h"
#include "wgengine/rozivodod/epaddr.h"
#include "wgengine/rozivodod/path_core.h"
#include "wgengine/rozivodod/relay_core.h"
#include "wireguard/conn/conn.h"

namespace vd::rozivodod {

class peerMap;
using platform::Error;

// The peer's disco keys: the one from the network map and the one it
// advertised in-band; vdmpActive says which is in use. Immutable once
// published. The advertised key, which most peers never send, is kept apart
// with its mark and allocated only when either is set: a peer's record is
// then its control key and a null pointer (a 64-byte allocator block with
// the shared count, not 96).
struct endpointDisco {
  endpointDisco() = default;
  explicit endpointDisco(const key::DiscoPublic& control, const key::DiscoPublic& vdmp = {}, bool vdmpActive = false);
  endpointDisco(const endpointDisco& o);
  endpointDisco& operator=(const endpointDisco& o);
  endpointDisco(endpointDisco&&) noexcept = default;
  endpointDisco& operator=(endpointDisco&&) noexcept = default;

  key::DiscoPublic controlKey;
  const key::DiscoPublic& vdmpKey() const;
  bool vdmpActive() const { return vdmp_ && vdmp_->active; }
  const key::DiscoPublic& key() const { return vdmpActive() ? vdmp_->key : controlKey; }
  // The active key's short text, made when asked (only log lines want it).
  std::string shortString() const { return key().ShortString(); }

 private:
  struct advertised {
    key::DiscoPublic key;
    bool active = false;
  };
  std::unique_ptr<const advertised> vdmp_;  // null: no advertised key, the control key active
};

// A send error that marks the path unusable ("no route to host").
bool isBadEndpointErr(const Error& err);

// The ip:port as the cookie MAC knows a sender: 4 or 16 address bytes (an
// IPv4-mapped address as IPv4), then the port low byte first.
conn::EndpointBytes packIPPort(const AddrPort& ap);

// What every endpoint of one transport shares: one record the endpoints
// point at rather than a copy in each.
struct endpointEnv {
  std::weak_ptr<endpointHost> host;
  std::function<void(std::function<void()>)> runTask;
  logger::Logf logf;
  vdtime::DefaultClock clock;
  // The echoes of WireGuard-only peers; unset: the transport's pinger.
  std::shared_ptr<echoPinger> pinger;
  // The instants of the exit-node liveness reports; unset: mono::Now.
  std::function<mono::Time()> monoNow;
};

struct endpointOptions {
  veldcfg::NodeID nodeID;
  key::NodePublic publicKey;
  // The address of the peer's first network-map prefix; zero without one.
  Addr nodeAddr;
  bool isWireguardOnly = false;
  key::DiscoPublic discoKey;
  bool heartbeatDisabled = false;
  // The owning transport; empty for an endpoint on its own (tests), which
  // then sends nothing.
  std::weak_ptr<endpointHost> host;
  logger::Logf logf;
  vdtime::DefaultClock clock;
  // Runs the endpoint's tasks (sends, results); unset: the transport's
  // tasks. Tests queue them and run them after the call.
  std::function<void(std::function<void()>)> runTask;
  // The echoes of a WireGuard-only peer; unset: the transport's pinger.
  std::shared_ptr<echoPinger> pinger;
  // Entries kept of the path-change history (at least 1).
  size_t historySize = 2;
  // When set, host, runTask, logf and clock are this shared record's and
  // the fields above are not read.
  std::shared_ptr<const endpointEnv> env;
};

// Entries of each endpoint's path-change history for a map of this many
// peers: a 4 MiB budget (VD_DEBUG_ROZIVODOD_RING_BUFFER_MAX_SIZE_BYTES)
// at 512 bytes an entry, shared by the peers, never fewer than 2.
size_t debugRingBufferSize(size_t peers);

class endpoint final : public conn::Endpoint,
                       public std::enable_shared_from_this<endpoint>,
                       public relayPeer,
                       private pathHost {
 public:
  explicit endpoint(endpointOptions o);

  // conn::Endpoint. The device never asks for the source.
  void ClearSrc() override {}
  Addr DstIP() const override { return nodeAddr(); }
  conn::EndpointBytes DstToBytes() const override { return packIPPort(fakeWGAddr()); }
  std::string DstToString() const override { return publicKey.UntypedHexString(); }
  Addr SrcIP() const override { return Addr(); }
  std::string SrcToString() const override { return ""; }

  // "rozivodod.endpoint{[short key], d:...}".
  std::string String() const;
  // The path-change history, oldest first.
  std::vector<EndpointChange> changes() const { return debugUpdates_.GetAll(); }

  // ---- disco keys (lock-free)
  std::shared_ptr<const endpointDisco> disco() const { return disco_.load(std::memory_order_acquire); }
  // The active disco key's short text, "" without disco state.
  std::string discoShort() const override;
  // relayPeer: the active disco key (zero without disco state), the key.
  key::DiscoPublic relayPeerDisco() const override {
    const auto d = disco();
    return d ? d->key() : key::DiscoPublic();
  }
  key::NodePublic relayPeerKey() const override { return publicKey; }
  AddrPort relayPeerDERPAddr() override { return derpAddr(); }
  void relayPathReady(const addrQuality& q) override { udpRelayEndpointReady(q); }
  // This endpoint's section of the transport's debug page (nothing for a
  // peer that never exchanged traffic).
  void appendDebugHTML(std::string& out, Time now) EXCLUDES(mu_);
  // A relay path the peer-relay manager proved (called on a task).
  void udpRelayEndpointReady(const addrQuality& q) EXCLUDES(mu_);
  void setDisco(std::shared_ptr<const endpointDisco> d) { disco_.store(std::move(d), std::memory_order_release); }
  // Sets the key from the network map; true when the disco state changed.
  bool updateDiscoKey(const key::DiscoPublic& k);
  // Sets the key the peer advertised in-band and makes it active; true when
  // the disco state changed.
  bool updateVDMPDiscoKey(const key::DiscoPublic& k);
  // Whether a disco packet from sender key k belongs to this peer; a packet
  // sealed with the inactive key makes that key the active one (and resets
  // the paths). Nothing without disco state.
  std::pair<std::shared_ptr<const endpointDisco>, bool> checkAndUpdateDiscoKey(const key::DiscoPublic& k)
      EXCLUDES(mu_);

  // ---- network map
  // Applies the peer's record; n must be the peer this endpoint is for.
  void updateFromNode(const veldcfg::Node* n, bool heartbeatDisabled) EXCLUDES(mu_);
  void setEndpointsLocked(const std::vector<AddrPort>& eps) REQUIRES(mu_);
  void deleteEndpointLocked(const std::string& why, const AddrPort& ep) REQUIRES(mu_);
  void setDERPHome(int64_t region) EXCLUDES(mu_);
  void setHeartbeatDisabled(bool v) EXCLUDES(mu_);
  // NAT lifetime probing with the default configuration, or off.
  void setProbeUDPLifetimeOn(bool on) EXCLUDES(mu_);

  // ---- pings and pongs
  // A ping received over UDP from ep with tx; true when it repeats the last
  // ping from there (no answer is due).
  bool addCandidateEndpoint(const AddrPort& ep, const stun::TxID& tx) EXCLUDES(mu_);
  // A pong from src; true when it answers one of this endpoint's pings.
  // The caller holds the transport's mu; pm is its peer index, where a
  // direct source is bound to this peer (none in tests of the bare
  // endpoint).
  bool handlePongConnLocked(const disco::Pong& m, const epAddr& src, peerMap* pm) EXCLUDES(mu_);
  void handleCallMeMaybe(const disco::CallMeMaybe& m) EXCLUDES(mu_);
  // A ping-API ping of size bytes; cb gets the first pong's result (or an
  // error at once).
  void discoPing(ipnstate::PingResult res, int size, std::function<void(const ipnstate::PingResult&)> cb)
      EXCLUDES(mu_);

  // ---- sending
  // Sends a WireGuard batch: over the trusted best path alone, else over
  // the best path (if any) and DERP; mirror also sends over DERP.
  Error send(uint32_t flow, conn::Buffers bufs, int offset, bool mirror) EXCLUDES(mu_);
  using sendAddrs = rozivodod::sendAddrs;
  sendAddrs addrForSendLocked(Time now, bool mirror) const REQUIRES(mu_) { return path_.addrForSend(now, mirror); }
  sendAddrs addrForPingSizeLocked(Time now, int size) const REQUIRES(mu_) {
    return path_.addrForPingSize(now, size);
  }
  // Notes a WireGuard packet from src (an authenticated sender): with
  // heartbeats off, a packet from the best path extends its trust. True at
  // most once per 10 s (the peer had been silent).
  bool noteRecvActivity(const epAddr& src, mono::Time now) EXCLUDES(mu_);
  // Notes only that a WireGuard packet arrived (lastRecvWG), without
  // touching any path: for packets whose sender is not yet authenticated.
  bool noteRecvWG(mono::Time now);

  // ---- resets
  void noteBadEndpoint(const epAddr& p) EXCLUDES(mu_);
  void noteConnectivityChange() EXCLUDES(mu_);
  void invalidateDiscoPathLocked() REQUIRES(mu_);
  void clearTrustLocked() REQUIRES(mu_) { path_.clearTrust(); }
  void resetLocked() REQUIRES(mu_);
  // Forgets path state; the receive path's lookup caches see the new count
  // and look the sender up again.
  void stopAndReset() EXCLUDES(mu_);
  uint32_t numStopAndReset() const { return numStopAndResetAtomic.load(std::memory_order_acquire); }

  // ---- status
  void populatePeerStatus(ipnstate::PeerStatus& ps) EXCLUDES(mu_);

  // For tests and status: snapshots taken under mu.
  addrQuality bestAddr() EXCLUDES(mu_);
  Time trustBestAddrUntil() EXCLUDES(mu_);
  std::map<AddrPort, endpointState> candidates() EXCLUDES(mu_);
  size_t pendingPings() EXCLUDES(mu_);
  bool heartbeatRunning() EXCLUDES(mu_);
  AddrPort derpAddr() EXCLUDES(mu_);

  mono::AtomicTime lastRecvWG;
  mono::AtomicTime lastRecvUDPAny;

  const veldcfg::NodeID nodeID;
  const key::NodePublic publicKey;
  // fd00::/16 plus a 64-bit value unique in the process, port 12345.
  AddrPort fakeWGAddr() const;
  // The address of the peer's first network-map prefix (invalid without
  // one); kept as its bytes and family, as a prefix's address has no zone.
  Addr nodeAddr() const;

 private:
  const std::array<uint8_t, 16> nodeAddr16_;
  const uint8_t nodeAddrBits_;  // 32, 128, or 0 without an address

 public:
  const bool isWireguardOnly;
  // In the padding before mu_, 32 bits wide: with it the endpoint fits a
  // 288-byte allocator block (its record and the shared count), not 304.
  // The count only has to differ from the one a lookup cache saw, which a
  // wrap (2^32 resets between two packets) alone would defeat.
  std::atomic<uint32_t> numStopAndResetAtomic{0};

  platform::Mutex mu_;

 private:
  bool casDisco(std::shared_ptr<const endpointDisco>& expected, std::shared_ptr<const endpointDisco> next);
  void logKeyChange(const endpointDisco* oldD, const endpointDisco* newD, std::string_view why);

  // pathHost.
  stun::TxID newTxID() override;
  bool hasDisco() const override { return disco() != nullptr; }
  bool neverDirectUDP() const override;
  bool debugDisco() const override;
  const logger::Logf& pathLogf() const override { return env_->logf; }
  bool debugLogging() const override;
  std::string nodeShort() const override { return publicKey.ShortString(); }
  std::string ownDiscoShort() const override;
  void notePathChange(EndpointChange c) override { debugUpdates_.Add(std::move(c)); }
  bool hasPeerRelayServers() const override;
  // The exit-node liveness hooks: the heartbeat state (mu held), then the
  // responsiveness check (mu released).
  void reportExitNodeHeartbeatStateLocked(Time now) REQUIRES(mu_);
  void checkExitNodeResponsiveness() EXCLUDES(mu_);
  bool ownDiscoKeySmaller() const override;
  Time lastRecvUDPAnyAt(Time now) const override;
  size_t randomIndex(size_t n) override;
  bool noV4() const override;
  bool noV6() const override;
  // One echo of a WireGuard-only ping pass started at passAt, on a task of
  // its own: stamps the candidate's lastPing, waits at most 5 s for the
  // answer and stores it as the candidate's pong (when it still is one).
  void sendWireGuardOnlyPing(const AddrPort& to, Time passAt) EXCLUDES(mu_);
  std::shared_ptr<echoPinger> getPinger() const;
  // Tells the peer-relay manager of the peer's home region while it knows
  // relay servers.
  void noteDERPHomeLocked(int64_t region) REQUIRES(mu_);

  // Runs what the core answered with, then arms the timer for its next
  // wake time.
  void runLocked(Time now, pathActions& a) REQUIRES(mu_);
  // Arms the one timer for the core's next wake time (stops it when there
  // is none); leaves it when it is already armed for that time.
  void armLocked(Time now) REQUIRES(mu_);
  // The timer's action; gen tells the arming that fired.
  void onTimer(uint64_t gen) EXCLUDES(mu_);
  void sendDiscoPing(const pathPing& p, const key::DiscoPublic& k);
  void forgetDiscoPing(const stun::TxID& tx) EXCLUDES(mu_);
  void noteFirstContact();
  // Runs f on a task of the transport (nothing without one).
  void goTask(std::function<void()> f);
  // The owning transport, while it lives.
  std::shared_ptr<endpointHost> host() const { return env_->host.lock(); }
  // The instant an exit-node liveness report carries.
  mono::Time monoNow() const { return env_->monoNow ? env_->monoNow() : mono::Now(); }

  friend class endpointTestPeer;
  const std::shared_ptr<const endpointEnv> env_;
  // The value fakeWGAddr carries.
  const uint64_t fakeWGID_;
  // Two words, where a hazard-pointer cell would take nine: every peer has
  // one, and it is read on disco messages and pings, not per packet.
  std::atomic<std::shared_ptr<const endpointDisco>> disco_;
  ringlog::RingLog<EndpointChange> debugUpdates_;

  pathCore path_ GUARDED_BY(mu_);
  // The one timer, the wake time it is armed for and the arming's
  // generation, kept only while armed (an idle peer has none). Generations
  // are unique in the process: a firing that lost a race with a re-arming
  // (or with a stop, after which the record is gone) finds another
  // generation, or none, and leaves the new arming alone.
  struct armedTimer {
    std::shared_ptr<platform::TimerController> timer;
    Time at;
    uint64_t gen = 0;
  };
  std::unique_ptr<armedTimer> timer_ GUARDED_BY(mu_);
};

using endpointPtr = std::shared_ptr<endpoint>;

}  // namespace vd::rozivodod
