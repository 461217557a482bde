// pathCore: the path decisions of one peer, without I/O. It holds the
// peer's candidate direct ip:ports, its relay home, the best path with the
// time until which it is trusted, the outstanding disco pings and the
// heartbeat's schedule. Each event (a network-map record, a WireGuard send,
// a ping, pong or call-me-maybe from the peer, received traffic, a reset,
// the wake-up it asked for) comes with the time it happens at; the core
// answers with what to send (pings with their transaction IDs and sizes, a
// call-me-maybe, a batch's paths) and keeps nextWake, the earliest time it
// must be woken at (a ping's time-out or the next heartbeat).
//
// The core has no clock, no timer and no lock and sends nothing. Its owner,
// the endpoint, makes every call with its own mutex held, runs the actions
// after the call and keeps one timer armed for nextWake. The operations
// keep the endpoint's names; their "Locked" suffix, which says that the
// endpoint's mutex is held, is dropped here, where it always is.
// The core reads its host (below) for randomness and the peer's disco
// state and writes its log lines and path-change history there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipn/ipnstate/ipnstate.h"
#include "net/stun/stun.h"
#include "platform/net/addr_port.h"
#include "platform/time/time.h"
#include "types/logger/logger.h"
#include "vdtime/mono/mono.h"
#include "veldcfg/ids.h"
#include "wgengine/rozivodod/addrquality.h"
#include "wgengine/rozivodod/conn.h"
#include "wgengine/rozivodod/epaddr.h"

