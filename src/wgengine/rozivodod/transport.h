// Transport: the one packet transport under the WireGuard device. It owns
// the node's UDP socket groups (one per address family), serves as the
// device's bind (connBind), sorts every received datagram (STUN for the
// network probe, disco, WireGuard with the sending peer's endpoint), sends
// WireGuard batches over UDP and keeps the peer index.
//
// Threads: the data path (the bind's receive functions and Send/SendTo)
// takes no lock of the transport on its steady path: the socket groups, the
// private-key and network flags are atomics, and each receive function keeps
// a one-entry lookup cache of the last sender. mu guards everything else;
// lock order: mu, then an endpoint's own lock, then the peer index's
// nodesMu. A socket group's mu comes after mu too (Close closes the groups
// with mu held), and the health tracker's lock after either: the tracker
// calls nothing back. Work that needs mu again, or that may wait on the
// network, a relay client or the backend, is handed to a task (goTask)
// instead of running with mu held. Every method is thread-safe.
//
// Lifetime: NewConn binds the sockets; Close (idempotent) closes them, ends
// every task of the transport and waits for those it must.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "derp/derphttp/client.h"
#include "disco/disco.h"
#include "health/health.h"
#include "ipn/ipnstate/ipnstate.h"
#include "net/netmon/monitor.h"
#include "platform/chan/chan.h"
#include "platform/context/context.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "platform/tls/tls.h"
#include "syncs/atomic_value.h"
#include "net/packet/packet.h"
#include "types/ipproto/ipproto.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/netmap/nodemut.h"
#include "util/eventbus/eventbus.h"
#include "util/flatmap/flat_map.h"
#include "vdtime/clock.h"
#include "veldcfg/derpmap.h"
#include "veldcfg/hostinfo.h"
#include "wgengine/rozivodod/discoinfo.h"
#include "wgengine/rozivodod/echo_pinger.h"
#include "net/netcheck/netcheck.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "util/cloudinfo/cloudinfo.h"
#include "wgengine/rozivodod/conn.h"
#include "wgengine/rozivodod/endpoint.h"
#include "wgengine/rozivodod/endpoint_tracker.h"
#include "wgengine/rozivodod/metrics.h"
#include "wgengine/rozivodod/peermap.h"
#include "wgengine/rozivodod/rebinding_conn.h"
#include "wgengine/rozivodod/relay_manager.h"
#include "wgengine/rozivodod/relay_servers.h"
#include "wgengine/wgint/wgint.h"
#include "wireguard/conn/conn.h"

namespace vd::controlknobs {
struct Knobs;
}

namespace vd::rozivodod {

// Opens a UDP socket in place of the system's (tests).
using PacketListener =
    std::function<Result<std::unique_ptr<PacketConn>>(const std::string& network, const std::string& address)>;

// Published when a socket group is bound: the port and "udp4" or "udp6".
struct PortUpdate {
  uint16_t UDPPort = 0;
  std::string EndpointNetwork;
};

struct Options {
  std::shared_ptr<eventbus::Bus> EventBus;  // required
  logger::Logf Logf;                        // required
  uint16_t Port = 0;                        // preferred UDP port, 0 = any
  int UDPSockets = 0;                       // wanted sockets per family
  std::function<void(const std::vector<veldcfg::Endpoint>&)> EndpointsFunc;
  std::function<void()> DERPActiveFunc;
  std::function<platform::Duration()> IdleFunc;
  PacketListener TestOnlyPacketListener;
  std::shared_ptr<netmon::Monitor> NetMon;  // required
  health::Tracker HealthTracker;
  std::string DERPAppName;
  // Extra roots for relay TLS.
  std::optional<platform::tls::CertPool> ExtraRootCAs;
  bool DisablePortMapper = false;
  // The cloud public addresses' source (tests: a kind and a metadata
  // endpoint of their own); absent: this host's (cloudinfo::New).
  std::shared_ptr<cloudinfo::CloudInfo> CloudInfo;
  key::DiscoPrivate ForceDiscoKey;
  // Offered each packet received over a relay; true: consumed.
  std::function<bool(int64_t region, const key::NodePublic& src, std::span<const uint8_t> pkt)> OnDERPRecv;
  // Switches from the control plane (forced background STUN, ...); may be
  // absent.
  std::shared_ptr<controlknobs::Knobs> ControlKnobs;
  // The WireGuard device's view of a peer by node key (the engine's peer
  // lookup); may be absent.
  std::function<std::optional<wgint::Peer>(const key::NodePublic&)> PeerByKeyFunc;
  // The node's user metrics: traffic by path, the home region; may be
  // absent.
  std::shared_ptr<usermetric::Registry> Metrics;
  // The time source of the transport's timers and time stamps (tests).
  vdtime::DefaultClock Clock;
  // The monotonic instants of the exit-node liveness reports; unset:
  // mono::Now (tests put them on their fake clock).
  std::function<mono::Time()> TestOnlyMonoNow;
};

class Transport;
class transportRelayEnv;
class transportEndpointHost;

// The WireGuard device's bind: the transport's receive functions and send
// path. Created closed; Open makes it open.
class connBind final : public conn::MultiSocketBind, public conn::NamedBind {
 public:
  explicit connBind(Transport* c) : c_(c) {}
  int BatchSize() override { return static_cast<int>(kBatchSize); }
  Error Close() override EXCLUDES(mu_);
  Result<conn::OpenResult> Open(uint16_t port) override EXCLUDES(mu_);
  Result<conn::EndpointPtr> ParseEndpoint(const std::string& s) override;
  Error Send(conn::Buffers bufs, const conn::EndpointPtr& ep, int offset) override;
  Error SendTo(uint32_t flow, conn::Buffers bufs, const conn::EndpointPtr& ep, int offset) override;
  Error SetMark(uint32_t) override { return {}; }
  std::vector<std::string> ReceiveNames() override EXCLUDES(mu_);
  bool isClosed() EXCLUDES(mu_);

