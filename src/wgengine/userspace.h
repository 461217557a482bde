// The packet engine: the node's data plane as one object. NewUserspaceEngine
// wraps the host-side TUN device, makes the DNS manager, the peer transport
// and the WireGuard device over it, installs the engine's packet hooks, brings
// device and router up and follows network changes on the event bus.
//
// Locks: wgLock_ serialises every configuration of the WireGuard device
// (Reconfig, SyncDevicePeer, MarkDevicePeerForHandshake) and guards the last
// applied configurations; mu_ guards the small state below it. Order: wgLock_
// before mu_. Nothing outside the engine is called with mu_ held except the
// log function. The packet path reads only atomics, except that the
// pending-open tracking (pendopen.cc) takes mu_ for one map operation on a
// TCP SYN, a reset or a refusal.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "control/controlknobs/controlknobs.h"
#include "health/health.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/forwarder.h"
#include "net/flowtrack/flowtrack.h"
#include "net/ipset/ipset.h"
#include "net/netmon/monitor.h"
#include "net/packet/vdmp.h"
#include "net/vddial/vddial.h"
#include "net/vdtun/wrapper.h"
#include "platform/chan/event.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "platform/tls/tls.h"
#include "syncs/atomic_value.h"
#include "types/key/disco.h"
#include "types/logger/logger.h"
#include "util/clientmetric/clientmetric.h"
#include "util/deephash/deephash.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/subscribe.h"
#include "util/execqueue/execqueue.h"
#include "util/usermetric/usermetric.h"
#include "vdtime/clock.h"
#include "wgengine/engine.h"
#include "wgengine/netlogger.h"
#include "wgengine/router/router.h"
#include "wgengine/rozivodod/transport.h"
#include "wgengine/wglog/wglog.h"
#include "wgengine/wgint/wgint.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/tun.h"

namespace vd::wgengine {

// The construction options; an empty field takes the default noted.
struct Config {
  // None: a no-op TUN device with one queue.
  std::unique_ptr<tun::Device> Tun;
  bool IsTAP = false;
  // None: the router that changes nothing.
  std::shared_ptr<router::Router> Router;
  // None: the OS DNS configurator that changes nothing.
  std::shared_ptr<dns::OSConfigurator> DNS;
  // Called after every successful DNS step of Reconfig; may be absent.
  std::function<platform::Error()> ReconfigureVPN;
  // None: the engine makes its own monitor and closes it.
  std::shared_ptr<netmon::Monitor> NetMon;
  health::Tracker HealthTracker;
  // Required.
  std::shared_ptr<usermetric::Registry> Metrics;
  // None: a fresh dialer attached to EventBus.
  std::shared_ptr<vddial::Dialer> Dialer;
  std::optional<platform::tls::CertPool> ExtraRootCAs;
  std::string DERPAppName;
  std::shared_ptr<controlknobs::Knobs> ControlKnobs;
  // The peer transport's UDP port; 0 = any.
  uint16_t ListenPort = 0;
  // Answer ICMP echo requests that arrive from peers.
  bool RespondToPing = false;
  // A route daemon's control socket; no route-daemon client exists here, so
  // a non-empty path fails construction.
  std::string BIRDSocket;
  // Registers each built part in the node's registry.
  std::function<void(std::any)> SetSubsystem;
  std::shared_ptr<eventbus::Bus> EventBus;
  // Not all zero: the peer transport's disco key.
  key::DiscoPrivate ForceDiscoKey;
  std::function<bool(int64_t region, const key::NodePublic& src, std::span<const uint8_t> pkt)> OnDERPRecv;
  // The time source of status times and ping time-outs (tests).
  vdtime::DefaultClock Clock;
  // Sockets for the peer transport in place of the system's (tests).
  rozivodod::PacketListener TestOnlyPacketListener;
};

// Builds and starts the engine; on error nothing built stays running.
platform::Result<std::shared_ptr<Engine>> NewUserspaceEngine(logger::Logf logf, Config conf);

// The engine's counters of network changes.
void Register();

// Reaches inside the engine for tests.
class EngineTestPeer {
 public:
  static vdtun::Wrapper& tun(Engine& e);
  static device::Device& device(Engine& e);
  static rozivodod::Transport& transport(Engine& e);
  // The DNS link choice for an address ("" or the TUN name).
  static std::string pickLink(Engine& e, const platform::net::Addr& ip);
  // Puts a status request token in place, as a concurrent caller would.
  static void queueStatusToken(Engine& e);
  static clientmetric::Metric* majorChanges();
  static clientmetric::Metric* minorChanges();
  static std::optional<wgint::Peer> peerByKey(Engine& e, const key::NodePublic& k);
  // The flows whose TCP open waits for an answer.
  static size_t pendingOpens(Engine& e);
  // The time texts of the open-failure diagnosis ("never", "recent", "2h0m0s").
  static std::string durFmt(Engine& e, platform::Time t);
};

// The engine itself, for the engine's own files and its tests; everyone
// else holds it as an Engine.

// The DNS servers that are reached through the network: every resolver of
// the default list and of every route whose address (or address:port) lies
// inside one of the router's Routes and inside none of its LocalRoutes, as
// single-address prefixes without zone, each once.
std::vector<platform::net::Prefix> dnsIPsOverVeldrosin(const dns::Config& dn, const router::Config& rt);

// The device's forms of the node's keys.
device::NoisePublicKey noiseKey(const key::NodePublic& k);
device::NoisePrivateKey noisePrivateKey(const key::NodePrivate& k);

using WGPeerLookup = std::function<std::pair<std::string, bool>(const std::string&)>;
using PeerForIPFunc = std::function<std::pair<PeerForIP, bool>(const platform::net::Addr&)>;
using PeerConfigFunc = std::function<std::pair<wgcfg::PeerConfig, bool>(const key::NodePublic&)>;

class userspaceEngine final : public Engine {
 public:
  userspaceEngine(logger::Logf logf, const Config& conf);
  ~userspaceEngine() override;