namespace vd::rozivodod {

using platform::Duration;
using platform::Time;

// Timers and limits of path discovery.
inline constexpr Duration kPingTimeout = Duration(5'000'000'000);
inline constexpr Duration kDiscoPingInterval = Duration(5'000'000'000);
inline constexpr Duration kTrustUDPAddrDuration = Duration(6'500'000'000);
inline constexpr Duration kHeartbeatInterval = Duration(3'000'000'000);
inline constexpr Duration kPeerSessionActiveTimeout = Duration(45'000'000'000);
inline constexpr Duration kGoodEnoughLatency = Duration(5'000'000);
inline constexpr Duration kUpgradeUDPDirectInterval = Duration(60'000'000'000);
inline constexpr Duration kRecvWGInterval = Duration(10'000'000'000);
inline constexpr int kMaxDiscoPingSize = 1948;
inline constexpr int kDiscoPingWithKeyLen = 124;
inline constexpr WireMTU kDefaultWireMTU = 1360;
inline constexpr size_t kMaxRecentPongs = 64;
inline constexpr size_t kPruneCandidatesAbove = 100;
// Requests for peer-relay paths: at least this far apart, and again after
// the second while a trusted best path is not direct.
inline constexpr Duration kUDPRelayDiscoveryMinGap = Duration(30'000'000'000);
inline constexpr Duration kUDPRelayDiscoveryRecheck = Duration(60'000'000'000);
// WireGuard-only peers (no disco): an address chosen by echo latency or at
// random is trusted briefly, the source of each packet from the peer
// longer; ping passes are more than 10 s apart and wanted once the oldest
// candidate echo is more than 5 s old; one echo waits at most 5 s; a
// latency counts only below 1 h.
inline constexpr Duration kWireGuardOnlyChoiceTrust = Duration(1'000'000'000);
inline constexpr Duration kWireGuardOnlyRecvTrust = Duration(5'000'000'000);
inline constexpr Duration kWireGuardOnlyPassGap = Duration(10'000'000'000);
inline constexpr Duration kWireGuardOnlyStalePing = Duration(5'000'000'000);
inline constexpr Duration kWireGuardOnlyEchoTimeout = Duration(5'000'000'000);
inline constexpr Duration kWireGuardOnlyMaxLatency = Duration(3'600'000'000'000);

enum class discoPingPurpose : int { Discovery = 0, Heartbeat = 1, CLI = 2, HeartbeatForUDPLifetime = 3 };

// How a peer's NAT mapping lifetime is measured: after the path has been
// silent for each cliff in turn (ascending), one ping; a cycle of them may
// start once per cycleCanStartEvery.
struct probeUDPLifetimeConfig {
  std::vector<Duration> cliffs;
  Duration cycleCanStartEvery;
  // At least one cliff, each above 4 s and above the one before; a
  // positive cycle interval.
  bool valid() const;
  friend bool operator==(const probeUDPLifetimeConfig&, const probeUDPLifetimeConfig&) = default;
  // Cliffs 10 s, 30 s, 60 s; a cycle a day.
  static const probeUDPLifetimeConfig& defaults();
};
// A probe goes out this long before its cliff, and fires on time within
// the tolerance.
inline constexpr Duration kUDPLifetimeProbeSlack = Duration(2'000'000'000);
inline constexpr Duration kUDPLifetimeProbeTolerance = Duration(250'000'000);
std::string purposeString(discoPingPurpose p);

// The wire length of a ping of size bytes (0: unsized) on path p.
WireMTU pingSizeToPktLen(int size, const epAddr& p);
// The padding of a disco ping asked to be size bytes on the wire (at most
// the largest ping; an unpadded ping is already kDiscoPingWithKeyLen).
int pingPadding(int size);
// Whether a WireGuard packet received at now refreshes a last-receive time
// of last: more than 10 s have passed, so the peer had been silent.
inline bool recvWGDue(mono::Time last, mono::Time now) { return now.Sub(last) > kRecvWGInterval; }

struct pongReply {
  Duration latency;
  Time pongAt;
  AddrPort from;     // where the pong came from
  AddrPort pongSrc;  // where the peer saw our ping come from
};

// One candidate direct ip:port of the peer.
struct endpointState {
  Time lastPing;     // last ping sent to it; zero: never or reset
  Time lastGotPing;  // last ping from the peer from it; zero for map or call-me-maybe candidates
  stun::TxID lastGotPingTxID{};
  Time callMeMaybeTime;  // set while the peer's last call-me-maybe lists it
  std::vector<pongReply> recentPongs;
  uint16_t recentPong = 0;  // index of the newest entry
  int16_t index = 0;        // position in the map's list; -1: no longer listed

  void addPongReplyLocked(const pongReply& r);
  std::optional<Duration> latencyLocked() const;
  // Forgets probe state; keeps index and lastGotPing.
  void clear();
  bool shouldDeleteLocked(Time now) const;
};

// A peer's candidates by ip:port, as an unordered map that exists only
// while it holds one: a peer whose map record lists no endpoint (and that
// never pinged) pays a pointer, not an empty hash table. It reads like the
// map; iterators of an absent map are the value-initialised ones, equal to
// its end().
class candidateMap {
 public:
  using map = std::unordered_map<AddrPort, endpointState>;
  using iterator = map::iterator;
  using const_iterator = map::const_iterator;

  // The map itself (an empty one when absent).
  const map& get() const { return m_ ? *m_ : none(); }
  bool empty() const { return !m_ || m_->empty(); }
  size_t size() const { return m_ ? m_->size() : 0; }
  bool contains(const AddrPort& k) const { return m_ && m_->contains(k); }
  iterator begin() { return m_ ? m_->begin() : iterator(); }
  iterator end() { return m_ ? m_->end() : iterator(); }
  const_iterator begin() const { return m_ ? m_->cbegin() : const_iterator(); }
  const_iterator end() const { return m_ ? m_->cend() : const_iterator(); }
  iterator find(const AddrPort& k) { return m_ ? m_->find(k) : iterator(); }
  const_iterator find(const AddrPort& k) const { return m_ ? m_->find(k) : const_iterator(); }
  endpointState& at(const AddrPort& k) { return mut().at(k); }
  endpointState& operator[](const AddrPort& k) { return mut()[k]; }
  std::pair<iterator, bool> try_emplace(const AddrPort& k) { return mut().try_emplace(k); }
  // Removes k; the map goes with its last entry.
  void erase(const AddrPort& k) {
    if (!m_) return;
    m_->erase(k);
    if (m_->empty()) m_.reset();
  }

 private:
  static const map& none();
  map& mut() {
    if (!m_) m_ = std::make_unique<map>();
    return *m_;
  }
  std::unique_ptr<map> m_;
};

// One ping-API request: every ping it sends shares it, and the first pong
// to claim it delivers the result.
struct pingResultAndCallback {
  std::atomic<bool> taken{false};
  ipnstate::PingResult res;
  std::function<void(const ipnstate::PingResult&)> cb;
  bool reply() {
    bool want = false;
    return taken.compare_exchange_strong(want, true);
  }
};

// One outstanding disco ping; it times out kPingTimeout after at.
struct sentPing {
  epAddr to;
  Time at;
  discoPingPurpose purpose = discoPingPurpose::Discovery;
  int size = 0;
  std::shared_ptr<pingResultAndCallback> resCB;
  // The unanswered ping-API requests a heartbeat ping carries besides
  // (pathCore::discoPing); its pong answers them as it answers resCB.
  std::vector<std::shared_ptr<pingResultAndCallback>> riders;
};

enum class pingOutcome : uint8_t { reset = 0, sendFailed = 1, timedOut = 2, pongReceived = 3 };

// One disco ping to send: to the path, under the transaction ID the core
// recorded it with, of size bytes on the wire (0: unpadded).
struct pathPing {
  epAddr to;
  stun::TxID tx{};
  int size = 0;
  discoPingPurpose purpose = discoPingPurpose::Discovery;
};

// What the owner does after an event, in this order: sends each ping (each
// on a task of its own; a ping that cannot be sent is reported back with
// forgetDiscoPing), then, when callMeMaybe is valid, sends the node's own
// endpoints to the peer over that relay address; then, with
// discoverRelayPaths, asks the peer-relay manager for relay paths, telling
// it the best path then and whether it was trusted.
struct pathActions {
  std::vector<pathPing> pings;
  AddrPort callMeMaybe;
  bool discoverRelayPaths = false;
  addrQuality relayLastBest;
  bool relayLastBestTrusted = false;
  // A heartbeat tick or a lifetime probe's timer ran: the owner reports the
  // heartbeat state to the exit-node liveness hooks.
  bool heartbeatTick = false;
  // A WireGuard-only peer's ping pass: one ICMP echo to each of these, each
  // on a task of its own; an answer is stored with
  // addWireGuardOnlyPong(candidate, round trip, wireGuardPassAt).
  std::vector<AddrPort> wireGuardPings;
  Time wireGuardPassAt;
};

// Where a WireGuard-only peer's batch goes when no address is trusted, and
// whether its candidates want a ping pass.
struct wireGuardChoice {
  AddrPort addr;  // invalid: the peer has no candidates
  bool pingPass = false;
};

// Where a WireGuard batch goes: a UDP path, a relay address, either or both.
struct sendAddrs {
  epAddr udp;
  AddrPort derp;
};

// The answer to a WireGuard send.
struct sendDecision {
  // Not empty: send nothing and fail with this text.
  std::string_view refusal;
  sendAddrs addrs;
  // Neither a UDP path nor a home region: go over the relay region the
  // peer's packets last came through, or fail when there is none.
  bool fallbackDERP = false;
  pathActions actions;
};

// The answer to a pong.
struct pongOutcome {
  // The pong answered an outstanding ping (the rest is unset otherwise).
  bool known = false;
  // A sized ping's packet length, for the probed-MTU metrics; 0: unsized.
  WireMTU probedMTU = 0;
  // Bind the pong's source to this peer in the peer index.
  bool bindSource = false;
  // A ping-API result to deliver (on a task), and those of the requests the
  // ping carried besides; when derpResult, they came over the relay region
  // res.DERPRegionID, whose code the owner adds.
  std::shared_ptr<pingResultAndCallback> result;
  std::vector<std::shared_ptr<pingResultAndCallback>> riderResults;
  bool derpResult = false;
  // The pong gave the peer its first best path (there was none before).
  bool firstContact = false;
};

// What a network-map record of the peer says of its paths.
struct nodeRecord {
  bool heartbeatDisabled = false;
  bool expired = false;
  // The record's disco key differs from the one the map gave before, and
  // whether taking it changed the peer's disco state.
  bool discoKeyDiffers = false;
  bool discoStateChanged = false;
  int64_t homeDERP = 0;
  std::span<const AddrPort> endpoints;
  veldcfg::CapabilityVersion cap = 0;
};

// What the core reads from and writes to its owner. None of it decides
// anything about paths; every call is made with the owner's lock held, so
// none may take it.
class pathHost {
 public:
  // A fresh random transaction ID for a ping.
  virtual stun::TxID newTxID() = 0;
  // Whether the peer has disco keys; a peer without is never pinged.
  virtual bool hasDisco() const = 0;
  // The knobs VD_DEBUG_NEVER_DIRECT_UDP and VD_DEBUG_DISCO.
  virtual bool neverDirectUDP() const = 0;
  virtual bool debugDisco() const = 0;
  // Lines always written, and whether debug lines are written too.
  virtual const logger::Logf& pathLogf() const = 0;
  virtual bool debugLogging() const = 0;
  // The short texts of the peer's node key, of its active disco key ("":
  // none) and of this node's disco key.
  virtual std::string nodeShort() const = 0;
  virtual std::string discoShort() const = 0;
  virtual std::string ownDiscoShort() const = 0;
  // One entry of the path-change history.
  virtual void notePathChange(EndpointChange c) = 0;
  // Whether the peer-relay manager knows relay servers (none: relay paths
  // are never asked for).
  virtual bool hasPeerRelayServers() const { return false; }
  // Whether this node's disco key is smaller than the peer's active one
  // (as bytes): of two peers only that one measures NAT lifetimes.
  virtual bool ownDiscoKeySmaller() const { return false; }
  // When a UDP datagram of the peer last arrived, on the core's clock
  // (zero: never).
  virtual Time lastRecvUDPAnyAt(Time now) const {
    (void)now;
    return {};
  }
  // A uniformly random index below n (n > 0): a WireGuard-only peer's
  // address before any echo was answered.
  virtual size_t randomIndex(size_t n) = 0;
  // Whether this node lacks IPv4 / IPv6 connectivity; echoes of a ping pass
  // skip candidates of that family.
  virtual bool noV4() const { return false; }
  virtual bool noV6() const { return false; }

 protected:
  ~pathHost() = default;
};

class pathCore {
 public:
  // host must outlive the core. A WireGuard-only peer keeps its pings
  // across path resets.
  pathCore(pathHost& host, bool heartbeatDisabled, bool isWireguardOnly)
      : host_(host), heartbeatDisabled_(heartbeatDisabled), isWireguardOnly_(isWireguardOnly) {}
  pathCore(const pathCore&) = delete;
  pathCore& operator=(const pathCore&) = delete;

  // ---- network map
  // Applies the peer's record: flags, disco-key change, home region,
  // candidates, capability.
  void updateFromNode(Time now, const nodeRecord& r);
  // Replaces the network-map candidates (an incremental map update).
  void setEndpoints(Time now, std::span<const AddrPort> eps);
  void deleteEndpoint(Time now, std::string_view why, const AddrPort& ep);
  void setDERPHome(int64_t region);
  void setHeartbeatDisabled(bool v) { heartbeatDisabled_ = v; }

  // ---- from the peer
  // A ping received over UDP from ep with tx; true when it repeats the last
  // ping from there (no answer is due).
  bool addCandidateEndpoint(Time now, const AddrPort& ep, const stun::TxID& tx);
  // A pong for tx that came from src, saying the peer saw our ping come
  // from pongSrc.
  pongOutcome handlePong(Time now, const stun::TxID& tx, const epAddr& src, const AddrPort& pongSrc);
  pathActions handleCallMeMaybe(Time now, std::span<const AddrPort> myNumber);
  // A WireGuard packet from an authenticated sender at src: with heartbeats
  // off, a packet from the best path extends its trust. The time is asked
  // of now() only then: on the receive path, reading the clock would cost
  // more than the rest of the call.
  // A WireGuard-only peer's packet makes its source (one of its
  // candidates, which is how the peer index knows it) the best path for 5 s.
  template <class NowFn>
  void noteRecvActivity(const epAddr& src, NowFn&& now) {
    if (isWireguardOnly_) {
      if (src.vni.IsSet() || src.isDERP() || !endpointState_.contains(src.ap)) return;
      activeState& a = act();
      a.bestAddr.addr = src;
      a.trustBestAddrUntil = now().Add(kWireGuardOnlyRecvTrust);
      return;
    }
    if (heartbeatDisabled_ && cur().bestAddr.addr == src) act().trustBestAddrUntil = now().Add(kTrustUDPAddrDuration);
  }

  // ---- from this node
  // A WireGuard batch to the peer; mirror also sends it over DERP. A
  // WireGuard-only peer's batch goes to its trusted best path or else to
  // the address addrForWireGuardSend chooses, never over DERP; a ping pass
  // starts when the choice wants one.
  sendDecision send(Time now, bool mirror);
  // A WireGuard-only peer's address when the best one is not trusted: the
  // candidate with the lowest latency of its newest echo (IPv6 on a tie),
  // or a random one before any answered; it becomes the best path, trusted
  // for 1 s, until the peer's packets extend it.
  wireGuardChoice addrForWireGuardSend(Time now);
  // A WireGuard-only peer's echo to ep went out at now; nothing when ep is
  // no longer a candidate.
  void setLastPing(const AddrPort& ep, Time now);
  // The echo to ep answered after latency, in the pass started at passAt;
  // nothing when ep is no longer a candidate.
  void addWireGuardOnlyPong(const AddrPort& ep, Duration latency, Time passAt);
  // Why a ping-API request of size bytes is answered at once ("": it is not).
  std::string_view discoPingRefusal(int size) const;
  // A ping-API request of size bytes (one discoPingRefusal let through);
  // every ping it starts shares rc. An unsized request that no pong has
  // answered yet rides on every ping of the heartbeat session it starts
  // (even when it found no path to ping), until a pong answers it or the
  // session ends (idle, heartbeats off, a reset): its own pings may have
  // gone only where nothing could answer yet, as to a peer just come up.
  pathActions discoPing(Time now, int size, std::shared_ptr<pingResultAndCallback> rc);
  // A ping that could not be sent: it is dropped.
  void forgetDiscoPing(const stun::TxID& tx);
  // A relay path the peer-relay manager proved; true when it became the
  // best path.
  bool udpRelayEndpointReady(Time now, const addrQuality& q);
  // NAT lifetime probing on with cfg, or off (none). An invalid
  // configuration is ignored; a WireGuard-only peer is never probed.
  void setProbeUDPLifetimeConfig(const probeUDPLifetimeConfig* cfg);
  bool probingUDPLifetime() const { return probe_ != nullptr; }
  // When the next lifetime probe is due; zero: none is scheduled.
  Time udpLifetimeProbeDue() const { return probe_ ? probe_->due : Time(); }
  // The wake-up nextWake asked for: times out the pings due by now and runs
  // a heartbeat that is due. Harmless when nothing is due.
  pathActions wake(Time now);
  // The earliest time wake must run at (a ping's time-out or the next
  // heartbeat); zero: none is needed.
  Time nextWake() const;

  // ---- resets
  // A send to p failed with an error that marks the path unusable.
  void noteBadEndpoint(const epAddr& p);
  void noteConnectivityChange();
  void clearTrust() {
    if (act_) act_->trustBestAddrUntil = {};
  }
  void invalidateDiscoPath();
  void reset();
  // The peer left the index (or the node's key changed): forgets path
  // state and the last send, and stops the heartbeat; keeps candidates and
  // the home region.
  void stopAndReset(Time now);

  // ---- reads
  sendAddrs addrForSend(Time now, bool mirror) const;
  sendAddrs addrForPingSize(Time now, int size) const;
  // Fills the peer's LastWrite, Active and CurAddr / PeerRelay.
  void fillPeerStatus(Time now, ipnstate::PeerStatus& ps) const;
  const addrQuality& bestAddr() const { return cur().bestAddr; }
  Time trustBestAddrUntil() const { return cur().trustBestAddrUntil; }
  Time bestAddrAt() const { return cur().bestAddrAt; }
  Time lastSendExt() const { return cur().lastSendExt; }
  // Whether a heartbeat at now reports the peer idle to the exit-node
  // liveness hooks: heartbeats are off, nothing was sent to the peer from
  // outside yet or for 45 s, or this node cannot send (offline: no private
  // key, or the network is down).
  bool exitNodeIdle(Time now, bool offline) const {
    const Time last = cur().lastSendExt;
    return offline || heartbeatDisabled_ || last.IsZero() || now.Sub(last) > kPeerSessionActiveTimeout;
  }
  Time lastFullPing() const { return cur().lastFullPing; }
  bool heartbeatDisabled() const { return heartbeatDisabled_; }
  const std::unordered_map<AddrPort, endpointState>& candidates() const { return endpointState_.get(); }
  const std::map<stun::TxID, sentPing>& sentPings() const { return cur().pings; }
  bool heartbeatRunning() const { return !cur().heartBeatDue.IsZero(); }
  // When the next heartbeat is due; zero: it is stopped.
  Time heartbeatDue() const { return cur().heartBeatDue; }
  // 127.3.3.40:<home region>; invalid without a home region.
  AddrPort derpAddr() const { return hasDERPHome_ ? AddrPort(DERPMagicIPAddr(), derpRegion_) : AddrPort(); }

 private:
  friend class endpointTestPeer;
  friend class pathCoreTestPeer;
  friend class pathCoreStateTestPeer;

  template <class... A>
  void dlogf(std::string_view format, const A&... args) const {
    if (host_.debugLogging()) host_.pathLogf()(format, args...);
  }
  void noteChange(Time now, std::string what, std::string from = "", std::string to = "");
  // True when q gives the peer its first best path.
  bool setBestAddr(const addrQuality& q);
  void clearBestAddr();
  void startDiscoPing(const epAddr& p, Time now, discoPingPurpose purpose, int size,
                      std::shared_ptr<pingResultAndCallback> resCB, pathActions& out);
  // Keeps an unsized request open for the heartbeat's pings (discoPing).
  void keepPingRequestOpen(Time now, int size, std::shared_ptr<pingResultAndCallback> rc);
  void discoPingTimeout(Time now, const stun::TxID& tx);
  void removeSentDiscoPing(const stun::TxID& tx, pingOutcome outcome, Time now = {});
  // NAT lifetime probing.
  struct probeState {
    probeUDPLifetimeConfig config;
    Time due;  // the pending probe; zero: none
    epAddr bestAddr;
    Time cycleStartedAt;
    bool cycleActive = false;
    size_t currentCliff = 0;
    stun::TxID lastTxID{};
  };
  void resetProbeCycle();
  // The silence after which to probe, when this node should.
  std::optional<Duration> maybeProbeUDPLifetime(Time now) const;
  void scheduleProbe(Time now, Duration delay, std::string_view via);
  void probeDue(Time now, pathActions& out);
  void probeCliffDone(Time now, pingOutcome outcome, const stun::TxID& tx);
  Time lastActivity(Time now) const;
  void sendDiscoPings(Time now, bool sendCallMeMaybe, pathActions& out);
  sendDecision sendWireGuardOnly(Time now);
  // A WireGuard-only ping pass, at most one per 10 s.
  void sendWireGuardOnlyPings(Time now, pathActions& out);
  bool wantFullPing(Time now) const;
  bool wantUDPRelayPathDiscovery(Time now) const;
  // Asks for relay paths when wantUDPRelayPathDiscovery says so.
  void maybeDiscoverUDPRelayPaths(Time now, pathActions& out);
  void noteTxActivityExtTrigger(Time now);
  void heartbeat(Time now, pathActions& out);
  void pruneCandidates(Time now, std::string_view why);

  // What only a peer that traffic or pings reached needs: an idle peer has
  // none of it (act_ is null) and reads the zero values of idle(), so it
  // pays one pointer for all of it. It is made by the first write and
  // freed again (releaseIfIdle) once every field is back at its zero value,
  // as when the peer leaves the index or its key changes (stopAndReset).
  struct activeState {
    Time lastSendExt;
    Time lastSendAny;
    Time lastFullPing;
    Time bestAddrAt;
    Time trustBestAddrUntil;
    // When the heartbeat runs next; zero: it is stopped.
    Time heartBeatDue;
    addrQuality bestAddr;
    std::map<stun::TxID, sentPing> pings;
    // The unsized ping-API requests of the heartbeat session, until
    // answered; null while there are none.
    std::unique_ptr<std::vector<std::shared_ptr<pingResultAndCallback>>> openPingRequests;
    // The addresses the peer's last call-me-maybe listed, sorted, and the
    // last request for peer-relay paths: kept across resets (which clear
    // the other fields one by one), like the candidates they concern; here
    // because an idle peer has neither.
    std::vector<AddrPort> callMeMaybeEPs;
    Time lastUDPRelayPathDiscovery;
    // Whether every field holds its zero value.
    bool idle() const;
  };
  static const activeState& idle();
  const activeState& cur() const { return act_ ? *act_ : idle(); }
  // The state to write, made on first use.
  activeState& act() {
    if (!act_) act_ = std::make_unique<activeState>();
    return *act_;
  }
  // Frees the active state when it holds nothing an idle core would not
  // read the same.
  void releaseIfIdle() {
    if (act_ && act_->idle()) act_.reset();
  }
  struct releaseOnExit;

  pathHost& host_;
  std::unique_ptr<activeState> act_;
  candidateMap endpointState_;
  // The home region (derpAddr), kept as its number.
  uint16_t derpRegion_ = 0;
  bool hasDERPHome_ = false;
  bool heartbeatDisabled_ = false;
  bool expired_ = false;
  bool relayCapable_ = false;
  const bool isWireguardOnly_;
  // NAT lifetime probing, while it is on.
  std::unique_ptr<probeState> probe_;
};

}  // namespace vd::rozivodod
