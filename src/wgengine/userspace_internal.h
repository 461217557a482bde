// The engine's own record, shared by its source files (construction and
// lifecycle, reconfiguration, status and pings).
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/dns/resolver/forwarder.h"
#include "wgengine/userspace.h"

namespace vd::wgengine {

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
  platform::Error Reconfig(const wgcfg::Config& wg, const router::Config& rt, const dns::Config& dn) override
      EXCLUDES(wgLock_, mu_);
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
  void sendICMPEchoRequest(const platform::net::Addr& dst, const veldcfg::NodeView& peer,
                           std::shared_ptr<ipnstate::PingResult> res,
                           std::function<void(const ipnstate::PingResult&)> cb) EXCLUDES(mu_);
  void sendVDMPPing(const platform::net::Addr& dst, const veldcfg::NodeView& peer,
                    std::shared_ptr<ipnstate::PingResult> res,
                    std::function<void(const ipnstate::PingResult&)> cb) EXCLUDES(mu_);
  void onVDMPPong(const packet::VDMPPongReply& pong) EXCLUDES(mu_);
  bool onICMPEchoResponse(const packet::Parsed& p) EXCLUDES(mu_);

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
  eventbus::SubscriberFunc<netmon::ChangeDelta> changeSub_;
  eventbus::SubscriberFunc<vdtun::DiscoKeyAdvertisement> discoSub_;
  // The engine's own tasks (the two watchers).
  platform::WaitGroup tasks_;

  platform::Mutex wgLock_ ACQUIRED_BEFORE(mu_);
  wgcfg::Config lastCfg_ GUARDED_BY(wgLock_);
  std::optional<router::Config> lastRouter_ GUARDED_BY(wgLock_);
  std::optional<dns::Config> lastDNSConfig_ GUARDED_BY(wgLock_);

  platform::Mutex mu_;
  veldcfg::NodeView selfNode_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  StatusCallback statusCallback_ GUARDED_BY(mu_);
  std::vector<veldcfg::Endpoint> endpoints_ GUARDED_BY(mu_);
  platform::Time lastStatusAsOf_ GUARDED_BY(mu_);
  std::map<std::array<uint8_t, 8>, std::function<void(const packet::VDMPPongReply&)>> pongCallback_ GUARDED_BY(mu_);
  std::map<uint32_t, std::function<void()>> icmpEchoResponseCallback_ GUARDED_BY(mu_);
};

}  // namespace vd::wgengine
