// Reconfiguration and the peer callbacks the WireGuard device calls on
// demand.
#include "wgengine/userspace.h"

#include "net/dns/resolver/forwarder.h"
#include "platform/fmt/fmt.h"
#include "platform/strings/hex.h"

namespace vd::wgengine {

using platform::Error;
using platform::net::Addr;

Error userspaceEngine::Reconfig(const wgcfg::Config& wg, const router::Config& rt,
                                std::shared_ptr<const dns::Config> shared) {
  if (!shared) shared = std::make_shared<const dns::Config>();
  const dns::Config& dn = *shared;
  platform::MutexLock wl(wgLock_);
  const uint16_t listenPort =
      controlKnobs_ && controlKnobs_->RandomizeClientPort.load() ? uint16_t{0} : confListenPort_;

  const bool wgChanged = !lastCfg_.Equal(wg);
  // The router and DNS configurations count as applied only once their step
  // succeeded, so repeating one after a failure retries it.
  const deephash::Sum routerSum = deephash::Hash(&rt);
  const bool routerChanged = !lastRouter_ || *lastRouter_ != routerSum;
  const bool dnsChanged = !lastDNSConfig_ || !lastDNSConfig_->Equal(dn);
  const bool portMismatch = listenPort == 0 || listenPort != conn_->LocalPort();
  const bool netlogChanged = netlogger_ && netlogger_->Reconfig(rt, routerChanged);
  if (!wgChanged && !routerChanged && !dnsChanged && !portMismatch && !netlogChanged) return ErrNoConfigChanges;

  isDNSIPOverVeldrosin_.Store(
      std::make_shared<const ipset::ContainsIPFunc>(ipset::NewContainsIPFunc(dnsIPsOverVeldrosin(dn, rt))));

  if (!wg.PrivateKey.Equal(lastCfg_.PrivateKey)) {
    if (Error err = conn_->SetPrivateKey(wg.PrivateKey)) logf_("wgengine: Reconfig: SetPrivateKey: %v", err);
    if (Error err = wgdev_->SetPrivateKey(noisePrivateKey(wg.PrivateKey))) {
      logf_("wgengine: Reconfig: wgdev.SetPrivateKey: %v", err);
    }
  }
  lastCfg_ = wg.Clone();
  conn_->SetPreferredPort(listenPort);

  Error routerErr, dnsErr, vpnErr;
  if (routerChanged) {
    logf_("wgengine: Reconfig: configuring router");
    routerErr = router_->Set(&rt);
    health_.SetRouterHealth(routerErr);
    if (routerErr) {
      logf_("wgengine: Reconfig: router config failed (%v); continuing to DNS config so name resolution still works",
            routerErr);
    } else {
      lastRouter_ = routerSum;
    }
  }
  if (routerChanged || dnsChanged) {
    if (dns::resolver::ShouldUseRoutes(controlKnobs_.get())) {
      logf_("wgengine: Reconfig: user dialer");
      dialer_->SetRoutes(rt.Routes.vec(), rt.LocalRoutes.vec());
    } else {
      dialer_->SetRoutes({}, {});
    }
    logf_("wgengine: Reconfig: configuring DNS");
    // The manager and the engine share the caller's record.
    dnsErr = dns_->Set(shared);
    health_.SetDNSHealth(dnsErr);
    if (!dnsErr) {
      lastDNSConfig_ = std::move(shared);
      if (reconfigureVPN_) vpnErr = reconfigureVPN_();
    }
  }
  if (netlogger_) netlogger_->ReconfigDone();
  logf_("[v1] wgengine: Reconfig done");
  std::vector<Error> errs;
  for (Error* e : {&routerErr, &dnsErr, &vpnErr})
    if (*e) errs.push_back(*e);
  return platform::Join(std::move(errs));
}

platform::Result<std::shared_ptr<const Status>> userspaceEngine::ResetAndStop() {
  Error err = Reconfig(wgcfg::Config{}, router::Config{}, dns::Config{});
  if (err && err != ErrNoConfigChanges) return err;
  return getStatus();
}

void userspaceEngine::SetSelfNode(veldcfg::NodeView self) {
  platform::MutexLock l(mu_);
  selfNode_ = std::move(self);
}

void userspaceEngine::SetNetLogSource(std::shared_ptr<const NetLogSource> src) { netLogSource_.Store(std::move(src)); }

void userspaceEngine::SetPeerConfigFunc(PeerConfigFunc f) {
  if (!f) platform::Fatal("SetPeerConfigFunc: nil fn");
  peerConfigFn_.Store(std::make_shared<const PeerConfigFunc>(std::move(f)));
  std::shared_ptr<conn::Bind> bind = wgdev_->Bind();
  wgdev_->SetPeerLookupFunc(
      [this, bind](const device::NoisePublicKey& pk) -> std::optional<device::NewPeerConfig> {
        auto fn = peerConfigFn_.Load();
        if (!fn) return std::nullopt;
        auto [pc, ok] = (*fn)(key::NodePublicFromRaw32(pk));
        if (!ok) return std::nullopt;
        auto ep = bind->ParseEndpoint(platform::strings::Hex(pk));
        if (!ep.ok()) {
          logf_("wgcfg: failed to parse endpoint for peer %s: %v", platform::strings::Hex(std::span(pk).first(8)), ep.error());
          return std::nullopt;
        }
        device::NewPeerConfig cfg;
        cfg.AllowedIPs = pc.AllowedIPs;
        std::copy(pc.PresharedKey.begin(), pc.PresharedKey.end(), cfg.PresharedKey.begin());
        cfg.Hybrid = pc.Hybrid;
        cfg.Endpoint = *ep;
        return cfg;
      });
}

void userspaceEngine::SetPeerByIPPacketFunc(
    std::function<std::pair<key::NodePublic, bool>(const platform::net::Addr&)> f) {
  if (!f) {
    wgdev_->SetPeerByIPPacketFunc(nullptr);
    return;
  }
  wgdev_->SetPeerByIPPacketFunc(
      [f = std::move(f)](const Addr&, const Addr& dst, std::span<const uint8_t>) -> std::optional<device::NoisePublicKey> {
        auto [k, ok] = f(dst);
        if (!ok) return std::nullopt;
        return noiseKey(k);
      });
}

void userspaceEngine::SetPeerSessionStateFunc(std::function<void(const key::NodePublic&, const PeerSessionInfo&)> f) {
  wgdev_->SetSessionStateFunc([f = std::move(f)](const device::NoisePublicKey& pk, device::PeerSessionInfo info) {
    if (!f) return;
    f(key::NodePublicFromRaw32(pk), PeerSessionInfo{static_cast<uint8_t>(info.State), info.Hybrid});
  });
}

void userspaceEngine::SetPeerPriorityMessageOnEstablishmentFunc(
    std::function<std::vector<uint8_t>(const key::NodePublic&)> f) {
  if (!f) {
    wgdev_->SetPriorityMessageOnEstablishmentFunc(nullptr);
    return;
  }
  wgdev_->SetPriorityMessageOnEstablishmentFunc(
      [f = std::move(f)](const device::NoisePublicKey& pk) { return f(key::NodePublicFromRaw32(pk)); });
}

void userspaceEngine::SetPeerForIPFunc(PeerForIPFunc f) {
  peerForIPFn_.Store(f ? std::make_shared<const PeerForIPFunc>(std::move(f)) : nullptr);
}

std::pair<PeerForIP, bool> userspaceEngine::peerForIP(const Addr& ip) const {
  if (!ip.IsValid()) return {PeerForIP{}, false};
  auto fn = peerForIPFn_.Load();
  if (!fn) return {PeerForIP{}, false};
  return (*fn)(ip);
}

void userspaceEngine::SyncDevicePeer(const key::NodePublic& k) {
  auto fn = peerConfigFn_.Load();
  if (!fn) return;
  platform::MutexLock wl(wgLock_);
  wgLogger_->Invalidate();
  auto [pc, ok] = (*fn)(k);
  const device::NoisePublicKey pk = noiseKey(k);
  if (!ok) {
    wgdev_->RemovePeer(pk);
    return;
  }
  if (device::PeerRef p = wgdev_->LookupActivePeer(pk)) {
    device::NoisePresharedKey psk;
    std::copy(pc.PresharedKey.begin(), pc.PresharedKey.end(), psk.begin());
    p->SetPresharedKey(psk);
    p->SetAllowedIPs(pc.AllowedIPs);
    p->SetHybridHandshake(pc.Hybrid);
  }
}

void userspaceEngine::MarkDevicePeerForHandshake(const key::NodePublic& k) {
  platform::MutexLock wl(wgLock_);
  wgLogger_->Invalidate();
  wgdev_->ScheduleHandshakeOnUserSend(noiseKey(k));
}

}  // namespace vd::wgengine