  // Everything after the defaults, in order; on error whatever was built is
  // closed again.
  platform::Error build(Config conf);

  void Close() override;
  platform::Event& Done() override;
  std::shared_ptr<const filter::Filter> GetFilter() override;
  void SetFilter(std::shared_ptr<const filter::Filter> f) override;
  std::shared_ptr<const filter::Filter> GetJailedFilter() override;
  void SetJailedFilter(std::shared_ptr<const filter::Filter> f) override;
  void InstallCaptureHook(packet::CaptureCallback cb) override;
  using Engine::Reconfig;
  platform::Error Reconfig(const wgcfg::Config& wg, const router::Config& rt,
                           std::shared_ptr<const dns::Config> dn) override EXCLUDES(wgLock_, mu_);
  platform::Result<std::shared_ptr<const Status>> ResetAndStop() override;
  void RequestStatus() override EXCLUDES(mu_);
  void UpdateStatus(ipnstate::StatusBuilder& sb) override;
  void Ping(const platform::net::Addr& ip, const veldcfg::PingType& typ, int size,
            std::function<void(const ipnstate::PingResult&)> cb) override;
  void ProbeLocks() override EXCLUDES(wgLock_, mu_);
  void SyncDevicePeer(const key::NodePublic& k) override EXCLUDES(wgLock_);
  void MarkDevicePeerForHandshake(const key::NodePublic& k) override EXCLUDES(wgLock_);
  void SetSelfNode(veldcfg::NodeView self) override EXCLUDES(mu_);
  void SetPeerRoutes(const platform::net::Addr& self4, const platform::net::Addr& self6,
                     std::shared_ptr<const routemanager::OutboundTable> table) override;
  void SetStatusCallback(StatusCallback cb) override EXCLUDES(mu_);
  void SetPeerByIPPacketFunc(std::function<std::pair<key::NodePublic, bool>(const platform::net::Addr&)> f) override;
  void SetPeerConfigFunc(PeerConfigFunc f) override;
  void SetPeerForIPFunc(PeerForIPFunc f) override;
  void SetPeerSessionStateFunc(std::function<void(const key::NodePublic&, const PeerSessionInfo&)> f) override;
  void SetPeerPriorityMessageOnEstablishmentFunc(std::function<std::vector<uint8_t>(const key::NodePublic&)> f) override;
  void SetNetLogSource(std::shared_ptr<const NetLogSource> src) override;
  void SetWGPeerLookup(WGPeerLookup f) override;