 private:
  Transport* const c_;
  platform::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = true;
};

// The endpoint handed to the device for a sender that the peer index does
// not (yet) bind to a peer: the device's callbacks confirm the sender's key.
class lazyEndpoint final : public conn::Endpoint,
                           public conn::InitiationAwareEndpoint,
                           public conn::PeerAwareEndpoint {
 public:
  lazyEndpoint(Transport* c, endpointPtr maybeEP, epAddr src) : c_(c), maybeEP_(std::move(maybeEP)), src_(src) {}
  void ClearSrc() override {}
  Addr DstIP() const override { return src_.ap.Address(); }
  conn::EndpointBytes DstToBytes() const override;
  std::string DstToString() const override { return src_.String(); }
  Addr SrcIP() const override { return Addr(); }
  std::string SrcToString() const override { return ""; }
  void InitiationMessagePublicKey(const conn::PublicKey& peer) override;
  void FromPeer(const conn::PublicKey& peer) override;

  const epAddr& src() const { return src_; }
  const endpointPtr& maybeEP() const { return maybeEP_; }

 private:
  Transport* const c_;
  const endpointPtr maybeEP_;
  const epAddr src_;
};

// One packet a relay reader hands to the relay receive function: copyBuf
// copies it into the device's buffer and releases the reader. A result
// without copyBuf is empty (a wake-up).
struct derpReadResult {
  int64_t regionID = 0;
  size_t n = 0;
  key::NodePublic src;
  std::function<size_t(std::span<uint8_t>)> copyBuf;
};

// The receive path's one-entry lookup cache of the last sender.
struct epAddrEndpointCache {
  epAddr addr;
  uint32_t gen = 0;
  endpointPtr de;
  // The time the datagrams of one read arrived, read at its first datagram
  // for all of them (receiveUDP clears it before each read).
  std::optional<mono::Time> now;
};

class Transport final : public Conn, public std::enable_shared_from_this<Transport> {
 public:
  ~Transport() override;

  Error Close() EXCLUDES(mu_);
  Error SetPrivateKey(const key::NodePrivate& k) EXCLUDES(mu_);
  void SetNetworkUp(bool up) EXCLUDES(mu_);
  void SetPreferredPort(uint16_t port) EXCLUDES(mu_);
  void SetDebugLoggingEnabled(bool on) override { debugLogging_.store(on); }
  void Rebind() override EXCLUDES(mu_);
  // Asks for an update of the node's own endpoints. Requests during a
  // running update collapse into one follow-up carrying the latest reason.
  void ReSTUN(const std::string& why) override EXCLUDES(mu_);
  // Endpoints to advertise besides the discovered ones.
  void SetStaticEndpoints(const std::vector<AddrPort>& eps) override EXCLUDES(mu_);
  std::vector<veldcfg::Endpoint> lastEndpoints() EXCLUDES(mu_);
  bool OnlyTCP443() override { return onlyTCP443_.load(); }
  void SetOnlyTCP443(bool only) override { onlyTCP443_.store(only); }
  void ProbeLocks() override EXCLUDES(mu_);

