#include "wgengine/rozivodod/endpoint.h"

#include <algorithm>
#include <cerrno>

#include "wgengine/rozivodod/knobs.h"
#include "platform/crypto/rand.h"
#include "platform/fmt/fmt.h"
#include "platform/net/errors.h"
#include "wgengine/rozivodod/discometrics.h"
#include "wgengine/rozivodod/peermap.h"
#include "wgengine/rozivodod/transport.h"

namespace vd::rozivodod {

namespace {

std::atomic<uint64_t> fakeAddrSeq{0};

AddrPort newFakeWGAddr() {
  const uint64_t id = fakeAddrSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  std::array<uint8_t, 16> b{};
  b[0] = 0xfd;
  for (int i = 0; i < 8; ++i) b[2 + i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  return AddrPort(Addr::From16(b), 12345);
}

std::string keyText(const endpointDisco* d) { return d ? d->key().String() : key::DiscoPublic().String(); }

bool neverDirectUDP() { return knobsOf().neverDirectUDP(); }

// History values: an unset address is left empty, a list is "a, b".
std::string addrText(const AddrPort& ap) { return ap.IsValid() ? ap.String() : ""; }
std::string addrsText(const std::vector<AddrPort>& aps) {
  std::string s;
  for (const AddrPort& ap : aps) s += (s.empty() ? "" : ", ") + ap.String();
  return s;
}

}  // namespace

bool isBadEndpointErr(const Error& err) { return platform::net::IsErrno(err, EHOSTUNREACH); }

namespace {

}  // namespace

std::string purposeString(discoPingPurpose p) {
  switch (p) {
    case discoPingPurpose::Discovery:
      return "Discovery";
    case discoPingPurpose::Heartbeat:
      return "Heartbeat";
    case discoPingPurpose::CLI:
      return "CLI";
    case discoPingPurpose::HeartbeatForUDPLifetime:
      return "HeartbeatForUDPLifetime";
  }
  return platform::Sprintf("discoPingPurpose(%d)", static_cast<int>(p));
}

WireMTU pingSizeToPktLen(int size, const epAddr& p) {
  if (size == 0) return kDefaultWireMTU;
  int n = size + (p.ap.Address().Is6() ? 40 : 20) + 8;
  if (p.vni.IsSet()) n += 8;
  return n;
}

conn::EndpointBytes packIPPort(const AddrPort& ap) {
  conn::EndpointBytes out;
  const Addr ip = ap.Address().Unmap();
  size_t n = 0;
  if (ip.Is4()) {
    const auto a = ip.As4();
    std::copy(a.begin(), a.end(), out.b.begin());
    n = 4;
  } else {
    const auto a = ip.As16();
    std::copy(a.begin(), a.end(), out.b.begin());
    n = 16;
  }
  out.b[n] = static_cast<uint8_t>(ap.Port());
  out.b[n + 1] = static_cast<uint8_t>(ap.Port() >> 8);
  out.len = n + 2;
  return out;
}

// ---- endpointState

void endpointState::addPongReplyLocked(const pongReply& r) {
  if (recentPongs.size() < kMaxRecentPongs) {
    recentPongs.push_back(r);
    recentPong = static_cast<uint16_t>(recentPongs.size() - 1);
    return;
  }
  recentPong = static_cast<uint16_t>((recentPong + 1) % kMaxRecentPongs);
  recentPongs[recentPong] = r;
}

std::optional<Duration> endpointState::latencyLocked() const {
  if (recentPongs.empty()) return std::nullopt;
  return recentPongs[recentPong].latency;
}

void endpointState::clear() {
  lastPing = {};
  lastGotPingTxID = {};
  callMeMaybeTime = {};
  recentPongs.clear();
  recentPong = 0;
}

bool endpointState::shouldDeleteLocked(Time now) const {
  if (!callMeMaybeTime.IsZero()) return false;
  if (!lastGotPing.IsZero()) return now.Sub(lastGotPing) > kPeerSessionActiveTimeout;
  return index == -1;
}

// ---- endpoint

endpoint::endpoint(endpointOptions o)
    : nodeID(o.nodeID),
      publicKey(o.publicKey),
      publicKeyHex(o.publicKey.UntypedHexString()),
      fakeWGAddr(newFakeWGAddr()),
      nodeAddr(o.nodeAddr),
      isWireguardOnly(o.isWireguardOnly),
      c_(std::move(o.conn)),
      runTask_(std::move(o.runTask)),
      logf_(o.logf ? o.logf : logger::DiscardLogf()),
      clock_(std::move(o.clock)),
      wireguardOnlyAddrs_(std::move(o.wireguardOnlyAddrs)),
      debugUpdates_(std::max<size_t>(o.historySize, 1)) {
  heartbeatDisabled_ = o.heartbeatDisabled;
  if (!o.discoKey.IsZero()) {
    endpointDisco d;
    d.controlKey = o.discoKey;
    d.controlShort = o.discoKey.ShortString();
    setDisco(std::make_shared<const endpointDisco>(std::move(d)));
  }
}

template <class... A>
void endpoint::dlogf(std::string_view format, const A&... args) const {
  if (auto c = c_.lock(); c && c->debugLogging_.load(std::memory_order_relaxed)) logf_(format, args...);
}

void endpoint::goTask(std::function<void()> f) {
  if (runTask_) {
    runTask_(std::move(f));
  } else if (auto c = c_.lock()) {
    c->goTask(std::move(f));
  }
}

std::string endpoint::discoShort() const {
  auto d = disco();
  return d ? d->shortString() : "";
}

std::string endpoint::String() const {
  return platform::Sprintf("rozivodod.endpoint{%v, %v}", publicKey.ShortString(), discoShort());
}

// ---- disco keys

bool endpoint::casDisco(std::shared_ptr<const endpointDisco>& expected, std::shared_ptr<const endpointDisco> next) {
  return disco_.compare_exchange_strong(expected, std::move(next), std::memory_order_acq_rel);
}

void endpoint::logKeyChange(const endpointDisco* oldD, const endpointDisco* newD, std::string_view why) {
  if (!oldD || oldD->key().IsZero()) return;
  logf_("[v1] rozivodod: disco: node %s changed key from %s to %s, vdmpActive=%t -> %t, reason=%s",
        publicKey.ShortString(), keyText(oldD), keyText(newD), oldD->vdmpActive, newD ? newD->vdmpActive : false, why);
}

bool endpoint::updateDiscoKey(const key::DiscoPublic& k) {
  for (;;) {
    auto s = disco();
    if (!s && k.IsZero()) return false;
    const key::DiscoPublic oldControl = s ? s->controlKey : key::DiscoPublic();
    const bool controlActive = !s || !s->vdmpActive;
    if (oldControl == k && controlActive && !k.IsZero()) return false;
    endpointDisco n;
    if (s) {
      n.vdmpKey = s->vdmpKey;
      n.vdmpShort = s->vdmpShort;
      n.vdmpActive = s->vdmpActive;
    }
    if (k.IsZero()) {
      n.vdmpActive = true;
    } else {
      // A VDMP key that merely repeated the old control key gives way.
      if (s && s->vdmpActive && s->vdmpKey == s->controlKey && k != s->controlKey) n.vdmpActive = false;
      n.controlKey = k;
      n.controlShort = k.ShortString();
    }
    std::shared_ptr<const endpointDisco> next;
    if (!n.controlKey.IsZero() || !n.vdmpKey.IsZero()) next = std::make_shared<const endpointDisco>(std::move(n));
    const auto nextRaw = next.get();
    if (!casDisco(s, next)) continue;
    logKeyChange(s.get(), nextRaw, "controlClientUpdate");
    return true;
  }
}

bool endpoint::updateVDMPDiscoKey(const key::DiscoPublic& k) {
  for (;;) {
    auto s = disco();
    if (!s && k.IsZero()) return false;
    if (s && s->vdmpActive && s->vdmpKey == k && !k.IsZero()) return false;
    endpointDisco n;
    if (s) {
      n.controlKey = s->controlKey;
      n.controlShort = s->controlShort;
    }
    n.vdmpActive = !k.IsZero();
    if (!k.IsZero()) {
      n.vdmpKey = k;
      n.vdmpShort = k.ShortString();
    }
    std::shared_ptr<const endpointDisco> next;
    if (!n.controlKey.IsZero() || !n.vdmpKey.IsZero()) next = std::make_shared<const endpointDisco>(std::move(n));
    const auto nextRaw = next.get();
    if (!casDisco(s, next)) continue;
    logKeyChange(s.get(), nextRaw, "vdmpUpdate");
    return true;
  }
}

std::pair<std::shared_ptr<const endpointDisco>, bool> endpoint::checkAndUpdateDiscoKey(const key::DiscoPublic& k) {
  for (;;) {
    auto s = disco();
    if (!s) return {nullptr, false};
    if (!s->key().IsZero() && s->key() == k) return {s, true};
    const key::DiscoPublic& inactive = s->vdmpActive ? s->controlKey : s->vdmpKey;
    if (inactive.IsZero() || inactive != k) return {s, false};
    endpointDisco n = *s;
    n.vdmpActive = !s->vdmpActive;
    auto next = std::make_shared<const endpointDisco>(std::move(n));
    if (!casDisco(s, next)) continue;
    {
      platform::MutexLock l(mu_);
      trustBestAddrUntil_ = {};
      invalidateDiscoPathLocked();
    }
    logKeyChange(s.get(), next.get(), "keySeen");
    return {next, true};
  }
}

// ---- network map

void endpoint::updateFromNode(const veldcfg::Node* n, bool heartbeatDisabled) {
  if (!n) platform::Fatal("nil node when updating endpoint");
  platform::MutexLock l(mu_);
  heartbeatDisabled_ = heartbeatDisabled;
  expired_ = n->Expired;
  const auto d = disco();
  const key::DiscoPublic oldControl = d ? d->controlKey : key::DiscoPublic();
  if (n->DiscoKey != oldControl) {
    logf_("[v1] rozivodod: disco: node %s changed control learned key from %s to %s", publicKey.ShortString(),
          oldControl.String(), n->DiscoKey.String());
    if (updateDiscoKey(n->DiscoKey)) {
      trustBestAddrUntil_ = {};
      invalidateDiscoPathLocked();
    }
    noteChange("updateFromNode-disco-key-changed");
  }
  if (n->HomeDERP != 0) {
    const AddrPort home(DERPMagicIPAddr(), static_cast<uint16_t>(n->HomeDERP));
    if (home != derpAddr_) noteChange("updateFromNode-DERP", addrText(derpAddr_), home.String());
    derpAddr_ = home;
  } else if (derpAddr_.IsValid()) {
    noteChange("updateFromNode-remove-DERP", derpAddr_.String());
    derpAddr_ = AddrPort();
  }
  setEndpointsLocked(std::vector<AddrPort>(n->Endpoints.begin(), n->Endpoints.end()));
  relayCapable_ = n->Cap >= 121;
}

void endpoint::setEndpointsLocked(const std::vector<AddrPort>& eps) {
  for (auto& [_, st] : endpointState_) st.index = -1;
  std::vector<AddrPort> added;
  for (size_t i = 0; i < eps.size(); ++i) {
    if (i > 32767) break;
    const AddrPort& ep = eps[i];
    if (!ep.IsValid()) {
      logf_("rozivodod: bogus netmap endpoint from %v", eps);
      continue;
    }
    auto [it, isNew] = endpointState_.try_emplace(ep);
    it->second.index = static_cast<int16_t>(i);
    if (isNew) added.push_back(ep);
  }
  if (!added.empty()) noteChange("updateFromNode-new-Endpoints", "", addrsText(added));
  const Time now = clock_.Now();
  std::vector<AddrPort> gone;
  for (const auto& [ap, st] : endpointState_) {
    if (st.shouldDeleteLocked(now)) gone.push_back(ap);
  }
  for (const AddrPort& ap : gone) deleteEndpointLocked("updateFromNode", ap);
}

void endpoint::deleteEndpointLocked(const std::string& why, const AddrPort& ep) {
  noteChange("deleteEndpointLocked-" + why, ep.String());
  endpointState_.erase(ep);
  if (bestAddr_.addr == epAddr{ep, {}}) {
    noteChange("deleteEndpointLocked-bestAddr-" + why, bestAddr_.String());
    setBestAddrLocked(addrQuality{});
  }
}

void endpoint::setDERPHome(int64_t region) {
  platform::MutexLock l(mu_);
  derpAddr_ = AddrPort(DERPMagicIPAddr(), static_cast<uint16_t>(region));
}

void endpoint::noteChange(std::string what, std::string from, std::string to) {
  debugUpdates_.Add(EndpointChange{clock_.Now(), std::move(what), std::move(from), std::move(to)});
}

void endpoint::setHeartbeatDisabled(bool v) {
  platform::MutexLock l(mu_);
  heartbeatDisabled_ = v;
}

// ---- best path

void endpoint::setBestAddrLocked(const addrQuality& q) {
  if (!(q.addr == bestAddr_.addr) && !bestAddr_.addr.ap.IsValid() && q.addr.ap.IsValid()) {
    auto c = c_.lock();
    const int64_t usec = c ? mono::Now().Sub(c->initializedAt_.Load()).Microseconds() : 0;
    const bool cached = c && c->usingCachedNetmap_.load();
    logf_("[v1] rozivodod: new contact: peer=%s usec=%d cached=%v via=direct", publicKey.ShortString(), usec, cached);
    if (cached) discoMetricsOf().cachedPeerContactDirect->Add(1);
  }
  bestAddr_ = q;
}

void endpoint::clearBestAddrLocked() {
  setBestAddrLocked(addrQuality{});
  bestAddrAt_ = {};
  trustBestAddrUntil_ = {};
}

// ---- pings

void endpoint::startDiscoPingLocked(const epAddr& p, Time now, discoPingPurpose purpose, int size,
                                    std::shared_ptr<pingResultAndCallback> resCB) {
  if (neverDirectUDP() && !p.vni.IsSet() && !p.isDERP()) return;
  const auto d = disco();
  if (!d) return;
  if (purpose != discoPingPurpose::CLI && !p.vni.IsSet()) {
    auto it = endpointState_.find(p.ap);
    if (it == endpointState_.end()) {
      logf_("rozivodod: disco: [unexpected] attempt to ping no longer live endpoint %v", p.String());
      return;
    }
    it->second.lastPing = now;
  }
  if (purpose == discoPingPurpose::CLI) {
    lastSendExt_ = now;
    noteTxActivityExtTriggerLocked();
  }
  lastSendAny_ = now;
  const stun::TxID tx = platform::crypto::RandomArray<12>();
  std::weak_ptr<endpoint> weak = weak_from_this();
  auto timer = clock_.AfterFunc(kPingTimeout, [weak, tx] {
    if (auto ep = weak.lock()) ep->discoPingTimeout(tx);
  });
  sentPing_[tx] = sentPing{p, now, timer, purpose, size, std::move(resCB)};
  const key::DiscoPublic k = d->key();
  const bool verbose = purpose == discoPingPurpose::Heartbeat;
  goTask([self = shared_from_this(), p, k, tx, size, verbose] { self->sendDiscoPing(p, k, tx, size, verbose); });
}

void endpoint::sendDiscoPing(const epAddr& p, const key::DiscoPublic& k, const stun::TxID& tx, int size,
                             bool verbose) {
  auto c = c_.lock();
  if (!c) return;
  const int s = std::min(size, kMaxDiscoPingSize);
  const disco::Ping ping{tx, c->publicKey(), std::max(s - kDiscoPingWithKeyLen, 0)};
  auto [sent, err] = c->sendDiscoMessage(p, publicKey, k, ping, verbose ? discoLogLevel::verbose : discoLogLevel::normal);
  if (!sent) {
    forgetDiscoPing(tx);
    return;
  }
  if (s != 0) {
    discoMetricsOf().sentPeerMTUProbes->Add(1);
    discoMetricsOf().sentPeerMTUProbeBytes->Add(pingSizeToPktLen(s, p));
  }
}

void endpoint::discoPingTimeout(const stun::TxID& tx) {
  platform::MutexLock l(mu_);
  auto it = sentPing_.find(tx);
  if (it == sentPing_.end()) return;
  const Time now = clock_.Now();
  const bool untrusted = now.After(trustBestAddrUntil_);
  if (it->second.to == bestAddr_.addr && untrusted) clearBestAddrLocked();
  if (knobsOf().debugDisco() || !bestAddr_.addr.ap.IsValid() || untrusted) {
    dlogf("[v1] rozivodod: disco: timeout waiting for pong %x from %v (%v, %v)", std::span(tx.data(), 6),
          it->second.to.String(), publicKey.ShortString(), discoShort());
  }
  removeSentDiscoPingLocked(tx, pingOutcome::timedOut);
}

void endpoint::forgetDiscoPing(const stun::TxID& tx) {
  platform::MutexLock l(mu_);
  if (sentPing_.contains(tx)) removeSentDiscoPingLocked(tx, pingOutcome::sendFailed);
}

void endpoint::removeSentDiscoPingLocked(const stun::TxID& tx, pingOutcome) {
  auto it = sentPing_.find(tx);
  if (it == sentPing_.end()) return;
  if (it->second.timer) it->second.timer->Stop();
  sentPing_.erase(it);
}

void endpoint::sendDiscoPingsLocked(Time now, bool sendCallMeMaybe) {
  if (neverDirectUDP()) return;
  lastFullPing_ = now;
  bool sentAny = false;
  std::vector<AddrPort> gone, toPing;
  for (const auto& [ap, st] : endpointState_) {
    if (st.shouldDeleteLocked(now)) {
      gone.push_back(ap);
    } else if (st.lastPing.IsZero() || now.Sub(st.lastPing) >= kDiscoPingInterval) {
      toPing.push_back(ap);
    }
  }
  for (const AddrPort& ap : gone) deleteEndpointLocked("sendPingsLocked", ap);
  for (const AddrPort& ap : toPing) {
    if (!sentAny && sendCallMeMaybe) {
      dlogf("[v1] rozivodod: disco: send, starting discovery for %v (%v)", publicKey.ShortString(), discoShort());
    }
    sentAny = true;
    startDiscoPingLocked(epAddr{ap, {}}, now, discoPingPurpose::Discovery, 0, nullptr);
  }
  if (sentAny && sendCallMeMaybe && derpAddr_.IsValid()) {
    goTask([self = shared_from_this(), derp = derpAddr_] {
      if (auto c = self->c_.lock()) c->enqueueCallMeMaybe(derp, self);
    });
  }
}

bool endpoint::wantFullPingLocked(Time now) const {
  if (!bestAddr_.addr.isDirect() || lastFullPing_.IsZero() || now.After(trustBestAddrUntil_)) return true;
  if (bestAddr_.latency <= kGoodEnoughLatency) return false;
  return now.Sub(lastFullPing_) >= kUpgradeUDPDirectInterval;
}

bool endpoint::addCandidateEndpoint(const AddrPort& ep, const stun::TxID& tx) {
  platform::MutexLock l(mu_);
  const Time now = clock_.Now();
  if (auto it = endpointState_.find(ep); it != endpointState_.end()) {
    const bool duplicate = it->second.lastGotPingTxID == tx;
    if (!duplicate) it->second.lastGotPingTxID = tx;
    if (!it->second.lastGotPing.IsZero()) it->second.lastGotPing = now;
    return duplicate;
  }
  dlogf("[v1] rozivodod: disco: adding %v as candidate endpoint for %v (%s)", ep.String(), discoShort(),
        publicKey.ShortString());
  endpointState st;
  st.lastGotPing = now;
  st.lastGotPingTxID = tx;
  endpointState_[ep] = std::move(st);
  if (endpointState_.size() > kPruneCandidatesAbove) {
    const size_t before = endpointState_.size();
    std::vector<AddrPort> gone;
    for (const auto& [ap, s] : endpointState_) {
      if (s.shouldDeleteLocked(now)) gone.push_back(ap);
    }
    for (const AddrPort& ap : gone) deleteEndpointLocked("addCandidateEndpoint", ap);
    dlogf("[v1] rozivodod: disco: addCandidateEndpoint pruned %v (%s) candidate set from %v to %v entries",
          discoShort(), publicKey.ShortString(), before, endpointState_.size());
  }
  return false;
}

bool endpoint::handlePongConnLocked(const disco::Pong& m, const epAddr& src, peerMap* pm) {
  platform::MutexLock l(mu_);
  const bool isDerp = src.isDERP();
  auto it = sentPing_.find(m.TxID);
  if (it == sentPing_.end()) return false;
  const sentPing sp = it->second;
  removeSentDiscoPingLocked(m.TxID, pingOutcome::pongReceived);

  const WireMTU pktLen = pingSizeToPktLen(sp.size, src);
  if (sp.size != 0) discoMetricsOf().notePeerMTUProbed(pktLen);
  const Time now = clock_.Now();
  const Duration latency = now.Sub(sp.at);

  if (!isDerp && !src.vni.IsSet()) {
    auto st = endpointState_.find(sp.to.ap);
    if (st == endpointState_.end()) return true;  // the candidate went away meanwhile
    if (pm) pm->setNodeKeyForEpAddr(src, publicKey);
    st->second.addPongReplyLocked(pongReply{latency, now, src.ap, m.Src});
  }
  if (sp.purpose != discoPingPurpose::Heartbeat && sp.purpose != discoPingPurpose::HeartbeatForUDPLifetime) {
    auto c = c_.lock();
    dlogf("[v1] rozivodod: disco: %v<-%v (%v, %v)  got pong tx=%x latency=%v pktlen=%v pong.src=%v%v",
          c ? c->discoAtomic_.load()->shortKey : std::string(), discoShort(), publicKey.ShortString(),
          src.String(), std::span(m.TxID.data(), 6), Duration(latency.Milliseconds() * 1'000'000), pktLen,
          m.Src.String(), sp.to == src ? std::string() : " ping.to=" + sp.to.String());
  }
  if (sp.resCB && sp.resCB->reply()) {
    if (sp.purpose == discoPingPurpose::CLI) {
      ipnstate::PingResult& r = sp.resCB->res;
      r.LatencySeconds = latency.Seconds();
      if (isDerp) {
        r.DERPRegionID = src.ap.Port();
        if (auto c = c_.lock()) {
          if (auto dm = c->derpMapAtomic_.load()) {
            if (auto reg = dm->Regions.find(src.ap.Port()); reg != dm->Regions.end() && reg->second) {
              r.DERPRegionCode = reg->second->RegionCode;
            }
          }
        }
      } else if (src.vni.IsSet()) {
        r.PeerRelay = src.String();
      } else {
        r.Endpoint = src.String();
      }
    }
    goTask([cb = sp.resCB] { cb->cb(cb->res); });
  }
  if (!isDerp) {
    const addrQuality thisPong{sp.to, {}, latency, pingSizeToPktLen(sp.size, sp.to)};
    if (betterAddr(thisPong, bestAddr_) || now.After(trustBestAddrUntil_)) {
      logf_("rozivodod: disco: node %v %v now using %v mtu=%v tx=%x", publicKey.ShortString(), discoShort(),
            sp.to.String(), thisPong.wireMTU, std::span(m.TxID.data(), 6));
      noteChange("handlePongConnLocked-bestAddr-update", bestAddr_.String(), thisPong.String());
      setBestAddrLocked(thisPong);
    }
    if (bestAddr_.addr == thisPong.addr) {
      noteChange("handlePongConnLocked-bestAddr-latency", bestAddr_.String(), thisPong.String());
      bestAddr_.latency = latency;
      bestAddrAt_ = now;
      trustBestAddrUntil_ = now.Add(kTrustUDPAddrDuration);
    }
  }
  return true;
}

void endpoint::handleCallMeMaybe(const disco::CallMeMaybe& m) {
  platform::MutexLock l(mu_);
  const Time now = clock_.Now();
  for (auto& [_, listed] : isCallMeMaybeEP_) listed = false;
  std::vector<AddrPort> added;
  for (const AddrPort& ep : m.MyNumber) {
    if (ep.Address().Is6() && ep.Address().IsLinkLocalUnicast()) continue;
    isCallMeMaybeEP_[ep] = true;
    if (auto it = endpointState_.find(ep); it != endpointState_.end()) {
      it->second.callMeMaybeTime = now;
    } else {
      endpointState st;
      st.callMeMaybeTime = now;
      endpointState_[ep] = std::move(st);
      added.push_back(ep);
    }
  }
  if (!added.empty()) {
    const std::string list = addrsText(added);
    noteChange("handleCallMeMaybe-new-endpoints", "", list);
    dlogf("[v1] rozivodod: disco: call-me-maybe from %v %v added new endpoints: %v", publicKey.ShortString(),
          discoShort(), list);
  }
  for (auto it = isCallMeMaybeEP_.begin(); it != isCallMeMaybeEP_.end();) {
    if (it->second) {
      ++it;
      continue;
    }
    deleteEndpointLocked("handleCallMeMaybe", it->first);
    it = isCallMeMaybeEP_.erase(it);
  }
  for (auto& [_, st] : endpointState_) st.lastPing = {};
  sendDiscoPingsLocked(now, false);
}

void endpoint::discoPing(ipnstate::PingResult res, int size, std::function<void(const ipnstate::PingResult&)> cb) {
  platform::MutexLock l(mu_);
  if (expired_) {
    res.Err = "peer's node key has expired";
    cb(res);
    return;
  }
  if (size > kMaxDiscoPingSize) {
    res.Err = "ping size too big";
    cb(res);
    return;
  }
  auto rc = std::make_shared<pingResultAndCallback>();
  rc->res = std::move(res);
  rc->cb = std::move(cb);
  const Time now = clock_.Now();
  const sendAddrs a = addrForPingSizeLocked(now, size);
  if (a.derp.IsValid()) startDiscoPingLocked(epAddr{a.derp, {}}, now, discoPingPurpose::CLI, size, rc);
  if (a.udp.ap.IsValid() && !now.After(trustBestAddrUntil_)) {
    startDiscoPingLocked(a.udp, now, discoPingPurpose::CLI, size, rc);
    if (!a.udp.vni.IsSet()) return;
  }
  std::vector<AddrPort> all;
  for (const auto& [ap, _] : endpointState_) all.push_back(ap);
  for (const AddrPort& ap : all) startDiscoPingLocked(epAddr{ap, {}}, now, discoPingPurpose::CLI, size, rc);
}

// ---- sending and heartbeat

endpoint::sendAddrs endpoint::addrForSendLocked(Time now, bool mirror) const {
  const epAddr udp = bestAddr_.addr;
  if (udp.ap.IsValid() && !now.After(trustBestAddrUntil_) && !mirror) return {udp, {}};
  return {udp, derpAddr_};
}

endpoint::sendAddrs endpoint::addrForPingSizeLocked(Time now, int size) const {
  if (size == 0) return addrForSendLocked(now, false);
  if (bestAddr_.addr.ap.IsValid() && pingSizeToPktLen(size, bestAddr_.addr) <= bestAddr_.wireMTU) {
    if (!now.After(trustBestAddrUntil_)) return {bestAddr_.addr, {}};
    return {bestAddr_.addr, derpAddr_};
  }
  return {{}, derpAddr_};
}

void endpoint::noteTxActivityExtTriggerLocked() {
  if (!heartBeatTimer_ && !heartbeatDisabled_) startHeartbeatTimerLocked();
}

void endpoint::startHeartbeatTimerLocked() {
  std::weak_ptr<endpoint> weak = weak_from_this();
  heartBeatTimer_ = clock_.AfterFunc(kHeartbeatInterval, [weak] {
    if (auto ep = weak.lock()) ep->heartbeat();
  });
}

Error endpoint::send(uint32_t flow, conn::Buffers bufs, int offset, bool mirror) {
  sendAddrs a;
  {
    platform::MutexLock l(mu_);
    if (expired_) return platform::NewError("peer's node key has expired");
    const Time now = clock_.Now();
    a = addrForSendLocked(now, mirror);
    if (!a.udp.isDirect() || now.After(trustBestAddrUntil_)) sendDiscoPingsLocked(now, true);
    lastSendExt_ = now;
    noteTxActivityExtTriggerLocked();
    lastSendAny_ = now;
  }
  auto c = c_.lock();
  if (!c) return platform::NewError("no UDP or DERP addr");
  if (!a.udp.ap.IsValid() && !a.derp.IsValid()) {
    const int64_t region = c->fallbackDERPRegionForPeer(publicKey);
    if (region == 0) return platform::NewError("no UDP or DERP addr");
    a.derp = DERPAddr(region).ap;
  }
  Error udpErr;
  if (a.udp.ap.IsValid()) {
    Transport::SendResult r = c->sendUDPBatch(flow, a.udp.ap, a.udp.vni, offset, bufs);
    if (r.err && isBadEndpointErr(r.err)) noteBadEndpoint(a.udp);
    int64_t bytes = 0;
    for (const auto& b : bufs) bytes += static_cast<int64_t>(b.size()) - offset;
    const bool v6 = a.udp.ap.Address().Is6();
    const path p = a.udp.vni.IsSet() ? (v6 ? path::kPeerRelayIPv6 : path::kPeerRelayIPv4) : (v6 ? path::kIPv6 : path::kIPv4);
    c->metrics().out(p).Add(static_cast<int64_t>(bufs.size()), bytes);
    if (!r.err) {
      if (auto cc = c->connCounter()) {
        (*cc)(ipproto::Unknown, AddrPort(nodeAddr, 0), a.udp.ap, static_cast<int>(bufs.size()), static_cast<int>(bytes),
              false);
      }
    }
    udpErr = std::move(r.err);
  }
  if (a.derp.IsValid()) {
    bool all = true;
    int64_t bytes = 0;
    for (const auto& b : bufs) {
      Transport::SendResult r = c->sendAddr(a.derp, std::span<const uint8_t>(b).subspan(offset), false, publicKey, false);
      all = all && r.sent;
      bytes += static_cast<int64_t>(b.size()) - offset;
    }
    if (auto cc = c->connCounter()) {
      (*cc)(ipproto::Unknown, AddrPort(nodeAddr, 0), a.derp, static_cast<int>(bufs.size()), static_cast<int>(bytes),
            false);
    }
    if (all) return {};
  }
  return udpErr;
}

bool endpoint::noteRecvWG(mono::Time now) {
  if (now.Sub(lastRecvWG.Load()) > kRecvWGInterval) {
    lastRecvWG.Store(now);
    return true;
  }
  return false;
}

bool endpoint::noteRecvActivity(const epAddr& src, mono::Time now) {
  {
    platform::MutexLock l(mu_);
    if (heartbeatDisabled_ && bestAddr_.addr == src) trustBestAddrUntil_ = clock_.Now().Add(kTrustUDPAddrDuration);
  }
  return noteRecvWG(now);
}

void endpoint::heartbeat() {
  platform::MutexLock l(mu_);
  heartBeatTimer_.reset();
  if (heartbeatDisabled_ || lastSendExt_.IsZero()) return;
  const Time now = clock_.Now();
  if (now.Sub(lastSendExt_) > kPeerSessionActiveTimeout) {
    dlogf("[v1] rozivodod: disco: ending heartbeats for idle session to %v (%v)", publicKey.ShortString(),
          discoShort());
    return;
  }
  const sendAddrs a = addrForSendLocked(now, false);
  if (a.udp.ap.IsValid()) startDiscoPingLocked(a.udp, now, discoPingPurpose::Heartbeat, 0, nullptr);
  if (wantFullPingLocked(now)) sendDiscoPingsLocked(now, true);
  startHeartbeatTimerLocked();
}

// ---- resets

void endpoint::noteBadEndpoint(const epAddr& p) {
  platform::MutexLock l(mu_);
  clearBestAddrLocked();
  if (!p.vni.IsSet()) {
    if (auto it = endpointState_.find(p.ap); it != endpointState_.end()) it->second.clear();
  }
}

void endpoint::noteConnectivityChange() {
  platform::MutexLock l(mu_);
  clearBestAddrLocked();
  for (auto& [_, st] : endpointState_) st.clear();
}

void endpoint::invalidateDiscoPathLocked() {
  lastSendExt_ = {};
  lastFullPing_ = {};
  for (auto& [_, st] : endpointState_) st.lastPing = {};
  if (!isWireguardOnly) {
    std::vector<stun::TxID> txs;
    for (const auto& [tx, _] : sentPing_) txs.push_back(tx);
    for (const auto& tx : txs) removeSentDiscoPingLocked(tx, pingOutcome::reset);
  }
}

void endpoint::resetLocked() {
  setBestAddrLocked(addrQuality{});
  bestAddrAt_ = {};
  trustBestAddrUntil_ = {};
  invalidateDiscoPathLocked();
}

void endpoint::stopAndReset() {
  numStopAndResetAtomic.fetch_add(1, std::memory_order_acq_rel);
  platform::MutexLock l(mu_);
  auto c = c_.lock();
  if (c && !c->closing_.load()) {
    if (isWireguardOnly) {
      logf_("[v1] rozivodod: doing cleanup for wireguard key %s", publicKey.ShortString());
    } else {
      logf_("[v1] rozivodod: doing cleanup for discovery key %s", discoShort());
    }
  }
  noteChange("stopAndReset-resetLocked");
  resetLocked();
  if (heartBeatTimer_) {
    heartBeatTimer_->Stop();
    heartBeatTimer_.reset();
  }
}

// ---- status and snapshots

void endpoint::populatePeerStatus(ipnstate::PeerStatus& ps) {
  platform::MutexLock l(mu_);
  if (auto c = c_.lock(); c && derpAddr_.IsValid()) {
    if (auto dm = c->derpMapAtomic_.load()) {
      if (auto reg = dm->Regions.find(derpAddr_.Port()); reg != dm->Regions.end() && reg->second) {
        ps.Relay = reg->second->RegionCode;
      }
    }
  }
  if (lastSendExt_.IsZero()) return;
  const Time now = clock_.Now();
  ps.LastWrite = lastSendExt_;
  ps.Active = now.Sub(lastSendExt_) < kPeerSessionActiveTimeout;
  const sendAddrs a = addrForSendLocked(now, false);
  if (a.udp.ap.IsValid() && !a.derp.IsValid()) {
    (a.udp.vni.IsSet() ? ps.PeerRelay : ps.CurAddr) = a.udp.String();
  }
}

addrQuality endpoint::bestAddr() {
  platform::MutexLock l(mu_);
  return bestAddr_;
}
Time endpoint::trustBestAddrUntil() {
  platform::MutexLock l(mu_);
  return trustBestAddrUntil_;
}
std::map<AddrPort, endpointState> endpoint::candidates() {
  platform::MutexLock l(mu_);
  return {endpointState_.begin(), endpointState_.end()};
}
size_t endpoint::pendingPings() {
  platform::MutexLock l(mu_);
  return sentPing_.size();
}
bool endpoint::heartbeatRunning() {
  platform::MutexLock l(mu_);
  return heartBeatTimer_ != nullptr;
}
AddrPort endpoint::derpAddr() {
  platform::MutexLock l(mu_);
  return derpAddr_;
}

}  // namespace vd::rozivodod