 private:
  friend class EngineTestPeer;

  class linkSelector final : public dns::resolver::ForwardLinkSelector {
   public:
    std::string PickLink(const platform::net::Addr& ip) override;
    userspaceEngine* e = nullptr;
    std::string tunName;
  };

  void linkChange(const netmon::ChangeDelta& delta);
  void watchTUNUpDown(platform::Chan<tun::Event> ch);
  void watchDeviceClosed() EXCLUDES(mu_);
  void onDiscoKeyAdvertisement(const vdtun::DiscoKeyAdvertisement& ev);
  void echoRespondToAll(const packet::Parsed& p);

  std::pair<PeerForIP, bool> peerForIP(const platform::net::Addr& ip) const;
  std::optional<wgint::Peer> peerByKey(const key::NodePublic& k) EXCLUDES(wgLock_);
  platform::Result<std::shared_ptr<const Status>> getStatus() EXCLUDES(mu_);
  platform::Result<platform::net::Addr> mySelfIPMatchingFamily(const platform::net::Addr& dst) REQUIRES(mu_);
  void sendICMPEchoRequest(const platform::net::Addr& src, const platform::net::Addr& dst, const veldcfg::NodeView& peer,
                           std::shared_ptr<ipnstate::PingResult> res,
                           std::function<void(const ipnstate::PingResult&)> cb) EXCLUDES(mu_);
  void sendVDMPPing(const platform::net::Addr& src, const platform::net::Addr& dst, const veldcfg::NodeView& peer,
                    std::shared_ptr<ipnstate::PingResult> res,
                    std::function<void(const ipnstate::PingResult&)> cb) EXCLUDES(mu_);
  void onVDMPPong(const packet::VDMPPongReply& pong) EXCLUDES(mu_);
  bool onICMPEchoResponse(const packet::Parsed& p) EXCLUDES(mu_);

  // Pending-open tracking and connection-reject diagnosis (pendopen.cc):
  // the wrapper's post-filter outbound hook notes every outbound TCP SYN,
  // its pre-filter inbound hook ends the wait on a SYN-ACK, a reset or a
  // peer's refusal, and a flow left unanswered for 5 s is explained in the
  // log. One timer serves every pending flow: all wait equally long, so
  // their deadlines queue in arrival order.
  struct pendingOpenFlow {
    uint64_t gen = 0;  // tells this wait from an earlier one of the same flow
    // A problem the peer reported without refusing outright; zero: none.
    packet::VeldrosinRejectReason problem;
  };
  struct pendingOpenDeadline {
    platform::Time at;
    flowtrack::Tuple flow;
    uint64_t gen = 0;
  };
  // What the engine's timers hold instead of the engine: the destructor
  // clears e and waits for a timer's work in progress, so a timer that fires
  // later (a ping's 10 s, a pending open's 5 s) never reaches a destroyed
  // engine.
  struct timerGuard {
    platform::Mutex mu;
    platform::CondVar cv;
    userspaceEngine* e GUARDED_BY(mu) = nullptr;
    int running GUARDED_BY(mu) = 0;

    // Runs fn on the engine unless it is being destroyed.
    void Run(const std::function<void(userspaceEngine&)>& fn) EXCLUDES(mu);
  };
  filter::Response trackOpenPostFilterOut(packet::Parsed& p, vdtun::Wrapper& w) EXCLUDES(mu_);
  filter::Response trackOpenPreFilterIn(packet::Parsed& p, vdtun::Wrapper& w) EXCLUDES(mu_);
  // Ends the wait of a pending flow; whether it was pending.
  bool removeFlow(const flowtrack::Tuple& t) EXCLUDES(mu_);
  void noteFlowProblemFromPeer(const flowtrack::Tuple& t, packet::VeldrosinRejectReason reason) EXCLUDES(mu_);
  // The timer's work: takes the flows whose 5 s have passed and diagnoses
  // each without a lock.
  void onOpenTimeout() EXCLUDES(mu_);
  void diagnoseOpenTimeout(const flowtrack::Tuple& flow, packet::VeldrosinRejectReason problem);
  void armOpenTimerLocked(platform::Duration d) REQUIRES(mu_);
  std::string durFmt(platform::Time t) const;

