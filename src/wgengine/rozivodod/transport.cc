#include "wgengine/rozivodod/transport.h"

#include <sys/socket.h>

#include <cstring>

#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "net/neterror/neterror.h"
#include "net/netns/netns.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "platform/net/errors.h"
#include "platform/net/syscalls.h"
#include "platform/net/udp.h"
#include "platform/sync/spin.h"
#include "platform/syncpoint/syncpoint.h"
#include "vdtime/sleep.h"
#include "wgengine/rozivodod/classify.h"
#include "wgengine/rozivodod/knobs.h"

namespace vd::rozivodod {

using platform::Errorf;
using platform::NewError;
using platform::net::ErrClosed;

namespace {

// Receive and send buffers of the UDP sockets, each way.
constexpr int kSocketBufferSize = 7 << 20;

// Sizes a socket's buffer, beyond the system's limit where the process may.
void setSocketBuffer(int fd, bool read, const logger::Logf& logf) {
  auto& sys = platform::net::OsSysCalls();
  const int size = kSocketBufferSize;
  const int force = read ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
  if (sys.SetSockOpt(fd, SOL_SOCKET, force, &size, sizeof size).ok()) return;
  auto r = sys.SetSockOpt(fd, SOL_SOCKET, read ? SO_RCVBUF : SO_SNDBUF, &size, sizeof size);
  if (!r.ok()) {
    logf("rozivodod: failed to set UDP %v buffer size to %d: %v", read ? "read" : "write", size,
         platform::ErrnoText(r.err));
  }
}

std::string portList(const std::vector<uint16_t>& ports) {
  std::string s = "[";
  for (size_t i = 0; i < ports.size(); ++i) s += (i ? " " : "") + std::to_string(ports[i]);
  return s + "]";
}

}  // namespace

void Register() {
  (void)knobsOf();
  (void)metricsOf();
  (void)dataAggregate("");
}

// ---- construction and lifecycle

Transport::Transport(PassKey, Options& o)
    : eventBus_(o.EventBus),
      logf_(o.Logf),
      epFunc_(o.EndpointsFunc ? o.EndpointsFunc : [](const std::vector<veldcfg::Endpoint>&) {}),
      derpActiveFunc_(o.DERPActiveFunc ? o.DERPActiveFunc : [] {}),
      idleFunc_(o.IdleFunc),
      testOnlyPacketListener_(o.TestOnlyPacketListener),
      onDERPRecv_(o.OnDERPRecv),
      netMon_(o.NetMon),
      health_(o.HealthTracker),
      derpAppName_(o.DERPAppName),
      clock_(o.Clock),
      monoNow_(o.TestOnlyMonoNow),
      bind_(std::make_shared<connBind>(this)),
      metrics_(registerMetrics(o.Metrics.get())) {
  initializedAt_.Store(mono::Now());
  const key::DiscoPrivate disco = o.ForceDiscoKey.IsZero() ? key::NewDisco() : o.ForceDiscoKey;
  discoAtomic_.Store(discoKeyPair::make(disco));
  publicKeyAtomic_.Store(std::make_shared<const key::NodePublic>());
  port_.store(o.Port);
  // This platform cannot share one port among several sockets, so each
  // family has one socket whatever UDPSockets asks for.
  udpSockets_ = 1;
  eventClient_ = eventBus_->Client("rozivodod.Conn");
  portUpdatePub_ = eventbus::Publish<PortUpdate>(*eventClient_);
  homeDERPChangedPub_ = eventbus::Publish<HomeDERPChanged>(*eventClient_);
  allocRelayEndpointPub_ = eventbus::Publish<UDPRelayAllocReq>(*eventClient_);
  makeRelayManager();
  makeEndpointHost();
  eventbus::SubscribeFunc<UDPRelayAllocResp>(*eventClient_,
                                             [this](const UDPRelayAllocResp& r) { onUDPRelayAllocResp(r); });
  // A new mapping is a new endpoint: find the endpoints again. Close closes
  // the client first, so no delivery outlives the transport.
  eventbus::SubscribeFunc<portmappertype::Mapping>(*eventClient_,
                                                   [this](const portmappertype::Mapping&) { ReSTUN("portmap-changed"); });
  extraRootCAs_ = o.ExtraRootCAs;
  controlKnobs_ = o.ControlKnobs;
  getPeerByKey_ = o.PeerByKeyFunc;
  if (o.Metrics) {
    homeDERPGauge_ = o.Metrics->NewGauge("veldrosind_home_derp_region_id", "DERP region ID of this node's home relay server");
  }
  std::tie(connCtx_, connCtxCancel_) = platform::WithCancel(platform::Background());
  (void)knobsOf();
  if (auto [newPortMapper, ok] = portmappertype::MapperFactoryHook().GetOk(); ok && !o.DisablePortMapper) {
    std::function<bool()> disableUPnP;
    if (controlKnobs_) disableUPnP = [k = controlKnobs_] { return k->DisableUPnP.load(); };
    portMapper_ = newPortMapper(netmon::LinkChangeLogLimiter(connCtx_, logger::WithPrefix(logf_, "portmapper: "), netMon_),
                                eventBus_, netMon_, std::move(disableUPnP), [this] { return onlyTCP443_.load(); });
  }
  cloudInfo_ = o.CloudInfo ? o.CloudInfo : cloudinfo::New(logf_);

  // The probe sends from the transport's own sockets, so the mapping it
  // measures is the one peers see; its answers come back through the
  // receive path's STUN branch. It lives as long as the transport.
  netChecker_ = std::make_shared<netcheck::Client>();
  netChecker_->NetMon = netMon_;
  netChecker_->Logf = logger::WithPrefix(logf_, "netcheck: ");
  netChecker_->TimeNow = [clock = clock_] { return clock.Now(); };
  netChecker_->SendPacket = [this](std::span<const uint8_t> b, const AddrPort& ap) { return sendUDPNetcheck(b, ap); };
  netChecker_->UseDNSCache = true;
  netChecker_->SkipExternalNetwork = envknob::Bool("IN_VD_TEST");
  netChecker_->PortMapper = portMapper_;
  setSTUNReceiver([nc = netChecker_.get()](std::span<const uint8_t> b, const AddrPort& src) {
    nc->ReceiveSTUNPacket(b, src);
  });
}

Transport::~Transport() {
  // Close is idempotent; an owner that forgot it still releases everything.
  (void)Close();
}

Result<std::shared_ptr<Transport>> NewConn(Options o) {
  if (!o.NetMon) return NewError("rozivodod.Options.NetMon must be non-nil");
  if (!o.EventBus) return NewError("rozivodod.Options.EventBus must be non-nil");
  if (!o.Logf) platform::Fatal("must provide rozivodod.Options.logf");
  auto c = std::make_shared<Transport>(Transport::PassKey{}, o);
  if (Error err = c->rebind(Transport::portFate::keepCurrentPort)) {
    (void)c->Close();  // the transport is abandoned; Close reports nothing
    return err;
  }
  c->logf_("rozivodod: disco key = %v", c->DiscoPublicKey().ShortString());
  return c;
}

Error Transport::Close() {
  // Before mu_: closing the client stops its publishers, so a publish still
  // waiting for the bus's router (one may wait with a socket group's lock
  // held, see bindSocket) returns.
  if (eventClient_) eventClient_->Close();
  {
    platform::MutexLock l(mu_);
    if (closed_) return {};
    closing_.store(true);
    if (derpCleanupTimerArmed_) derpCleanupTimer_->Stop();
    stopPeriodicReSTUNTimerLocked();
    stopAndResetAllLocked();
    closed_ = true;
    connCtxCancel_();
    closeAllDerpLocked("conn-close");
    // Errors of sockets being closed are of no use to anyone now.
    (void)pconn6_.Close();
    (void)pconn4_.Close();
    muCond_.Wait(mu_, [&]() REQUIRES(mu_) {
      return !endpointsUpdateActive_ && (!activeDerp_ || derpStarted_.IsSet());
    });
    deregisterMetrics(*metrics_);
  }
  // Its run loop hands work to tasks: ended before they are waited for.
  relayManager_->Close();
  // Fails the echoes still waiting, so that their tasks end.
  std::shared_ptr<icmpEchoPinger> pinger;
  {
    platform::MutexLock l(pingerMu_);
    pingerClosed_ = true;
    pinger = std::move(wgPinger_);
  }
  if (pinger) (void)pinger->Close();
  // Its releases may wait (2 s at most) on the gateway: not under mu_.
  if (portMapper_) (void)portMapper_->Close();
  // Every task of the transport ends with its context; wait for them.
  tasks_.Wait();
  return {};
}

void Transport::stopAndResetAllLocked() {
  peerMap_.forEachEndpoint([](const endpointPtr& ep) { ep->stopAndReset(); });
}

std::shared_ptr<echoPinger> Transport::getPinger() {
  platform::MutexLock l(pingerMu_);
  if (pingerClosed_) return nullptr;
  if (!wgPinger_) {
    // Its lines are debug lines of the transport.
    logger::Logf dlog = logger::Logf::FromLines([this](std::string_view line) {
      if (debugLogging_.load(std::memory_order_relaxed)) logf_("%s", line);
    });
    wgPinger_ = std::make_shared<icmpEchoPinger>(connCtx_, std::move(dlog), netns::Listener(logf_, netMon_));
  }
  return wgPinger_;
}

key::DiscoPublic Transport::DiscoPublicKey() { return discoAtomic_.Load()->pub; }

key::NodePublic Transport::publicKey() const { return *publicKeyAtomic_.Load(); }

void Transport::ProbeLocks() {
  platform::MutexLock l(mu_);
}

bool Transport::networkDown() const { return !envknob::AssumeNetworkUp() && !networkUp_.load(); }

Error Transport::SetPrivateKey(const key::NodePrivate& k) {
  platform::MutexLock l(mu_);
  if (k.Equal(privateKey_)) return {};
  const bool oldZero = privateKey_.IsZero();
  privateKey_ = k;
  havePrivateKey_.store(!k.IsZero());
  publicKeyAtomic_.Store(std::make_shared<const key::NodePublic>(k.IsZero() ? key::NodePublic() : k.Public()));
  if (oldZero) {
    everHadKey_ = true;
    logf_("rozivodod: SetPrivateKey called (init)");
    // ReSTUN takes mu_, held here: it runs on a task.
    goTask([this] { ReSTUN("set-private-key"); });
  } else if (k.IsZero()) {
    logf_("rozivodod: SetPrivateKey called (zeroed)");
    closeAllDerpLocked("zero-private-key");
    stopPeriodicReSTUNTimerLocked();
  } else {
    logf_("rozivodod: SetPrivateKey called (changed)");
    closeAllDerpLocked("new-private-key");
  }
  if (myDerp_ != 0 && !k.IsZero()) {
    logf_("rozivodod: private key changed, reconnecting to home derp-%d", myDerp_);
    goDerpConnect(myDerp_);
  }
  if (k.IsZero()) stopAndResetAllLocked();
  return {};
}

void Transport::SetNetworkUp(bool up) {
  platform::MutexLock l(mu_);
  if (networkUp_.load() == up) return;
  logf_("rozivodod: SetNetworkUp(%v)", up);
  networkUp_.store(up);
  if (up) {
    goDerpConnect(myDerp_);
  } else {
    if (portMapper_) portMapper_->NoteNetworkDown();  // only forgets: no I/O under mu_
    closeAllDerpLocked("network-down");
  }
}

void Transport::SetPreferredPort(uint16_t port) {
  if (static_cast<uint16_t>(port_.load()) == port) return;
  port_.store(port);
  if (Error err = rebind(portFate::dropCurrentPort)) {
    logf_("%v", err);
    return;
  }
  resetEndpointStates();
}

void Transport::setSTUNReceiver(std::function<void(std::span<const uint8_t>, const AddrPort&)> f) {
  stunReceiver_.Store(
      std::make_shared<const std::function<void(std::span<const uint8_t>, const AddrPort&)>>(std::move(f)));
}

// ---- sockets and rebinding

Result<std::vector<PacketConnPtr>> Transport::listenGroup(const std::string& network, uint16_t port,
                                                          std::vector<UDPOffload>& offload) {
  offload.clear();
  const std::string addr = ":" + std::to_string(port);
  const bool useOffload = !(controlKnobs_ && controlKnobs_->DisableUDPGSO.load());
  UDPOffload o;
  if (testOnlyPacketListener_) {
    auto r = testOnlyPacketListener_(network, addr);
    if (!r.ok()) return r.error();
    // A real UDP socket from a test listener gets the buffers and offloads
    // the system's do: with the system's default buffers a fast flow
    // overflows the receiver's socket.
    if (auto* u = dynamic_cast<platform::net::UDPConn*>(r->get())) {
      setSocketBuffer(u->RawFd(), true, logf_);
      setSocketBuffer(u->RawFd(), false, logf_);
      if (useOffload) o = enableUDPOffload(u->RawFd());
    }
    offload.push_back(o);
    return std::vector<PacketConnPtr>{PacketConnPtr(std::move(r).value())};
  }
  platform::net::ListenConfig lc = netns::Listener(logf_, netMon_);
  lc.control = [base = lc.control, logf = logf_, useOffload, &o](const std::string& net, const std::string& address,
                                                                int fd) -> Error {
    if (base) {
      if (Error err = base(net, address, fd)) return err;
    }
    setSocketBuffer(fd, true, logf);
    setSocketBuffer(fd, false, logf);
    if (useOffload) o = enableUDPOffload(fd);
    return {};
  };
  auto r = lc.ListenUDP(network, addr);
  if (!r.ok()) return r.error();
  offload.push_back(o);
  return std::vector<PacketConnPtr>{PacketConnPtr(std::move(r).value())};
}

Error Transport::bindSocket(RebindingUDPConn& ruc, const std::string& network, portFate fate) {
  const bool debug = knobsOf().bindSocket();
  platform::MutexLock l(ruc.mu);
  struct gaugeOnExit {
    RebindingUDPConn& ruc;
    const std::string& network;
    ~gaugeOnExit() NO_THREAD_SAFETY_ANALYSIS {
      auto g = ruc.groupLocked();
      (network == "udp6" ? metricsOf().udpSocketsIPv6 : metricsOf().udpSocketsIPv4)->Set(g ? static_cast<int64_t>(g->bound) : 0);
    }
  } gauge{ruc, network};
  if (debug) logf_("rozivodod: bindSocket: network=%q curPortFate=%v", network, static_cast<int>(fate));
  if (closing_.load()) return ErrClosed;
  if (knobsOf().alwaysUseDERP()) {
    logf_("disabled %v per VD_DEBUG_ALWAYS_USE_DERP", network);
    ruc.setConnLocked({}, udpSockets_);
    return {};
  }

  std::vector<uint16_t> ports;
  if (const auto p = static_cast<uint16_t>(port_.load()); p != 0) ports.push_back(p);
  if (auto g = ruc.groupLocked(); g && g->bound > 0 && fate == portFate::keepCurrentPort) {
    ports.push_back(g->conns[0]->LocalAddr().IPPort().Port());
  }
  ports.push_back(0);
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  if (debug) logf_("rozivodod: bindSocket: candidate ports: %+v", portList(ports));

  for (const uint16_t port : ports) {
    if (Error err = ruc.closeLocked()) logf_("rozivodod: bindSocket %v close failed: %v", network, err);
    std::vector<UDPOffload> offload;
    auto socks = listenGroup(network, port, offload);
    if (!socks.ok()) {
      logf_("rozivodod: unable to bind %v port %d: %v", network, port, socks.error());
      continue;
    }
    const uint16_t bound = (*socks)[0]->LocalAddr().IPPort().Port();
    // Published with the group's lock held, so port updates go out in the
    // order the binds happen: a publish waits only for the bus's router,
    // which never waits on a subscriber.
    if (portUpdatePub_.ShouldPublish()) portUpdatePub_.Publish(PortUpdate{bound, network});
    if (debug) logf_("rozivodod: bindSocket: successfully listened %v port %d", network, bound);
    ruc.setConnLocked(std::move(socks).value(), udpSockets_, offload);
    if (network == "udp4" && health_) health_.SetUDP4Unbound(false);
    return {};
  }
  ruc.setConnLocked({}, udpSockets_);
  if (network == "udp4" && health_) health_.SetUDP4Unbound(true);
  return Errorf("failed to bind any ports (tried %v)", portList(ports));
}

Error Transport::rebind(portFate fate) {
  if (Error err = bindSocket(pconn6_, "udp6", fate)) logf_("rozivodod: Rebind ignoring IPv6 bind failure: %v", err);
  if (Error err = bindSocket(pconn4_, "udp4", fate)) return Errorf("rozivodod: Rebind IPv4 failed: %w", err);
  if (portMapper_) portMapper_->SetLocalPort(pconn4_.LocalPort());
  return {};
}

void Transport::Rebind() {
  metricsOf().rebindCalls->Add(1);
  if (Error err = rebind(portFate::keepCurrentPort)) {
    logf_("%v", err);
    return;
  }
  if (netMon_) {
    if (auto st = netMon_->InterfaceState()) {
      std::vector<platform::net::Prefix> prefixes;
      if (auto it = st->InterfaceIPs.find(st->DefaultRouteInterface); it != st->InterfaceIPs.end()) {
        prefixes = it->second;
      }
      std::vector<std::string> ips;
      for (const auto& p : prefixes) ips.push_back(p.String());
      logf_("Rebind; defIf=%q, ips=%v", st->DefaultRouteInterface, ips);
      if (!prefixes.empty()) maybeCloseDERPsOnRebind(prefixes);
    }
  }
  resetEndpointStates();
}

void Transport::resetEndpointStates() {
  // Endpoints keep no path state yet; a rebind only invalidates the receive
  // caches, which the reset count does.
}

void Transport::maybeRebindOnWriteError(const Error& err) {
  if (neterror::IsClosedPipeError(err)) {
    maybeRebind("broken-pipe");
  } else if (neterror::IsOperationNotPermitted(err)) {
    maybeRebind("operation-not-permitted");
  }
}

void Transport::maybeRebindOnReadError(const Error& err) {
  if (neterror::IsBadSocketError(err)) maybeRebind("bad-socket");
}

void Transport::maybeRebind(const std::string& reason) {
  if (closing_.load()) {
    logf_("rozivodod: not performing %q rebind, conn is closing", reason);
    return;
  }
  const int64_t now = clock_.Now().UnixNano();
  int64_t last = lastErrRebind_.load();
  if ((last != 0 && now - last < (platform::Second * 5).Nanoseconds()) ||
      !lastErrRebind_.compare_exchange_strong(last, now)) {
    logf_("rozivodod: not performing %q rebind due to throttle", reason);
    return;
  }
  logf_("rozivodod: performing rebind due to %q", reason);
  Rebind();
  ReSTUN(reason);
}

// ---- the bind

Result<conn::OpenResult> connBind::Open(uint16_t) {
  platform::MutexLock l(mu_);
  if (!closed_) return NewError("rozivodod: connBind already open");
  closed_ = false;
  conn::OpenResult res;
  for (auto& cfg : c_->udpReceiveConfigs()) res.fns.push_back(c_->mkReceiveFunc(std::move(cfg)));
  res.fns.push_back(conn::ReceiveFunc{
      [c = c_](std::span<uint8_t> buf, std::span<conn::ReceivedPacket> packets) { return c->receiveDERP(buf, packets); },
      "ReceiveDERP"});
  res.port = c_->pconn4_.LocalPort();
  return res;
}

Error connBind::Close() {
  platform::MutexLock l(mu_);
  if (closed_) return {};
  closed_ = true;
  // Closing wakes the receive functions; their errors matter to nobody.
  // Lock order: the bind's lock, then each group's.
  (void)c_->pconn4_.Close();
  (void)c_->pconn6_.Close();
  // Wakes a relay receive function waiting for a packet.
  (void)c_->derpRecvCh_.TrySend(derpReadResult{});
  return {};
}

std::vector<std::string> connBind::ReceiveNames() {
  platform::MutexLock l(mu_);
  if (closed_) return {};
  std::vector<std::string> names;
  for (const auto& cfg : c_->udpReceiveConfigs()) {
    names.push_back(c_->udpSockets_ == 1 ? cfg.family : cfg.family + ":" + std::to_string(cfg.socket));
  }
  names.push_back("ReceiveDERP");
  return names;
}

bool connBind::isClosed() {
  platform::MutexLock l(mu_);
  return closed_;
}

Result<conn::EndpointPtr> connBind::ParseEndpoint(const std::string& s) {
  auto k = key::ParseNodePublicUntyped(s);
  if (!k.ok()) return Errorf("rozivodod: ParseEndpoint: parse failed on %q: %w", s, k.error());
  platform::MutexLock l(c_->mu_);
  if (c_->closed_) return NewError("Conn closed");
  if (auto ep = c_->peerMap_.endpointForNodeKey(*k)) return conn::EndpointPtr(ep);
  // The device's configuration comes from control's map, and a peer it
  // names may have left the map meanwhile.
  platform::log::PeerBug(c_->logf_, "rozivodod.ParseEndpoint.unknownKey", "rozivodod: ParseEndpoint: unknown node key=%s",
                         k->ShortString());
  return Errorf("rozivodod: ParseEndpoint: unknown peer %q", k->ShortString());
}

Error connBind::Send(conn::Buffers bufs, const conn::EndpointPtr& ep, int offset) { return c_->SendTo(0, bufs, ep, offset); }

Error connBind::SendTo(uint32_t flow, conn::Buffers bufs, const conn::EndpointPtr& ep, int offset) {
  return c_->SendTo(flow, bufs, ep, offset);
}

// ---- receiving

std::vector<Transport::udpReceiveConfig> Transport::udpReceiveConfigs() {
  std::vector<udpReceiveConfig> out;
  for (size_t i = 0; i < udpSockets_; ++i) {
    out.push_back({&pconn4_, "ReceiveIPv4", i, &metrics_->in(path::kIPv4), &metrics_->in(path::kPeerRelayIPv4)});
  }
  for (size_t i = 0; i < udpSockets_; ++i) {
    out.push_back({&pconn6_, "ReceiveIPv6", i, &metrics_->in(path::kIPv6), &metrics_->in(path::kPeerRelayIPv6)});
  }
  return out;
}

conn::ReceiveFunc Transport::mkReceiveFunc(udpReceiveConfig cfg) {
  std::string name = udpSockets_ == 1 ? cfg.family : cfg.family + ":" + std::to_string(cfg.socket);
  // State owned by the one receive task that calls this function.
  struct state {
    std::vector<Message> msgs;
    udpCarry carry;
    epAddrEndpointCache cache;
  };
  auto st = std::make_shared<state>();
  health::ReceiveFuncStats* stats = health_ ? health_.GetReceiveFuncStats(name) : nullptr;
  return conn::ReceiveFunc{[this, cfg = std::move(cfg), st, stats](std::span<uint8_t> buf,
                                                                   std::span<conn::ReceivedPacket> packets) {
                             if (stats) stats->Enter();
                             auto r = receiveUDP(cfg, st->msgs, st->carry, st->cache, buf, packets);
                             if (stats) stats->Exit();
                             return r;
                           },
                           std::move(name)};
}

conn::BatchResult Transport::receiveUDP(const udpReceiveConfig& cfg, std::vector<Message>& msgs, udpCarry& carry,
                                        epAddrEndpointCache& cache, std::span<uint8_t> buf,
                                        std::span<conn::ReceivedPacket> packets) {
  if (cfg.ruc == nullptr) platform::Fatal("nil RebindingUDPConn");
  if (packets.empty()) return {0, {}};
  if (msgs.size() != packets.size()) msgs.resize(packets.size());
  cache.now.reset();
  size_t out = 0;
  int accepted = 0;
  // Sorts the datagram at buf[off, off+len) into the next packet entry.
  auto take = [&](size_t off, size_t len, const AddrPort& src) {
    auto& p = packets[out++];
    p = conn::ReceivedPacket{.Offset = static_cast<int>(off), .Size = static_cast<int>(len), .Endpoint = nullptr};
    const auto b = buf.subspan(off, len);
    const bool geneve = packetLooksLike(b).geneve;
    if (!receiveIP(b, src, cache, p)) {
      p.Size = 0;
      return;
    }
    ++accepted;
    (geneve ? cfg.peerRelay : cfg.direct)->Add(1, static_cast<int64_t>(len));
  };
  if (carry.next < carry.dgrams.size()) {
    // The rest of the last read first, each copied into a slot of its own.
    const size_t slot = buf.size() / packets.size();
    for (; carry.next < carry.dgrams.size() && out < packets.size(); ++carry.next) {
      const auto& d = carry.dgrams[carry.next];
      if (d.len > slot) continue;  // cannot happen with the device's slots
      std::memcpy(buf.data() + out * slot, carry.bytes.data() + d.off, d.len);
      take(out * slot, d.len, d.src);
    }
    if (carry.next == carry.dgrams.size()) {
      carry.bytes.clear();
      carry.dgrams.clear();
      carry.next = 0;
    }
    return {static_cast<int>(out), {}};
  }
  while (!connCtx_.Done().IsSet()) {
    auto r = cfg.ruc->ReadBatch(cfg.socket, buf, msgs);
    if (!r.ok()) {
      const Error& err = r.error();
      if (platform::Is(err, ErrClosed)) return {0, err};
      if (connCtx_.Done().IsSet()) return {0, Errorf("%w: %w", ErrClosed, err)};
      metricsOf().recvUDPError->Add(1);
      logf_("rozivodod: %s: read error: %v", cfg.family, err);
      maybeRebindOnReadError(err);
      (void)vdtime::Sleep(connCtx_, platform::Millisecond * 100);  // the loop re-checks the context
      continue;
    }
    out = 0;
    accepted = 0;
    cache.now.reset();
    for (size_t i = 0; i < *r; ++i) {
      const Message& m = msgs[i];
      if (m.n == 0 || m.truncated) continue;
      // A coalesced message holds datagrams of segment_size bytes back to
      // back (the last may be shorter); each is a packet of its own, sorted
      // where it lies.
      const size_t seg = m.segment_size > 0 ? m.segment_size : m.n;
      const size_t base = static_cast<size_t>(m.buffer.data() - buf.data());
      for (size_t off = 0; off < m.n; off += seg) {
        const size_t len = std::min(seg, m.n - off);
        if (out < packets.size()) {
          take(base + off, len, m.addr);
        } else {
          carry.dgrams.push_back({carry.bytes.size(), len, m.addr});
          carry.bytes.insert(carry.bytes.end(), m.buffer.begin() + static_cast<ptrdiff_t>(off),
                             m.buffer.begin() + static_cast<ptrdiff_t>(off + len));
        }
      }
    }
    if (accepted > 0 || !carry.dgrams.empty()) return {static_cast<int>(out), {}};
  }
  return {0, ErrClosed};
}

bool Transport::receiveIP(std::span<uint8_t> b, const AddrPort& src, epAddrEndpointCache& cache,
                          conn::ReceivedPacket& slot) {
  const PacketClass pc = packetLooksLike(b);
  epAddr from{src, {}};
  bool control = false;
  if (pc.geneve) {
    if (b.size() < kGeneveHeaderLen) {
      platform::log::PeerBug(logf_, "rozivodod.geneve.short", "geneve header decoding error: %v", "short buffer");
      return false;
    }
    control = (b[1] & 0x80) != 0;
    from.vni.Set(static_cast<uint32_t>(b[4]) << 16 | static_cast<uint32_t>(b[5]) << 8 | b[6]);
  }
  switch (pc.kind) {
    case PacketKind::kSTUN:
      if (auto f = stunReceiver_.Load()) (*f)(b, src);
      return false;
    case PacketKind::kDisco:
      handleDiscoMessage(b.subspan(pc.geneve ? kGeneveHeaderLen : 0), from, control, key::NodePublic(), "UDP socket");
      return false;
    case PacketKind::kWireGuard:
      break;
  }
  if (!havePrivateKey_.load(std::memory_order_acquire)) return false;
  size_t wgLen = b.size();
  if (from.vni.IsSet()) {
    slot.Offset += static_cast<int>(kGeneveHeaderLen);
    wgLen -= kGeneveHeaderLen;
  }
  slot.Size = static_cast<int>(wgLen);

  // The cache answers without mu_ while its endpoint has not been reset
  // since it was filled: the reset count is the endpoint's generation, and a
  // reset (the peer left the index, the private key was cleared, Close)
  // sends the next datagram to the peer index again.
  endpointPtr de;
  if (cache.de && cache.addr == from && cache.de->numStopAndReset() == cache.gen) {
    de = cache.de;
  } else {
    {
      platform::MutexLock l(mu_);
      de = peerMap_.endpointForEpAddr(from);
    }
    if (!de) {
      slot.Endpoint = std::make_shared<lazyEndpoint>(this, nullptr, from);
      return true;
    }
    cache.addr = from;
    cache.de = de;
    cache.gen = de->numStopAndReset();
  }
  if (!cache.now) cache.now = mono::Now();
  const mono::Time now = *cache.now;
  de->lastRecvUDPAny.Store(now);
  const bool activity = de->noteRecvActivity(from, now);
  if (auto cc = connCounter()) {
    // The counter loaded stays alive for this call whatever SetConnectionCounter
    // does meanwhile.
    platform::SyncPoint("rozivodod::Transport::receiveIP counting", this);
    (*cc)(ipproto::Unknown, AddrPort(de->nodeAddr(), 0), src, 1, static_cast<int>(b.size()), true);
  }
  const uint8_t* wg = b.data() + (b.size() - wgLen);
  const bool initiation = (wgLen == 148 || wgLen == 1348) && wg[0] == 0x01;
  if (from.vni.IsSet() && (activity || initiation)) {
    slot.Endpoint = std::make_shared<lazyEndpoint>(this, de, from);
  } else {
    slot.Endpoint = de;
  }
  return true;
}

namespace {
// As long as a relay reader busy-polls for its copy (derpHandoff::kCopySpin).
constexpr std::chrono::nanoseconds kDERPRecvSpin = std::chrono::microseconds(5);
}  // namespace

conn::BatchResult Transport::receiveDERP(std::span<uint8_t> buf, std::span<conn::ReceivedPacket> packets) {
  static constexpr char kName[] = "ReceiveDERP";
  health::ReceiveFuncStats* stats = health_ ? health_.GetReceiveFuncStats(kName) : nullptr;
  if (stats) stats->Enter();
  struct exit {
    health::ReceiveFuncStats* s;
    ~exit() {
      if (s) s->Exit();
    }
  } onExit{stats};
  if (packets.empty()) return {0, {}};
  for (;;) {
    std::optional<derpReadResult> dm;
    bool done = false;
    // A reader that handed a packet over reads its next frame at once and
    // usually offers it within microseconds: a short busy-poll takes it
    // without the sleep and wake-up on each side.
    bool closed = false;
    if (!platform::SpinFor(kDERPRecvSpin, [&] {
          dm = derpRecvCh_.TryRecv(&closed);
          return dm || closed;
        })) {
      platform::Select(platform::OnRecv(derpRecvCh_, [&](std::optional<derpReadResult> v) { dm = std::move(v); }),
                       platform::OnEvent(connCtx_.Done(), [&] { done = true; }));
    }
    if (done || !dm || bind_->isClosed()) {
      // A packet taken from a closed bind is dropped, but its reader waits
      // for the copy: an empty one releases it, or it would hang until its
      // region closed (a bind reopened by the device would never hear from
      // that region again).
      if (dm && dm->copyBuf) (void)dm->copyBuf({});
      return {0, ErrClosed};
    }
    auto [n, ep] = processDERPReadResult(*dm, buf);
    if (n == 0) continue;
    packets[0] = conn::ReceivedPacket{.Offset = 0, .Size = static_cast<int>(n), .Endpoint = std::move(ep)};
    return {1, {}};
  }
}

std::pair<size_t, endpointPtr> Transport::processDERPReadResult(const derpReadResult& dm, std::span<uint8_t> buf) {
  if (!dm.copyBuf) return {0, nullptr};
  const size_t n = dm.copyBuf(buf);
  if (n != dm.n) {
    logf_("rozivodod: %v", Errorf("received DERP packet of length %d that's too big for WireGuard buf size %d", dm.n, n));
    return {0, nullptr};
  }
  const auto b = buf.first(n);
  const PacketClass pc = packetLooksLike(b);
  if (pc.kind == PacketKind::kDisco && !pc.geneve) {
    handleDiscoMessage(b, DERPAddr(dm.regionID), false, dm.src, "DERP");
    return {0, nullptr};
  }
  if (onDERPRecv_ && onDERPRecv_(dm.regionID, dm.src, b)) return {0, nullptr};
  endpointPtr ep;
  {
    platform::MutexLock l(mu_);
    ep = peerMap_.endpointForNodeKey(dm.src);
  }
  if (!ep) return {0, nullptr};
  (void)ep->noteRecvActivity(DERPAddr(dm.regionID), mono::Now());
  if (auto cc = connCounter()) {
    (*cc)(ipproto::Unknown, AddrPort(ep->nodeAddr(), 0), DERPAddr(dm.regionID).ap, 1, static_cast<int>(n), true);
  }
  metrics_->in(path::kDERP).Add(1, static_cast<int64_t>(n));
  return {n, ep};
}

// ---- lazyEndpoint

conn::EndpointBytes lazyEndpoint::DstToBytes() const {
  conn::EndpointBytes out;
  const Addr& ip = src_.ap.Address();
  size_t n = 0;
  if (ip.Is4()) {
    const auto a = ip.As4();
    std::copy(a.begin(), a.end(), out.b.begin());
    n = 4;
  } else {
    const auto a = ip.As16();
    std::copy(a.begin(), a.end(), out.b.begin());
    n = 16;
    const auto zone = ip.Zone();
    const size_t room = out.b.size() - n - 2;
    const size_t z = std::min(zone.size(), room);
    std::copy(zone.begin(), zone.begin() + static_cast<ptrdiff_t>(z), out.b.begin() + static_cast<ptrdiff_t>(n));
    n += z;
  }
  out.b[n] = static_cast<uint8_t>(src_.ap.Port());
  out.b[n + 1] = static_cast<uint8_t>(src_.ap.Port() >> 8);
  out.len = n + 2;
  return out;
}

void lazyEndpoint::InitiationMessagePublicKey(const conn::PublicKey& peer) {
  const auto k = key::NodePublicFromRaw32(peer);
  if (maybeEP_ && maybeEP_->publicKey == k) return;
  // mu_ for the lookup only; the endpoint keeps its times in atomics.
  endpointPtr ep;
  {
    platform::MutexLock l(c_->mu_);
    ep = c_->peerMap_.endpointForNodeKey(k);
  }
  if (!ep) return;
  // The sender is not authenticated yet: note the time only, and leave the
  // paths alone until FromPeer binds the source.
  const mono::Time now = mono::Now();
  ep->lastRecvUDPAny.Store(now);
  (void)ep->noteRecvWG(now);
}

void lazyEndpoint::FromPeer(const conn::PublicKey& peer) {
  const auto k = key::NodePublicFromRaw32(peer);
  if (maybeEP_ && maybeEP_->publicKey == k) return;
  platform::MutexLock l(c_->mu_);
  auto ep = c_->peerMap_.endpointForNodeKey(k);
  if (!ep) return;
  c_->peerMap_.setNodeKeyForEpAddr(src_, k);
  c_->logf_("rozivodod: lazyEndpoint.FromPeer(%v) setting epAddr(%v) in peerMap for node(%v)", k.ShortString(),
            src_.String(), ep->nodeAddr().String());
}

// ---- sending

Error Transport::SendTo(uint32_t flow, conn::Buffers bufs, const conn::EndpointPtr& ep, int offset) {
  const auto n = static_cast<int64_t>(bufs.size());
  metricsOf().sendData->Add(n);
  auto fail = [&](Error err) {
    if (err) metrics_->outboundPacketsDroppedErrors->Add(n);
    return err;
  };
  if (networkDown()) {
    metricsOf().sendDataNetworkDown->Add(n);
    return fail(NewError("rozivodod: network down"));
  }
  if (auto* de = dynamic_cast<endpoint*>(ep.get())) {
    // The top bit of a message's fourth byte marks a resent hybrid
    // handshake: it goes over the relay as well.
    bool retry = false;
    for (const auto& b : bufs) {
      if (b.size() >= static_cast<size_t>(offset) + 4 && (b[offset + 3] & 0x80) != 0) retry = true;
    }
    return fail(de->send(flow, bufs, offset, retry));
  }
  if (auto* le = dynamic_cast<lazyEndpoint*>(ep.get())) {
    const Addr& ip = le->src().ap.Address();
    RebindingUDPConn& ruc = (ip.Is4() || !ip.IsValid()) ? pconn4_ : pconn6_;
    return fail(ruc.WriteWireGuardBatchTo(flow, bufs, offset, le->src().ap, le->src().vni));
  }
  return {};
}

Transport::SendResult Transport::sendUDPBatch(uint32_t flow, const AddrPort& ap, packet::VirtualNetworkID vni,
                                              int offset, conn::Buffers bufs) {
  const Addr& ip = ap.Address();
  if (!ip.IsValid()) platform::Fatal("bogus sendUDPBatch addr type");
  RebindingUDPConn& ruc = ip.Is4() ? pconn4_ : pconn6_;
  const bool segment = !(controlKnobs_ && controlKnobs_->DisableUDPGSO.load(std::memory_order_relaxed));
  Error err = ruc.WriteWireGuardBatchTo(flow, bufs, offset, ap, vni, segment);
  if (err) {
    if (auto* gso = platform::As<conn::ErrUDPGSODisabled>(err)) {
      logf_("rozivodod: %s", gso->Message());
      err = gso->RetryErr;
    } else {
      maybeRebindOnWriteError(err);
    }
  }
  return {!err, err};
}

Transport::SendResult Transport::sendUDPStd(const AddrPort& ap, std::span<const uint8_t> b) {
  if (onlyTCP443_.load()) return {false, {}};
  const Addr& ip = ap.Address();
  if (!ip.IsValid()) platform::Fatal("bogus sendUDPStd addr type");
  const bool v4 = ip.Is4();
  auto r = (v4 ? pconn4_ : pconn6_).WriteToUDPAddrPort(b, ap);
  if (r.err && (v4 ? noV4_.load() : noV6_.load())) return {false, {}};
  return {!r.err, r.err};
}

Transport::SendResult Transport::sendUDP(const AddrPort& ap, std::span<const uint8_t> b, bool isDisco, bool isGeneve) {
  auto r = sendUDPStd(ap, b);
  if (r.err) {
    (isGeneve ? metricsOf().sendPeerRelayError : metricsOf().sendUDPError)->Add(1);
    maybeRebindOnWriteError(r.err);
    return r;
  }
  if (r.sent && !isDisco) {
    const bool v4 = ap.Address().Is4();
    const path p = isGeneve ? (v4 ? path::kPeerRelayIPv4 : path::kPeerRelayIPv6) : (v4 ? path::kIPv4 : path::kIPv6);
    metrics_->out(p).Add(1, static_cast<int64_t>(b.size()));
  }
  return r;
}

IoResult Transport::sendUDPNetcheck(std::span<const uint8_t> b, const AddrPort& ap) {
  if (onlyTCP443_.load()) return {0, NewError("operation not supported")};
  const Addr& ip = ap.Address();
  if (!ip.IsValid()) platform::Fatal("bogus sendUDPNetcheck addr type");
  return (ip.Is4() ? pconn4_ : pconn6_).WriteToUDPAddrPort(b, ap);
}

}  // namespace vd::rozivodod