  // ---- the network probe and the NetInfo the backend is told
  void SetNetInfoCallback(NetInfoCallback cb) override EXCLUDES(mu_);
  void ResetNetInfoLast() override EXCLUDES(mu_);
  std::shared_ptr<const netcheck::Report> LastNetReport() override { return lastNetCheckReport_.Load(); }
  std::shared_ptr<netcheck::Client> NetChecker() override { return netChecker_; }
  // The port mapper, absent without the feature or with DisablePortMapper.
  const std::shared_ptr<portmappertype::Client>& PortMapper() const { return portMapper_; }
  // Runs one probe (none without a relay map or with the network down: an
  // empty report), takes its findings and reports the NetInfo built from it.
  Result<netcheck::ReportPtr> updateNetInfo(const platform::Context& ctx) EXCLUDES(mu_);

  // ---- relay regions
  // Installs a relay map (none: no relay). A region redefined by the new
  // map is closed; with reprobe an endpoint update follows.
  void SetDERPMap(std::shared_ptr<const veldcfg::DERPMap> dm) override { setDERPMap(std::move(dm), true); }
  void setDERPMap(std::shared_ptr<const veldcfg::DERPMap> dm, bool reprobe) override EXCLUDES(mu_);
  // Open relay connections.
  int DERPs() override EXCLUDES(mu_);
  Error DebugBreakDERPConns() override EXCLUDES(mu_);
  Error DebugPickNewDERP() override EXCLUDES(mu_);
  void DebugForcePreferDERP(int64_t region) override EXCLUDES(mu_);
  void SetHomeless(bool homeless) override EXCLUDES(mu_);
  // Picks the home region from a probe report (force: also while control
  // is unreachable); the home now in effect.
  int64_t maybeSetNearestDERP(const netcheck::Report& report, bool force) override EXCLUDES(mu_);
  int64_t pickDERPFallback() EXCLUDES(mu_);
  int64_t myDerp() EXCLUDES(mu_);
  // The region whose relay last delivered packets from peer, or 0.
  int64_t fallbackDERPRegionForPeer(const key::NodePublic& peer) EXCLUDES(mu_);
  // The pinger of WireGuard-only peers' echoes, made on first use; none
  // once the transport closed.
  std::shared_ptr<echoPinger> getPinger() EXCLUDES(pingerMu_);

  // ---- peers, disco keys and per-peer state (netmap.cc, disco_conn.cc,
  // status.cc, peers.cc)
  // The packet announcing this node's disco key to peer k, sent first
  // after each new handshake; empty when there is none to send.
  std::vector<uint8_t> PriorityMessageForPeer(const key::NodePublic& k) override EXCLUDES(mu_);
  // Applies a whole map: the self node and every peer (none: cleared);
  // from_cache for a map read from the disk cache.
  void setNetworkMapInternal(veldcfg::NodeView self, std::vector<veldcfg::NodeView> peers, bool from_cache) override
      EXCLUDES(mu_);
  void UpsertPeer(veldcfg::NodeView n) override EXCLUDES(mu_);
  void RemovePeer(veldcfg::NodeID id) override EXCLUDES(mu_);
  // New home regions and endpoint lists of single peers.
  void UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>& muts) override EXCLUDES(mu_);
  // A new packet filter; with the relay client enabled the relay server
  // candidates are computed again under it.
  void SetFilter(std::shared_ptr<const filter::Filter> f) override EXCLUDES(mu_);
  // A new own disco key; every per-peer sealing record is dropped.
  void RotateDiscoKey() override EXCLUDES(mu_);
  // Heartbeats off for every peer.
  void SetSilentDisco(bool silent) override EXCLUDES(mu_);
  void SetProbeUDPLifetime(bool probe) override;
  // The node addresses of the candidate relay servers that are known
  // peers, or this node itself.
  set::Set<AddrPort> PeerRelays() override EXCLUDES(mu_);
  Result<std::vector<EndpointChange>> GetEndpointChanges(veldcfg::NodeView n) override;
  void UpdateStatus(ipnstate::StatusBuilder& sb) override EXCLUDES(mu_);
  // The debug page: rendered with mu and each endpoint's lock held, and
  // returned for the caller to write after they are released.
  std::string DebugPageHTML() override EXCLUDES(mu_);
  // A disco ping to peer; cb gets the result, at once (with mu held) for
  // the failures, else from the first pong.
  void Ping(veldcfg::NodeView peer, ipnstate::PingResult res, int size,
            std::function<void(const ipnstate::PingResult&)> cb) EXCLUDES(mu_);
  // Time since the last WireGuard packet from k ("1m5s"), or "never".
  std::string LastRecvActivityOfNodeKey(const key::NodePublic& k) EXCLUDES(mu_);
  // The WireGuard device's view of a peer (PeerByKeyFunc), when it has one.
  std::optional<wgint::Peer> peerByKey(const key::NodePublic& k) const;