  std::shared_ptr<eventbus::Bus> eventBus_;
  logger::Logf logf_;
  std::unique_ptr<wglog::Logger> wgLogger_;
  // Holds a token while a status request is queued (capacity one).
  std::atomic<bool> reqCh_{false};
  platform::Event waitCh_;
  std::shared_ptr<vdtun::Wrapper> tundev_;
  std::unique_ptr<device::Device> wgdev_;
  std::shared_ptr<router::Router> router_;
  std::shared_ptr<vddial::Dialer> dialer_;
  const uint16_t confListenPort_;
  std::shared_ptr<dns::Manager> dns_;
  std::shared_ptr<rozivodod::Transport> conn_;
  // The flow logger, when the feature installed its constructor; set once
  // while the engine is built.
  std::shared_ptr<NetLogger> netlogger_;
  std::shared_ptr<netmon::Monitor> netMon_;
  health::Tracker health_;
  bool netMonOwned_ = false;
  std::shared_ptr<controlknobs::Knobs> controlKnobs_;
  std::function<platform::Error()> reconfigureVPN_;
  vdtime::DefaultClock clock_;
  linkSelector linkSel_;

  syncs::AtomicValue<std::shared_ptr<const ipset::ContainsIPFunc>> isDNSIPOverVeldrosin_;
  syncs::AtomicValue<std::shared_ptr<const PeerForIPFunc>> peerForIPFn_;
  syncs::AtomicValue<std::shared_ptr<const PeerConfigFunc>> peerConfigFn_;
  syncs::AtomicValue<std::shared_ptr<const NetLogSource>> netLogSource_;
  syncs::AtomicValue<std::shared_ptr<const WGPeerLookup>> wgPeerLookup_;

  execqueue::ExecQueue linkChangeQueue_;
  platform::Mutex eventMu_;
  std::shared_ptr<eventbus::Client> eventClient_ GUARDED_BY(eventMu_);
  eventbus::SubscriberFunc<netmon::ChangeDelta> changeSub_ GUARDED_BY(eventMu_);
  eventbus::SubscriberFunc<vdtun::DiscoKeyAdvertisement> discoSub_ GUARDED_BY(eventMu_);
  // The engine's own tasks (the two watchers).
  platform::WaitGroup tasks_;

  platform::Mutex wgLock_ ACQUIRED_BEFORE(mu_);
  wgcfg::Config lastCfg_ GUARDED_BY(wgLock_);
  // The digest of the router configuration last applied: only ever compared
  // with the next one, so the engine keeps 32 bytes instead of a copy of
  // its routes (two a peer; the route manager holds them already).
  std::optional<deephash::Sum> lastRouter_ GUARDED_BY(wgLock_);
  // Shared with the DNS manager, which keeps the same record.
  std::shared_ptr<const dns::Config> lastDNSConfig_ GUARDED_BY(wgLock_);

  platform::Mutex mu_;
  veldcfg::NodeView selfNode_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  StatusCallback statusCallback_ GUARDED_BY(mu_);
  std::vector<veldcfg::Endpoint> endpoints_ GUARDED_BY(mu_);
  platform::Time lastStatusAsOf_ GUARDED_BY(mu_);
  std::map<std::array<uint8_t, 8>, std::function<void(const packet::VDMPPongReply&)>> pongCallback_ GUARDED_BY(mu_);
  std::map<uint32_t, std::function<void()>> icmpEchoResponseCallback_ GUARDED_BY(mu_);
  std::unordered_map<flowtrack::Tuple, pendingOpenFlow, flowtrack::TupleHash> pendOpen_ GUARDED_BY(mu_);
  std::deque<pendingOpenDeadline> pendOpenDeadlines_ GUARDED_BY(mu_);
  uint64_t pendOpenGen_ GUARDED_BY(mu_) = 0;
  // Made on the first SYN, then re-armed; armed while a deadline waits.
  std::shared_ptr<vdtime::TimerController> pendOpenTimer_ GUARDED_BY(mu_);
  bool pendOpenTimerArmed_ GUARDED_BY(mu_) = false;
  const std::shared_ptr<timerGuard> timerGuard_ = std::make_shared<timerGuard>();
};

}  // namespace vd::wgengine
