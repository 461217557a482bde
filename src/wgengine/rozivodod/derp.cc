// Relay (DERP) regions: one client per region in use with a reader and a
// writer task, the hand-off of received packets to the relay receive
// function, per-peer routes, map installation, idle clean-up and the home
// region.
#include <algorithm>
#include <random>
#include <set>
#include <variant>

#include "net/dnscache/resolver.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "platform/tls/tls.h"
#include "util/backoff/backoff.h"
#include "wgengine/rozivodod/derp_handoff.h"
#include "wgengine/rozivodod/knobs.h"
#include "wgengine/rozivodod/transport.h"

namespace vd::rozivodod {

using platform::Errorf;
using platform::NewError;

namespace {

constexpr platform::Duration kDERPInactiveCleanupTime = platform::Second * 60;
constexpr platform::Duration kDERPCleanStaleInterval = platform::Second * 15;
constexpr size_t kBufPoolMax = 256;

// Durations in relay log lines: milliseconds under 1 s, seconds under a
// minute, minutes beyond.
platform::Duration simpleDur(platform::Duration d) {
  auto round = [](platform::Duration d, platform::Duration unit) {
    const int64_t u = unit.Nanoseconds();
    return platform::Duration((d.Nanoseconds() + u / 2) / u * u);
  };
  if (d < platform::Second) return round(d, platform::Millisecond);
  if (d < platform::Minute) return round(d, platform::Second);
  return round(d, platform::Minute);
}

bool regionsEqual(const std::shared_ptr<const veldcfg::DERPRegion>& a,
                  const std::shared_ptr<const veldcfg::DERPRegion>& b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

bool mapsEqual(const std::shared_ptr<const veldcfg::DERPMap>& a, const std::shared_ptr<const veldcfg::DERPMap>& b) {
  if (!a || !b) return a == b;
  if (a->OmitDefaultRegions != b->OmitDefaultRegions || a->Regions.size() != b->Regions.size()) return false;
  for (const auto& [id, r] : a->Regions) {
    auto it = b->Regions.find(id);
    if (it == b->Regions.end() || !regionsEqual(r, it->second)) return false;
  }
  if (!a->HomeParams || !b->HomeParams) return a->HomeParams == b->HomeParams;
  return *a->HomeParams == *b->HomeParams;
}

std::shared_ptr<const veldcfg::DERPRegion> regionOf(const veldcfg::DERPMap* dm, int64_t id) {
  if (!dm) return nullptr;
  auto it = dm->Regions.find(id);
  return it == dm->Regions.end() ? nullptr : it->second;
}

// Tells each relay client whether IPv6 is the family to try first.
class derpAddrFamSelector final : public derphttp::AddressFamilySelector {
 public:
  explicit derpAddrFamSelector(std::function<bool()> f) : f_(std::move(f)) {}
  bool PreferIPv6() const override { return f_(); }

 private:
  std::function<bool()> f_;
};

}  // namespace

void Transport::goTask(platform::Task f) {
  tasks_.Go([f = std::move(f)]() mutable {
    f();
    // Relay tasks read, write and close TLS connections; a pool thread may
    // outlive the TLS library's own clean-up.
    platform::tls::ReleaseThreadState();
  });
}

std::vector<uint8_t> Transport::getBuffer(std::span<const uint8_t> b) {
  std::vector<uint8_t> out;
  {
    platform::MutexLock l(bufMu_);
    if (!bufPool_.empty()) {
      out = std::move(bufPool_.back());
      bufPool_.pop_back();
    }
  }
  out.assign(b.begin(), b.end());
  return out;
}

void Transport::putBuffer(std::vector<uint8_t> b) {
  platform::MutexLock l(bufMu_);
  if (bufPool_.size() < kBufPoolMax) bufPool_.push_back(std::move(b));
}

// ---- sending

Transport::SendResult Transport::sendAddr(const AddrPort& ap, std::span<const uint8_t> b, bool isDisco,
                                          const key::NodePublic& pub, bool isGeneve) {
  if (ap.Address() != DERPMagicIPAddr()) return sendUDP(ap, b, isDisco, isGeneve);
  auto ch = derpWriteChanForRegion(ap.Port(), pub);
  if (!ch) {
    metricsOf().sendDERPErrorChan->Add(1);
    return {false, {}};
  }
  derpWriteRequest req{epAddr{ap, {}}, pub, getBuffer(b), isDisco};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (connCtx_.Done().IsSet()) {
      metricsOf().sendDERPErrorClosed->Add(1);
      putBuffer(std::move(req.b));
      return {false, NewError("Conn closed")};
    }
    if (ch->TrySend(std::move(req))) {
      metricsOf().sendDERPQueued->Add(1);
      return {true, {}};
    }
    // A full queue never blocks the sender: the oldest packet gives way.
    if (auto old = ch->TryRecv()) {
      metricsOf().sendDERPDropped->Add(1);
      putBuffer(std::move(old->b));
    }
  }
  metricsOf().sendDERPErrorQueue->Add(1);
  putBuffer(std::move(req.b));
  return {false, NewError("too many DERP packets queued; dropping")};
}

std::optional<Transport::writeQueue> Transport::derpWriteChanForRegion(int64_t region, const key::NodePublic& peer) {
  if (networkDown()) return std::nullopt;
  platform::MutexLock l(mu_);
  if (!derpMap_ || closed_ || !regionOf(derpMap_.get(), region)) return std::nullopt;
  if (privateKey_.IsZero()) {
    logf_("rozivodod: DERP lookup of region %v with no private key; ignoring", region);
    return std::nullopt;
  }
  const int64_t nowNs = clock_.Now().UnixNano();
  if (activeDerp_) {
    if (auto it = activeDerp_->find(region); it != activeDerp_->end()) {
      it->second.lastWrite->store(nowNs);
      setPeerLastDerpLocked(peer, region, region);
      return it->second.writeCh;
    }
    // A peer that reached this node through another open region is answered
    // there without opening its home region.
    if (!peer.IsZero()) {
      if (auto r = derpRoute_.find(peer); r != derpRoute_.end()) {
        if (auto ad = activeDerp_->find(r->second.regionID); ad != activeDerp_->end() && ad->second.c.get() == r->second.dc) {
          setPeerLastDerpLocked(peer, r->second.regionID, region);
          ad->second.lastWrite->store(nowNs);
          return ad->second.writeCh;
        }
      }
    }
  }

  logf_("rozivodod: adding connection to derp-%v for %v", region, peer.IsZero() ? "home-keep-alive" : peer.ShortString());
  bool first = false;
  if (!activeDerp_) {
    activeDerp_.emplace();
    first = true;
  }
  // The client asks for its region on its own tasks, while this call (and
  // the send path behind it) holds mu_: it reads the map's atomic copy.
  auto regionFunc = [this, region]() -> std::shared_ptr<const veldcfg::DERPRegion> {
    if (connCtx_.Done().IsSet()) return nullptr;
    auto dm = derpMapAtomic_.Load();
    return regionOf(dm.get(), region);
  };
  std::shared_ptr<derphttp::Client> dc = derphttp::Client::NewRegionClient(privateKey_, logf_, netMon_, regionFunc);
  dc->HealthTracker = health_;
  dc->AppName = derpAppName_;
  if (extraRootCAs_) {
    platform::tls::Config cfg;
    cfg.root_cas = extraRootCAs_;
    dc->TLSConfig = cfg;
  }
  dc->SetCanAckPings(true);
  dc->NotePreferred(region == myDerp_);
  dc->SetAddressFamilySelector(std::make_shared<derpAddrFamSelector>([this] {
    auto r = lastNetCheckReport_.Load();
    return r && r->IPv6;
  }));
  dc->DNSCache = dnscache::SharedResolver();

  auto [ctx, cancel] = platform::WithCancel(connCtx_);
  activeDerp ad;
  ad.c = dc;
  ad.cancel = cancel;
  ad.lastWrite = std::make_shared<std::atomic<int64_t>>(nowNs);
  ad.createTime = clock_.Now();
  auto ch = ad.writeCh;
  (*activeDerp_)[region] = std::move(ad);
  metricsOf().numDERPConns->Set(static_cast<int64_t>(activeDerp_->size()));
  logActiveDerpLocked();
  setPeerLastDerpLocked(peer, region, region);
  scheduleCleanStaleDerpLocked();

  // The new generation starts once the region's previous one has ended, so
  // a region closed and opened again never has two readers handing its
  // packets over, nor two writers sending.
  std::shared_ptr<generation> prev = prevDerp_.contains(region) ? prevDerp_[region] : nullptr;
  auto gen = std::make_shared<generation>();
  prevDerp_[region] = gen;
  platform::Event* gate = prev ? &prev->done : nullptr;
  if (first) {
    gate = &derpStarted_;
    // The connect task opens the gate and reports the connection itself: a
    // task of its own waiting on the gate to report it would be one more
    // thread to schedule between the relay's answer and the node's Running.
    goTask([this, dc, ctx = ctx] {
      // The first connect's outcome shows in the reader; only its end counts.
      (void)dc->Connect(ctx);
      derpStarted_.Set();
      {
        // Under mu_: Close checks derpStarted_ with mu_ held before it
        // waits, so this wake-up cannot fall between its check and its wait.
        platform::MutexLock l(mu_);
        muCond_.SignalAll();
      }
      // Without mu_, which the hook's status request takes. Close waits for
      // this task before the transport goes.
      if (!ctx.Done().IsSet()) derpActiveFunc_();
    });
  }
  // Keep the previous generation alive while the new one waits on it.
  goTask([this, ctx = ctx, region, dc, gen, gate, prev] { runDerpReader(ctx, region, dc, gen, gate); });
  goTask([this, ctx = ctx, dc, ch, gen, gate, prev] { runDerpWriter(ctx, dc, ch, gen, gate); });
  // A later generation reports once its gate opens; it runs after mu_, which
  // the hook's status request takes, is released.
  if (!first) goTask([this, ctx = ctx, gate, prev] {
    bool opened = gate == nullptr;
    if (!opened) {
      platform::Select(platform::OnEvent(*gate, [&] { opened = true; }), platform::OnEvent(ctx.Done()));
    }
    if (opened && !ctx.Done().IsSet()) derpActiveFunc_();
  });
  return ch;
}

void Transport::setPeerLastDerpLocked(const key::NodePublic& peer, int64_t regionID, int64_t homeID) {
  if (peer.IsZero()) return;
  auto it = peerLastDerp_.find(peer);
  const int64_t old = it == peerLastDerp_.end() ? 0 : it->second;
  if (it != peerLastDerp_.end() && old == regionID) return;
  peerLastDerp_[peer] = regionID;
  const char* why = regionID == homeID ? (regionID == myDerp_ ? "shared home" : "their home")
                                       : (regionID == myDerp_ ? "our home" : "alt");
  if (old != 0) {
    logf_("[v1] rozivodod: derp route for %s changed from derp-%d => derp-%d (%s)", peer.ShortString(), old, regionID,
          why);
  } else {
    logf_("[v1] rozivodod: derp route for %s set to derp-%d (%s)", peer.ShortString(), regionID, why);
  }
}

void Transport::runDerpWriter(platform::Context ctx, std::shared_ptr<derphttp::Client> dc, writeQueue ch,
                              std::shared_ptr<generation> gen, platform::Event* gate) {
  struct done {
    generation& g;
    ~done() { g.Done(); }
  } onExit{*gen};
  if (gate) {
    bool opened = false;
    platform::Select(platform::OnEvent(*gate, [&] { opened = true; }), platform::OnEvent(ctx.Done()));
    if (!opened) return;
  }
  for (;;) {
    std::optional<derpWriteRequest> wr;
    bool stop = false;
    platform::Select(platform::OnRecv(ch, [&](std::optional<derpWriteRequest> v) { wr = std::move(v); }),
                     platform::OnEvent(ctx.Done(), [&] { stop = true; }));
    if (stop || !wr) return;
    if (Error err = dc->Send(wr->pubKey, wr->b)) {
      logf_("rozivodod: derp.Send(%v): %v", wr->addr.String(), err);
      metricsOf().sendDERPError->Add(1);
      if (!wr->isDisco) metrics_->outboundPacketsDroppedErrors->Add(1);
    } else if (!wr->isDisco) {
      metrics_->out(path::kDERP).Add(1, static_cast<int64_t>(wr->b.size()));
    }
    putBuffer(std::move(wr->b));
  }
}

void Transport::runDerpReader(platform::Context ctx, int64_t region, std::shared_ptr<derphttp::Client> dc,
                              std::shared_ptr<generation> gen, platform::Event* gate) {
  struct done {
    generation& g;
    derphttp::Client& dc;
    ~done() {
      (void)dc.Close();  // a second close only reports that it was closed
      g.Done();
    }
  } onExit{*gen, *dc};
  if (gate) {
    bool opened = false;
    platform::Select(platform::OnEvent(*gate, [&] { opened = true; }), platform::OnEvent(ctx.Done()));
    if (!opened) return;
  }
  derpHandoff ho(region, derpRecvCh_);
  struct healthOnExit {
    Transport& c;
    int64_t region;
    derpHandoff& ho;
    ~healthOnExit() NO_THREAD_SAFETY_ANALYSIS {
      ho.invalidate();
      if (c.health_) {
        c.health_.SetDERPRegionHealth(region, "");
        c.health_.SetDERPRegionConnectedState(region, false);
      }
    }
  } healthExit{*this, region, ho};

  // Every dial of the region waits this out: the client's sends do not dial
  // while a failure is outstanding, so the reader's next read is the retry.
  backoff::Backoff bo(platform::Sprintf("derp-%d", region), logf_, platform::Second * 5);
  bo.Clock = clock_;
  std::set<key::NodePublic> peerPresent;
  key::NodePublic lastPacketSrc;
  platform::Time lastNoted;
  for (;;) {
    auto r = dc->RecvDetail();
    if (r.err) {
      if (health_) health_.SetDERPRegionConnectedState(region, false);
      for (const auto& k : peerPresent) removeDerpPeerRoute(k, region, dc.get());
      peerPresent.clear();
      if (platform::Is(r.err, derphttp::ErrClientClosed)) return;
      if (networkDown()) {
        logf_("[v1] rozivodod: derp.Recv(derp-%d): network down, closing", region);
        return;
      }
      if (ctx.Done().IsSet()) return;
      logf_("rozivodod: [%p] derp.Recv(derp-%d): %v", static_cast<const void*>(dc.get()), region, r.err);
      ReSTUN("derp-recv-error");
      bo.BackOff(ctx, r.err);
      if (ctx.Done().IsSet()) return;
      continue;
    }
    bo.BackOff(ctx, {});
    const platform::Time now = clock_.Now();
    if (lastNoted.IsZero() || now.Sub(lastNoted) > platform::Second * 5) {
      if (health_) health_.NoteDERPRegionReceivedFrame(region);
      lastNoted = now;
    }
    auto& msg = *r.msg;
    if (std::holds_alternative<derp::ServerInfoMessage>(msg)) {
      if (health_) {
        health_.SetDERPRegionConnectedState(region, true);
        health_.SetDERPRegionHealth(region, "");
      }
      logf_("rozivodod: derp-%d connected; connGen=%v", region, r.connGen);
    } else if (auto* p = std::get_if<derp::ReceivedPacket>(&msg)) {
      if (knobsOf().debugDERP()) {
        logf_("rozivodod: got derp-%v packet: %q",
              region, std::string_view(reinterpret_cast<const char*>(p->Data.data()), p->Data.size()));
      }
      if (p->Source != lastPacketSrc) {
        lastPacketSrc = p->Source;
        if (peerPresent.insert(p->Source).second) addDerpPeerRoute(p->Source, region, dc.get());
      }
      if (!ho.handOver(ctx, p->Source, p->Data)) return;
    } else if (auto* ping = std::get_if<derp::PingMessage>(&msg)) {
      goTask([this, dc, region, data = ping->Data] {
        if (Error err = dc->SendPong(data)) logf_("rozivodod: derp-%d SendPong error: %v", region, err);
      });
    } else if (auto* h = std::get_if<derp::HealthMessage>(&msg)) {
      if (health_) health_.SetDERPRegionHealth(region, h->Problem);
    } else if (auto* gone = std::get_if<derp::PeerGoneMessage>(&msg)) {
      switch (gone->Reason) {
        case derp::PeerGoneReasonDisconnected:
          break;
        case derp::PeerGoneReasonNotHere:
          metricsOf().discoRecvDERPPeerNotHere->Add(1);
          logf_("rozivodod: derp-%d does not know about peer %s, removing route", region, gone->Peer.ShortString());
          break;
        default:
          metricsOf().discoRecvDERPPeerGoneUnknown->Add(1);
          platform::log::PeerBug(logf_, "rozivodod.derp.peerGoneReason",
                                 "rozivodod: derp-%d peer %s gone, reason %v, removing route", region,
                                 gone->Peer.ShortString(), static_cast<int>(gone->Reason));
          break;
      }
      removeDerpPeerRoute(gone->Peer, region, dc.get());
    }
  }
}

void Transport::addDerpPeerRoute(const key::NodePublic& peer, int64_t region, derphttp::Client* dc) {
  platform::MutexLock l(mu_);
  derpRoute_[peer] = derpRoute{region, dc};
}

// Only the route this reader's client added goes: a reader that is ending
// must not remove the route a newer client of the region, or another region,
// has set for the peer since.
void Transport::removeDerpPeerRoute(const key::NodePublic& peer, int64_t region, derphttp::Client* dc) {
  platform::MutexLock l(mu_);
  if (auto it = derpRoute_.find(peer); it != derpRoute_.end() && it->second.regionID == region && it->second.dc == dc) {
    derpRoute_.erase(it);
  }
}

int64_t Transport::fallbackDERPRegionForPeer(const key::NodePublic& peer) {
  platform::MutexLock l(mu_);
  auto it = derpRoute_.find(peer);
  return it == derpRoute_.end() ? 0 : it->second.regionID;
}

// ---- the relay map and closing

void Transport::setDERPMap(std::shared_ptr<const veldcfg::DERPMap> dm, bool reprobe) {
  {
    platform::MutexLock l(mu_);
    if (const std::string host = knobsOf().useDERPAddr(); !host.empty()) {
      auto m = std::make_shared<veldcfg::DERPMap>();
      m->OmitDefaultRegions = true;
      auto r = std::make_shared<veldcfg::DERPRegion>();
      r->RegionID = 999;
      auto n = std::make_shared<veldcfg::DERPNode>();
      n->Name = "999dev";
      n->RegionID = 999;
      n->HostName = host;
      n->DERPPort = knobsOf().useDERPHTTP() ? 3340 : 443;
      r->Nodes.push_back(n);
      m->Regions[999] = r;
      dm = m;
    }
    if (mapsEqual(dm, derpMap_)) return;
    derpMapAtomic_.Store(dm);
    auto old = std::exchange(derpMap_, dm);
    if (!dm) {
      closeAllDerpLocked("derp-disabled");
      return;
    }
    if (old) {
      bool closed = false;
      for (const auto& [id, r] : old->Regions) {
        if (regionsEqual(r, regionOf(dm.get(), id))) continue;
        if (id == myDerp_) myDerp_ = 0;
        if (activeDerp_ && activeDerp_->contains(id)) closed = true;
        closeDerpLocked(id, "derp-region-redefined");
      }
      if (closed) logActiveDerpLocked();
    }
  }
  if (reprobe) goTask([this] { ReSTUN("derp-map-update"); });
}

int Transport::DERPs() {
  platform::MutexLock l(mu_);
  return activeDerp_ ? static_cast<int>(activeDerp_->size()) : 0;
}

void Transport::closeDerpLocked(int64_t region, const std::string& why) {
  if (!activeDerp_) return;
  auto it = activeDerp_->find(region);
  if (it == activeDerp_->end()) return;
  logf_("rozivodod: closing connection to derp-%v (%v), age %v", region, why,
        simpleDur(clock_.Now().Sub(it->second.createTime)));
  // Closing a client may wait for its connection; on a task, it never does
  // so with mu_ held. A closing client reports nothing of use.
  goTask([dc = it->second.c] { (void)dc->Close(); });
  it->second.cancel();
  activeDerp_->erase(it);
  metricsOf().numDERPConns->Set(static_cast<int64_t>(activeDerp_->size()));
}

void Transport::closeAllDerpLocked(const std::string& why) {
  if (!activeDerp_ || activeDerp_->empty()) return;
  std::vector<int64_t> ids;
  for (const auto& [id, ad] : *activeDerp_) ids.push_back(id);
  for (int64_t id : ids) closeDerpLocked(id, why);
  logActiveDerpLocked();
}

void Transport::closeOrReconnectDERPLocked(int64_t region, const std::string& why) {
  closeDerpLocked(region, why);
  if (!privateKey_.IsZero() && myDerp_ == region) goDerpConnect(region);
}

void Transport::maybeCloseDERPsOnRebind(const std::vector<platform::net::Prefix>& okayLocalIPs) {
  platform::MutexLock l(mu_);
  if (!activeDerp_) return;
  std::vector<std::pair<int64_t, std::shared_ptr<derphttp::Client>>> open;
  for (const auto& [id, ad] : *activeDerp_) open.emplace_back(id, ad.c);
  for (const auto& [id, dc] : open) {
    auto la = dc->LocalAddr();
    if (!la.ok()) {
      closeOrReconnectDERPLocked(id, "rebind-no-localaddr");
      continue;
    }
    const Addr ip = la->Address().Unmap();
    if (std::none_of(okayLocalIPs.begin(), okayLocalIPs.end(), [&](const auto& p) { return p.Contains(ip); })) {
      closeOrReconnectDERPLocked(id, "rebind-default-route-change");
      continue;
    }
    // The ping waits on the network, so it runs on a task without mu_. Its
    // failure closes the region only if the region still has the client
    // pinged: it may have been closed, or closed and opened again, meanwhile.
    goTask([this, id = id, dc = dc] {
      auto [ctx, cancel] = platform::WithTimeout(connCtx_, platform::Second * 3);
      Error err = dc->Ping(ctx);
      cancel();
      if (err) {
        platform::MutexLock l(mu_);
        auto it = activeDerp_->find(id);
        if (it != activeDerp_->end() && it->second.c == dc) closeOrReconnectDERPLocked(id, "rebind-ping-fail");
        return;
      }
      logf_("post-rebind ping of DERP region %d okay", id);
    });
  }
  logActiveDerpLocked();
}

void Transport::logActiveDerpLocked() {
  const size_t n = activeDerp_ ? activeDerp_->size() : 0;
  std::string suffix;
  if (n > 0) {
    suffix = ":";
    const platform::Time now = clock_.Now();
    for (const auto& [id, ad] : *activeDerp_) {
      suffix += platform::Sprintf(" derp-%d=cr%v,wr%v", id, simpleDur(now.Sub(ad.createTime)),
                                  simpleDur(now.Sub(platform::Time::FromUnixNano(ad.lastWrite->load()))));
    }
  }
  logf_("rozivodod: %v active derp conns%s", n, suffix);
}

void Transport::scheduleCleanStaleDerpLocked() {
  if (derpCleanupTimerArmed_) return;
  derpCleanupTimerArmed_ = true;
  if (derpCleanupTimer_) {
    derpCleanupTimer_->Reset(kDERPCleanStaleInterval);
  } else {
    derpCleanupTimer_ = clock_.AfterFunc(kDERPCleanStaleInterval, [weak = weak_from_this()] {
      if (auto c = weak.lock()) c->cleanStaleDerp();
    });
  }
}

void Transport::cleanStaleDerp() {
  platform::MutexLock l(mu_);
  // A firing that raced Close's Stop finds the transport closed.
  if (closed_) return;
  derpCleanupTimerArmed_ = false;
  if (!activeDerp_) return;
  const int64_t tooOld = clock_.Now().Add(platform::Duration(0) - kDERPInactiveCleanupTime).UnixNano();
  bool dirty = false, someNonHomeOpen = false;
  std::vector<int64_t> stale;
  for (const auto& [id, ad] : *activeDerp_) {
    if (id == myDerp_) continue;
    if (ad.lastWrite->load() < tooOld) {
      stale.push_back(id);
    } else {
      someNonHomeOpen = true;
    }
  }
  for (int64_t id : stale) {
    closeDerpLocked(id, "idle");
    metricsOf().derpStaleCleaned->Add(1);
    dirty = true;
  }
  if (dirty) logActiveDerpLocked();
  if (someNonHomeOpen) scheduleCleanStaleDerpLocked();
}

Error Transport::DebugBreakDERPConns() {
  platform::MutexLock l(mu_);
  if (!activeDerp_ || activeDerp_->empty()) {
    logf_("rozivodod: DebugBreakDERPConns: no active DERP connections");
    return {};
  }
  closeAllDerpLocked("debug-break-derp");
  goDerpConnect(myDerp_);
  return {};
}

// ---- the home region

// Callers hold mu_, which derpWriteChanForRegion takes: the connect starts
// on a task.
void Transport::goDerpConnect(int64_t region) {
  if (region == 0) return;
  goTask([this, region] { (void)derpWriteChanForRegion(region, key::NodePublic()); });
}

int64_t Transport::myDerp() {
  platform::MutexLock l(mu_);
  return myDerp_;
}

int64_t Transport::maybeSetNearestDERP(const netcheck::Report& report, bool force) {
  const bool inPoll = health_ && health_.GetInPollNetMap();
  const int64_t myDerp = this->myDerp();
  if (!inPoll && !force && myDerp != 0) {
    metricsOf().derpHomeNoChangeNoControl->Add(1);
    return myDerp;
  }
  int64_t preferred = report.PreferredDERP;
  if (preferred == 0) preferred = pickDERPFallback();
  if (preferred != myDerp) {
    auto ms = [&](int64_t id) {
      auto it = report.RegionLatency.find(id);
      return it == report.RegionLatency.end() ? int64_t{0} : it->second.Milliseconds();
    };
    logf_("rozivodod: home DERP changing from derp-%d [%dms] to derp-%d [%dms] (forced=%t)", myDerp, ms(myDerp),
          preferred, ms(preferred), force);
  }
  if (!setNearestDERP(preferred)) return 0;
  // Published without mu_, which the packet path takes: a publish may wait
  // for the bus's router.
  if (preferred != myDerp) homeDERPChangedPub_.Publish(HomeDERPChanged{myDerp, preferred});
  return preferred;
}

bool Transport::setNearestDERP(int64_t region) {
  switch (noteNearestDERP(region)) {
    case homeChange::refused:
      return false;
    case homeChange::connect:
      // The home connection opens here, on the caller's thread, once mu_ is
      // released: a task of its own would only add a hand-off.
      (void)derpWriteChanForRegion(region, key::NodePublic());
      return true;
    case homeChange::kept:
      return true;
  }
  return true;
}

Transport::homeChange Transport::noteNearestDERP(int64_t region) {
  platform::MutexLock l(mu_);
  if (!derpMap_ || homeless_) {
    myDerp_ = 0;
    homeDERPGauge_.Set(0);
    if (health_) health_.SetRozivOdodDERPHome(0, homeless_);
    return homeChange::refused;
  }
  if (region == myDerp_) return homeChange::kept;
  if (myDerp_ != 0 && region != 0) metricsOf().derpHomeChange->Add(1);
  myDerp_ = region;
  homeDERPGauge_.Set(static_cast<double>(region));
  // The tracker's lock comes after mu_, so the home it is told follows the
  // order of the changes.
  if (health_) health_.SetRozivOdodDERPHome(region, homeless_);
  if (privateKey_.IsZero()) return homeChange::kept;
  if (auto r = regionOf(derpMap_.get(), region)) {
    logf_("rozivodod: home is now derp-%v (%v)", region, r->RegionCode);
  } else {
    platform::log::PeerBug(logf_, "rozivodod.derp.homeRegionMissing", "rozivodod: derpMap.Regions[%v] is nil", region);
  }
  if (activeDerp_) {
    // A client tells its server on its own connection: never with mu_ held.
    for (const auto& [id, ad] : *activeDerp_) {
      goTask([dc = ad.c, home = id == region] { dc->NotePreferred(home); });
    }
  }
  return region == 0 ? homeChange::kept : homeChange::connect;
}

int64_t Transport::pickDERPFallback() {
  platform::MutexLock l(mu_);
  if (!derpMap_ || derpMap_->Regions.empty()) return 0;
  if (myDerp_ != 0) return myDerp_;
  metricsOf().derpHomeFallback->Add(1);
  auto ids = derpMap_->RegionIDs();
  std::sort(ids.begin(), ids.end());
  // Arbitrary but stable for this transport: its address is the seed.
  const uint64_t seed = reinterpret_cast<uintptr_t>(this) * 0x9e3779b97f4a7c15ull;
  return ids[(seed >> 17) % ids.size()];
}

Error Transport::DebugPickNewDERP() {
  platform::MutexLock l(mu_);
  if (!derpMap_) return NewError("no derpmap");
  if (!netInfoLast_) return NewError("no netinfo");
  auto ids = derpMap_->RegionIDs();
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(std::random_device{}()));
  auto it = std::find_if(ids.begin(), ids.end(), [&](int64_t id) REQUIRES(mu_) { return id != myDerp_; });
  if (it == ids.end()) return NewError("too few regions");
  const int64_t region = *it;
  auto r = regionOf(derpMap_.get(), region);
  logf_("rozivodod: [debug] switching derp home to random %v (%v)", region, r ? r->RegionCode : "");
  // setNearestDERP takes mu_, held here.
  goTask([this, region] { (void)setNearestDERP(region); });
  auto ni = std::make_shared<veldcfg::NetInfo>(*netInfoLast_);
  ni->PreferredDERP = region;
  callNetInfoCallbackLocked(std::move(ni));
  return {};
}

void Transport::DebugForcePreferDERP(int64_t region) {
  platform::MutexLock l(mu_);
  logf_("rozivodod: [debug] force preferred DERP set to: %d", region);
  netChecker_->SetForcePreferredDERP(region);
}

void Transport::SetHomeless(bool homeless) {
  platform::MutexLock l(mu_);
  homeless_ = homeless;
  if (homeless && myDerp_ != 0) {
    const int64_t old = std::exchange(myDerp_, 0);
    closeDerpLocked(old, "set-homeless");
  }
}

}  // namespace vd::rozivodod