  // Flow logging's counter and the packet-capture callback; none removes
  // them. The receive path counts every datagram from a known peer; sends
  // to a peer are counted where the peer's endpoint sends.
  void SetConnectionCounter(ConnectionCounter c);
  void InstallCaptureHook(packet::CaptureCallback cb);
  std::shared_ptr<const ConnectionCounter> connCounter() const {
    return hasConnCounter_.load(std::memory_order_relaxed) ? connCounter_.Load() : nullptr;
  }
  std::shared_ptr<const packet::CaptureCallback> captureHook() const {
    return captureHook_.Load();
  }

  const std::shared_ptr<connBind>& bind() const { return bind_; }
  key::DiscoPublic DiscoPublicKey() override;
  key::NodePublic publicKey() const;
  uint16_t LocalPort() { return pconn4_.LocalPort(); }
  bool networkDown() const;

  // The peer index, for the network-map intake (which holds mu).
  platform::Mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }
  peerMap& peerMapLocked() REQUIRES(mu_) { return peerMap_; }

  // ---- data path (connBind and tests)
  Error SendTo(uint32_t flow, conn::Buffers bufs, const conn::EndpointPtr& ep, int offset);
  // Sends a WireGuard batch to ap (with the VNI's Geneve header when set).
  using SendResult = rozivodod::SendResult;
  SendResult sendUDPBatch(uint32_t flow, const AddrPort& ap, packet::VirtualNetworkID vni, int offset,
                          conn::Buffers bufs);
  SendResult sendUDP(const AddrPort& ap, std::span<const uint8_t> b, bool isDisco, bool isGeneve);
  SendResult sendUDPStd(const AddrPort& ap, std::span<const uint8_t> b);
  IoResult sendUDPNetcheck(std::span<const uint8_t> b, const AddrPort& ap);
  SendResult sendAddr(const AddrPort& ap, std::span<const uint8_t> b, bool isDisco, const key::NodePublic& pub,
                      bool isGeneve);
  // Sorts one received datagram b (already in the device's slot) and fills
  // the slot's offset, size and endpoint; true when it is WireGuard for the
  // device.
  bool receiveIP(std::span<uint8_t> b, const AddrPort& src, epAddrEndpointCache& cache, conn::ReceivedPacket& slot);
  // The relay receive function's handling of one result: the packet's
  // length in buf and its sender's endpoint, or 0 when it is not for the
  // device.
  std::pair<size_t, endpointPtr> processDERPReadResult(const derpReadResult& dm, std::span<uint8_t> buf)
      EXCLUDES(mu_);
  const platform::Chan<derpReadResult>& derpRecvCh() const { return derpRecvCh_; }

  // ---- bookkeeping the rest of the package shares
  const connMetrics& metrics() const { return *metrics_; }
  void maybeRebindOnWriteError(const Error& err);
  void maybeRebindOnReadError(const Error& err);
  void maybeRebind(const std::string& reason);
  // Receives STUN datagrams (the network probe).
  void setSTUNReceiver(std::function<void(std::span<const uint8_t>, const AddrPort&)> f);

  // ---- disco (disco_conn.cc): sealing, sending and dispatch, the disco keys
  // Seals m for dstDisco and sends it to dst (dstKey names the peer on a
  // relay path). Sent or not, and why not. Must not be called with mu held.
  std::pair<bool, Error> sendDiscoMessage(const epAddr& dst, const key::NodePublic& dstKey,
                                          const key::DiscoPublic& dstDisco, const disco::Message& m,
                                          discoLogLevel level) EXCLUDES(mu_);
  // One received disco packet (header included, any Geneve header gone;
  // its VNI is in src): refused before any crypto when no peer has the
  // sender's key, then opened, parsed and dispatched, one at a time.
  void handleDiscoMessage(std::span<const uint8_t> msg, const epAddr& src, bool relayHandshake,
                          const key::NodePublic& derpNodeSrc, std::string_view via) EXCLUDES(mu_);
  // A disco key the peer n announced inside the tunnel.
  void HandleDiscoKeyAdvertisement(const veldcfg::Node& n, const key::DiscoPublic& k) EXCLUDES(mu_);
  // Sends the node's own endpoints to ep over the relay path derpAddr, once
  // they are fresh.
  void enqueueCallMeMaybe(const AddrPort& derpAddr, const endpointPtr& ep) EXCLUDES(mu_);
  size_t discoInfoCountLocked() const REQUIRES(mu_) { return discoInfo_.size(); }

  // ---- peer relays (relay_conn.cc)
  // Sends an allocation request to a relay server; one for this node's own
  // server (its node key over a relay region) is published on the bus
  // instead and reported sent. As sendDiscoMessage otherwise.
  std::pair<bool, Error> sendDiscoAllocateUDPRelayEndpointRequest(const epAddr& dst, const key::NodePublic& dstKey,
                                                                  const key::DiscoPublic& dstDisco,
                                                                  const disco::AllocateUDPRelayEndpointRequest& req,
                                                                  discoLogLevel level) EXCLUDES(mu_);
  // The peer-relay manager.
  relayManager& peerRelayManager() { return *relayManager_; }
  // What this transport's endpoints are given as their host: it shares the
  // transport's ownership.
  std::shared_ptr<endpointHost> asEndpointHost();

 private:
  friend class connBind;
  friend class lazyEndpoint;
  friend class transportRelayEnv;
  friend class transportEndpointHost;
  friend class discoTestPeer;
  friend Result<std::shared_ptr<Transport>> NewConn(Options o);
  friend class TransportTestPeer;
  friend class restunTestPeer;

  struct PassKey {};

 public:
  Transport(PassKey, Options& o);

 private:
  enum class portFate : uint8_t { keepCurrentPort = 0, dropCurrentPort = 1 };

  // One packet queued for a region's writer; b is a pooled copy.
  struct derpWriteRequest {
    epAddr addr;
    key::NodePublic pubKey;
    std::vector<uint8_t> b;
    bool isDisco = false;
  };
  using writeQueue = platform::Chan<derpWriteRequest>;
  // Counts down the reader and writer of one region connection.
  struct generation {
    std::atomic<int> left{2};
    platform::Event done;
    void Done() {
      if (left.fetch_sub(1) == 1) done.Set();
    }
  };
  struct activeDerp {
    std::shared_ptr<derphttp::Client> c;
    platform::CancelFunc cancel;
    writeQueue writeCh{32};
    std::shared_ptr<std::atomic<int64_t>> lastWrite;  // wall time, Unix ns
    platform::Time createTime;
  };
  struct derpRoute {
    int64_t regionID = 0;
    derphttp::Client* dc = nullptr;
  };

  std::optional<writeQueue> derpWriteChanForRegion(int64_t region, const key::NodePublic& peer) EXCLUDES(mu_);
  void setPeerLastDerpLocked(const key::NodePublic& peer, int64_t regionID, int64_t homeID) REQUIRES(mu_);
  void runDerpReader(platform::Context ctx, int64_t region, std::shared_ptr<derphttp::Client> dc,
                     std::shared_ptr<generation> gen, platform::Event* gate);
  void runDerpWriter(platform::Context ctx, std::shared_ptr<derphttp::Client> dc, writeQueue ch,
                     std::shared_ptr<generation> gen, platform::Event* gate);
  void addDerpPeerRoute(const key::NodePublic& peer, int64_t region, derphttp::Client* dc) EXCLUDES(mu_);
  void removeDerpPeerRoute(const key::NodePublic& peer, int64_t region, derphttp::Client* dc) EXCLUDES(mu_);
  void closeAllDerpLocked(const std::string& why) REQUIRES(mu_);
  void closeDerpLocked(int64_t region, const std::string& why) REQUIRES(mu_);
  void closeOrReconnectDERPLocked(int64_t region, const std::string& why) REQUIRES(mu_);
  void maybeCloseDERPsOnRebind(const std::vector<platform::net::Prefix>& okayLocalIPs) EXCLUDES(mu_);
  void logActiveDerpLocked() REQUIRES(mu_);
  void scheduleCleanStaleDerpLocked() REQUIRES(mu_);
  void cleanStaleDerp() EXCLUDES(mu_);
  bool setNearestDERP(int64_t region) EXCLUDES(mu_);
  // What setNearestDERP's step under mu_ decided: the region refused, the
  // home as it was (or no key to connect with yet), or a new home to open.
  enum class homeChange { refused, kept, connect };
  homeChange noteNearestDERP(int64_t region) EXCLUDES(mu_);
  void goDerpConnect(int64_t region);
  // Runs f on a task that Close waits for.
  void goTask(platform::Task f);
  std::vector<uint8_t> getBuffer(std::span<const uint8_t> b) EXCLUDES(bufMu_);
  void putBuffer(std::vector<uint8_t> b) EXCLUDES(bufMu_);
  struct udpReceiveConfig {
    RebindingUDPConn* ruc;
    std::string family;
    size_t socket;
    const pathCounters* direct;
    const pathCounters* peerRelay;
  };

  Error bindSocket(RebindingUDPConn& ruc, const std::string& network, portFate fate) EXCLUDES(mu_);
  // offload receives what each socket's kernel offers (nothing for test
  // listeners, or with segmentation offload switched off).
  Result<std::vector<PacketConnPtr>> listenGroup(const std::string& network, uint16_t port,
                                                 std::vector<UDPOffload>& offload);
  Error rebind(portFate fate);
  void resetEndpointStates() EXCLUDES(mu_);
  std::vector<udpReceiveConfig> udpReceiveConfigs();
  conn::ReceiveFunc mkReceiveFunc(udpReceiveConfig cfg);
  conn::BatchResult receiveDERP(std::span<uint8_t> buf, std::span<conn::ReceivedPacket> packets);
  // Datagrams of coalesced messages beyond the device's batch, copied aside
  // (room kept once grown) and handed over first by the next call.
  struct udpCarry {
    struct dgram {
      size_t off, len;
      AddrPort src;
    };
    std::vector<uint8_t> bytes;
    std::vector<dgram> dgrams;
    size_t next = 0;
  };
  conn::BatchResult receiveUDP(const udpReceiveConfig& cfg, std::vector<Message>& msgs, udpCarry& carry,
                               epAddrEndpointCache& cache, std::span<uint8_t> buf,
                               std::span<conn::ReceivedPacket> packets);
  RebindingUDPConn& groupFor(const Addr& ip) { return ip.Is4() ? pconn4_ : pconn6_; }
  void stopAndResetAllLocked() REQUIRES(mu_);
  void updateEndpoints(const std::string& why) EXCLUDES(mu_);
  void endpointUpdateDone() EXCLUDES(mu_);
  Result<std::vector<veldcfg::Endpoint>> determineEndpoints() EXCLUDES(mu_);
  bool setEndpoints(const std::vector<veldcfg::Endpoint>& eps) EXCLUDES(mu_);
  bool shouldDoPeriodicReSTUNLocked() REQUIRES(mu_);
  void stopPeriodicReSTUNTimerLocked() REQUIRES(mu_);
  std::shared_ptr<discoInfo> discoInfoForKnownPeerLocked(const key::DiscoPublic& k) REQUIRES(mu_);
  void handlePingLocked(const disco::Ping& m, const epAddr& src, discoInfo& di, const key::NodePublic& derpNodeSrc)
      REQUIRES(mu_);
  std::pair<key::NodePublic, bool> unambiguousNodeKeyOfPingLocked(const disco::Ping& m, const key::DiscoPublic& dk,
                                                                  const key::NodePublic& derpNodeSrc) REQUIRES(mu_);
  void handleCallMeMaybeLocked(const disco::Message& m, const epAddr& src, const discoInfo& di,
                               const key::NodePublic& derpNodeSrc) REQUIRES(mu_);
  // A received allocation request or response (over a relay region from
  // derpNodeSrc).
  void handleAllocUDPRelayEndpointLocked(const disco::Message& m, const epAddr& src, const discoInfo& di,
                                         const key::NodePublic& derpNodeSrc) REQUIRES(mu_);
  // A disco frame that came with the Geneve control bit: a relay server's
  // challenge to one of the manager's handshakes.
  void handleRelayHandshakeFrameLocked(std::span<const uint8_t> msg, const epAddr& src,
                                       const key::DiscoPublic& sender, bool debug) REQUIRES(mu_);
  // The answer of this process's relay server, delivered to its requester.
  void onUDPRelayAllocResp(const UDPRelayAllocResp& resp) EXCLUDES(mu_);
  // Computes the relay server candidates and hands them over. Called by the
  // map intake one call at a time, never with mu held.
  void updateRelayServersSet(const filter::Filter* f, const veldcfg::NodeView& self,
                             const std::vector<veldcfg::NodeView>& peers) EXCLUDES(mu_);
  std::vector<veldcfg::NodeView> peerViewsLocked() const REQUIRES(mu_);
  // Makes relayEnv_ and relayManager_ (the constructor).
  void makeRelayManager();
  // Makes endpointHost_ (the constructor).
  void makeEndpointHost();
  void enqueueCallMeMaybeLocked(const AddrPort& derpAddr, const endpointPtr& ep) REQUIRES(mu_);
  // Starts the call-me-maybe sends that waited for fresh own endpoints.
  void runEndpointRefreshedLocked() REQUIRES(mu_);
  struct debugFlags {
    bool heartbeatDisabled = false;
    bool probeUDPLifetimeOn = false;
    friend bool operator==(const debugFlags&, const debugFlags&) = default;
  };
  debugFlags debugFlagsLocked() const REQUIRES(mu_);
  // Whether the peers changed, and whether a self node was set before.
  std::pair<bool, bool> updateNodes(const veldcfg::NodeView& self, const std::vector<veldcfg::NodeView>& peers)
      EXCLUDES(mu_);
  void upsertPeerLocked(const veldcfg::NodeView& n, debugFlags flags, size_t historySize) REQUIRES(mu_);
  // The line a new endpoint is logged with (VD_DEBUG_ROZIVODOD_PEERMAP): keys,
  // home region with its code, allowed IPs and endpoints.
  void logEndpointCreatedLocked(const veldcfg::Node& n) REQUIRES(mu_);
  void forgetDerpRouteLocked(const key::NodePublic& k) REQUIRES(mu_);
  void callNetInfoCallback(std::shared_ptr<const veldcfg::NetInfo> ni) EXCLUDES(mu_);
  void callNetInfoCallbackLocked(std::shared_ptr<const veldcfg::NetInfo> ni) REQUIRES(mu_);
  void setNetInfoHavePortMap() EXCLUDES(mu_);
  template <class... A>
  void dlogf(std::string_view format, const A&... args) const {
    if (debugLogging_.load(std::memory_order_relaxed)) logf_(format, args...);
  }

  // Set once.
  std::shared_ptr<eventbus::Bus> eventBus_;
  std::shared_ptr<eventbus::Client> eventClient_;
  logger::Logf logf_;
  std::function<void(const std::vector<veldcfg::Endpoint>&)> epFunc_;
  std::function<void()> derpActiveFunc_;
  std::function<platform::Duration()> idleFunc_;
  PacketListener testOnlyPacketListener_;
  std::function<bool(int64_t, const key::NodePublic&, std::span<const uint8_t>)> onDERPRecv_;
  std::shared_ptr<netmon::Monitor> netMon_;
  health::Tracker health_;
  std::string derpAppName_;
  vdtime::DefaultClock clock_;
  std::function<mono::Time()> monoNow_;
  platform::Context connCtx_;
  platform::CancelFunc connCtxCancel_;
  eventbus::Publisher<PortUpdate> portUpdatePub_;
  size_t udpSockets_ = 1;
  platform::Chan<derpReadResult> derpRecvCh_{1};
  std::shared_ptr<connBind> bind_;
  std::unique_ptr<connMetrics> metrics_;
  // Since when this node waits for contact: made, or its map cleared. The
  // "new contact" lines measure from it; endpoints read it without mu_.
  mono::AtomicTime initializedAt_;

  RebindingUDPConn pconn4_;
  RebindingUDPConn pconn6_;

  // Atomics.
  std::atomic<bool> noV4_{false}, noV6_{false}, noV4Send_{false};
  std::atomic<bool> networkUp_{true};
  std::atomic<bool> debugLogging_{false};
  std::atomic<bool> havePrivateKey_{false};
  std::atomic<bool> onlyTCP443_{false};
  std::atomic<bool> closing_{false};
  std::atomic<uint32_t> port_{0};
  std::atomic<int64_t> lastErrRebind_{0};  // wall time, Unix nanoseconds
  syncs::AtomicValue<std::shared_ptr<const key::NodePublic>> publicKeyAtomic_;
  syncs::AtomicValue<std::shared_ptr<const discoKeyPair>> discoAtomic_;

  platform::Mutex mu_;
  platform::CondVar muCond_;
  bool closed_ GUARDED_BY(mu_) = false;
  key::NodePrivate privateKey_ GUARDED_BY(mu_);
  bool everHadKey_ GUARDED_BY(mu_) = false;
  bool endpointsUpdateActive_ GUARDED_BY(mu_) = false;
  std::string wantEndpointsUpdate_ GUARDED_BY(mu_);
  std::vector<veldcfg::Endpoint> lastEndpoints_ GUARDED_BY(mu_);
  platform::Time lastEndpointsTime_ GUARDED_BY(mu_);
  std::vector<AddrPort> staticEndpoints_ GUARDED_BY(mu_);
  std::shared_ptr<platform::TimerController> periodicReSTUNTimer_ GUARDED_BY(mu_);
  // The network map's peers (the map intake fills it); without peers the
  // endpoints are not refreshed periodically.
  // Sorted by ID in one vector: 24 bytes a peer, no node of its own.
  flatmap::flatMap<int64_t, veldcfg::NodeView> peersByID_ GUARDED_BY(mu_);
  std::shared_ptr<controlknobs::Knobs> controlKnobs_;
  peerMap peerMap_ GUARDED_BY(mu_);
  // What the endpoints share (their owner, log and clock), made with the
  // first endpoint.
  std::shared_ptr<const endpointEnv> endpointEnv_ GUARDED_BY(mu_);
  endpointTracker endpointTracker_;

  // Relay regions.
  syncs::AtomicValue<std::shared_ptr<const veldcfg::DERPMap>> derpMapAtomic_;
  std::shared_ptr<const veldcfg::DERPMap> derpMap_ GUARDED_BY(mu_);
  int64_t myDerp_ GUARDED_BY(mu_) = 0;
  bool homeless_ GUARDED_BY(mu_) = false;
  platform::Event derpStarted_;
  std::optional<std::map<int64_t, activeDerp>> activeDerp_ GUARDED_BY(mu_);
  std::map<int64_t, std::shared_ptr<generation>> prevDerp_ GUARDED_BY(mu_);
  std::map<key::NodePublic, derpRoute> derpRoute_ GUARDED_BY(mu_);
  std::map<key::NodePublic, int64_t> peerLastDerp_ GUARDED_BY(mu_);
  std::shared_ptr<platform::TimerController> derpCleanupTimer_ GUARDED_BY(mu_);
  bool derpCleanupTimerArmed_ GUARDED_BY(mu_) = false;
  std::optional<platform::tls::CertPool> extraRootCAs_;
  eventbus::Publisher<HomeDERPChanged> homeDERPChangedPub_;
  eventbus::Publisher<UDPRelayAllocReq> allocRelayEndpointPub_;
  // The manager's view of this transport (its keys, its sends), then the
  // manager.
  std::shared_ptr<transportRelayEnv> relayEnv_;
  std::unique_ptr<relayManager> relayManager_;
  // The endpoints' view of this transport.
  std::shared_ptr<transportEndpointHost> endpointHost_;
  // Its own lock: echo tasks ask for it without any other lock held, and
  // Close closes it (waiting for its readers) outside mu_.
  platform::Mutex pingerMu_;
  std::shared_ptr<icmpEchoPinger> wgPinger_ GUARDED_BY(pingerMu_);
  bool pingerClosed_ GUARDED_BY(pingerMu_) = false;
  usermetric::Gauge homeDERPGauge_;  // absent without a registry
  platform::WaitGroup tasks_;
  platform::Mutex bufMu_;
  std::vector<std::vector<uint8_t>> bufPool_ GUARDED_BY(bufMu_);
  using stunReceiverFunc = std::function<void(std::span<const uint8_t>, const AddrPort&)>;
  syncs::AtomicValue<std::shared_ptr<const stunReceiverFunc>> stunReceiver_;

  // Disco: per remote disco key of a peer, its sealing record; the self
  // node; call-me-maybe sends waiting for fresh own endpoints.
  std::unordered_map<key::DiscoPublic, std::shared_ptr<discoInfo>> discoInfo_ GUARDED_BY(mu_);
  veldcfg::NodeView self_ GUARDED_BY(mu_);
  std::optional<debugFlags> lastFlags_ GUARDED_BY(mu_);
  bool relayClientEnabled_ GUARDED_BY(mu_) = false;
  std::atomic<bool> usingCachedNetmap_{false};
  std::map<endpoint*, std::function<void()>> onEndpointRefreshed_ GUARDED_BY(mu_);
  // The network probe and what the backend was last told.
  std::shared_ptr<portmappertype::Client> portMapper_;
  std::shared_ptr<cloudinfo::CloudInfo> cloudInfo_;
  std::shared_ptr<netcheck::Client> netChecker_;
  syncs::AtomicValue<std::shared_ptr<const netcheck::Report>> lastNetCheckReport_;
  NetInfoCallback netInfoFunc_ GUARDED_BY(mu_);
  std::shared_ptr<const veldcfg::NetInfo> netInfoLast_ GUARDED_BY(mu_);

  std::function<std::optional<wgint::Peer>(const key::NodePublic&)> getPeerByKey_;
  syncs::AtomicValue<std::shared_ptr<const filter::Filter>> filt_;
  std::atomic<bool> silentDisco_{false}, probeUDPLifetime_{false};
  // hasConnCounter_ spares the receive path the shared pointer's load while
  // no counter is installed.
  std::atomic<bool> hasConnCounter_{false};
  syncs::AtomicValue<std::shared_ptr<const ConnectionCounter>> connCounter_;
  syncs::AtomicValue<std::shared_ptr<const packet::CaptureCallback>> captureHook_;
};

// Creates the transport: checks the options ("rozivodod.Options.NetMon must
// be non-nil", then "rozivodod.Options.EventBus must be non-nil"; a missing
// log function stops the process), binds the sockets (an IPv4 failure is
// returned) and registers the transport's metrics.
Result<std::shared_ptr<Transport>> NewConn(Options o);

// Registers the package's knobs and process-wide metrics; the program's
// start calls it.
void Register();

}  // namespace vd::rozivodod
