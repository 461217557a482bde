/*
 * Chooses the path on which packets for one peer travel and decides which disco pings, relay
 * discovery and NAT lifetime probes are due, leaving the sending itself to the caller. Methods
 * take the current time and describe the work in a pathActions or sendDecision. Candidate
 * addresses stay in endpointState_, while session state sits in act_ and is freed once idle. A
 * ping is recorded under its transaction ID until handlePong, a timeout, a failed send or a reset
 * removes it; a pong can make its address the best path and renew its trust. wake does the work
 * due at nextWake's time.
 */
#include "wgengine/rozivodod/path_core.h"

#include <algorithm>
#include <utility>

#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "wgengine/rozivodod/discometrics.h"

namespace vd::rozivodod {

namespace {

// History values: a list is "a, b".
std::string addrsText(const std::vector<AddrPort>& aps) {
  std::string s;
  for (const AddrPort& ap : aps) s += (s.empty() ? "" : ", ") + ap.String();
  return s;
}

std::string addrText(const AddrPort& ap) { return ap.IsValid() ? ap.String() : ""; }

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

// Gives the whole IP packet's length for a disco ping of size bytes: 40 or 20 bytes of IP header,
// 8 of UDP and, through a peer relay, 8 of Geneve. 1300 over plain IPv4 gives 1328; over IPv6
// through a relay it gives 1356. A size of 0 stands for an unsized ping, which is credited with
// the default MTU.
WireMTU pingSizeToPktLen(int size, const epAddr& p) {
  if (size == 0) return kDefaultWireMTU;
  int n = size + (p.ap.Address().Is6() ? 40 : 20) + 8;
  if (p.vni.IsSet()) n += 8;
  return n;
}

// Filler bytes that bring a ping up to size. A size above kMaxDiscoPingSize is cut to it, and one
// that the bare ping already reaches, including 0, gives no filler.
int pingPadding(int size) { return std::max(std::min(size, kMaxDiscoPingSize) - kDiscoPingWithKeyLen, 0); }

// ---- endpointState

void endpointState::addPongReplyLocked(const pongReply& r) {
  // recentPongs is a ring: it grows to kMaxRecentPongs, then each pong overwrites the slot after
  // recentPong, which is the oldest. recentPong indexes the newest entry, the one latencyLocked
  // reads.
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

// Forgets measurements and the call-me-maybe mark but keeps index and lastGotPing, so the map or
// the peer's own pings can still justify the candidate in shouldDeleteLocked.
void endpointState::clear() {
  lastPing = {};
  lastGotPingTxID = {};
  callMeMaybeTime = {};
  recentPongs.clear();
  recentPong = 0;
}

// The order decides: a call-me-maybe keeps the candidate, otherwise the age of lastGotPing does,
// and only a candidate without lastGotPing is judged by whether the map still lists it.
bool endpointState::shouldDeleteLocked(Time now) const {
  if (!callMeMaybeTime.IsZero()) return false;
  if (!lastGotPing.IsZero()) return now.Sub(lastGotPing) > kPeerSessionActiveTimeout;
  return index == -1;
}

// ---- pathCore: network map

const pathCore::activeState& pathCore::idle() {
  static const activeState none;
  return none;
}

// Frees the core's active state on the way out of a call that may have
// emptied it.
struct pathCore::releaseOnExit {
  // Declared ahead of the work in a method, so it runs after the last use of act_. A nested call
  // may have its own and free act_ earlier: a reference from act() must not be used past such a
  // call.
  pathCore& c;
  ~releaseOnExit() { c.releaseIfIdle(); }
};

namespace {
bool isZero(const addrQuality& q) {
  return q.addr == epAddr{} && q.relayServerDisco.IsZero() && q.latency == Duration() && q.wireMTU == 0;
}
}  // namespace

const candidateMap::map& candidateMap::none() {
  static const map none;
  return none;
}

// Holds when every field listed is empty and the state can be freed without loss. A pending
// heartBeatDue or an unanswered ping keeps it alive, so nextWake still finds them. A field added
// to activeState that must survive has to be tested here too.
bool pathCore::activeState::idle() const {
  return lastSendExt.IsZero() && lastSendAny.IsZero() && lastFullPing.IsZero() &&
         bestAddrAt.IsZero() && trustBestAddrUntil.IsZero() && heartBeatDue.IsZero() && isZero(bestAddr) &&
         pings.empty() && !openPingRequests && callMeMaybeEPs.empty() && lastUDPRelayPathDiscovery.IsZero();
}

void pathCore::noteChange(Time now, std::string what, std::string from, std::string to) {
  host_.notePathChange(EndpointChange{now, std::move(what), std::move(from), std::move(to)});
}

void pathCore::updateFromNode(Time now, const nodeRecord& r) {
  const releaseOnExit release{*this};
  heartbeatDisabled_ = r.heartbeatDisabled;
  expired_ = r.expired;
  if (r.discoKeyDiffers) {
    // Pings and trust were for the old key.
    if (r.discoStateChanged) {
      clearTrust();
      invalidateDiscoPath();
    }
    noteChange(now, "updateFromNode-disco-key-changed");
  }
  if (r.homeDERP != 0) {
    // A relay region is written as an address: DERPMagicIPAddr with the region number as port, so
    // region 7 has port 7. The comparison has to come before setDERPHome, which changes what
    // derpAddr returns.
    const AddrPort home(DERPMagicIPAddr(), static_cast<uint16_t>(r.homeDERP));
    if (home != derpAddr()) noteChange(now, "updateFromNode-DERP", addrText(derpAddr()), home.String());
    setDERPHome(r.homeDERP);
  } else if (hasDERPHome_) {
    noteChange(now, "updateFromNode-remove-DERP", derpAddr().String());
    hasDERPHome_ = false;
    derpRegion_ = 0;
  }
  setEndpoints(now, r.endpoints);
  relayCapable_ = r.cap >= 121;
}

void pathCore::setEndpoints(Time now, std::span<const AddrPort> eps) {
  // Marks all candidates as unlisted, then gives the listed ones their position again;
  // pruneCandidates at the end applies shouldDeleteLocked to the outcome.
  for (auto& [_, st] : endpointState_) st.index = -1;
  std::vector<AddrPort> added;
  for (size_t i = 0; i < eps.size(); ++i) {
    // index is an int16_t, so 32767 is the last position it can hold; the entries after it are
    // ignored.
    if (i > 32767) break;
    const AddrPort& ep = eps[i];
    if (!ep.IsValid()) {
      host_.pathLogf()("rozivodod: bogus netmap endpoint from %v", std::vector<AddrPort>(eps.begin(), eps.end()));
      continue;
    }
    auto [it, isNew] = endpointState_.try_emplace(ep);
    it->second.index = static_cast<int16_t>(i);
    if (isNew) added.push_back(ep);
  }
  if (!added.empty()) noteChange(now, "updateFromNode-new-Endpoints", "", addrsText(added));
  pruneCandidates(now, "updateFromNode");
}

void pathCore::pruneCandidates(Time now, std::string_view why) {
  // Collected first, because deleteEndpoint erases from the map this loop walks.
  std::vector<AddrPort> gone;
  for (const auto& [ap, st] : endpointState_) {
    if (st.shouldDeleteLocked(now)) gone.push_back(ap);
  }
  for (const AddrPort& ap : gone) deleteEndpoint(now, why, ap);
}

void pathCore::deleteEndpoint(Time now, std::string_view why, const AddrPort& ep) {
  const activeState& s = cur();
  noteChange(now, "deleteEndpointLocked-" + std::string(why), ep.String());
  endpointState_.erase(ep);
  if (s.bestAddr.addr == epAddr{ep, {}}) {
    noteChange(now, "deleteEndpointLocked-bestAddr-" + std::string(why), s.bestAddr.String());
    setBestAddr(addrQuality{});
  }
}

void pathCore::setDERPHome(int64_t region) {
  hasDERPHome_ = true;
  derpRegion_ = static_cast<uint16_t>(region);
}

// ---- best path

bool pathCore::setBestAddr(const addrQuality& q) {
  // Clearing an idle peer's best path leaves it idle.
  if (!act_ && isZero(q)) return false;
  activeState& a = act();
  // True just for the step from no path to a valid one; a change from one address to another, or
  // to none, gives false. Trust is not touched here, so callers set it themselves.
  const bool first = !(q.addr == a.bestAddr.addr) && !a.bestAddr.addr.ap.IsValid() && q.addr.ap.IsValid();
  // A new path: whatever was measured of the old one's NAT is void.
  if (!(q.addr == a.bestAddr.addr)) resetProbeCycle();
  a.bestAddr = q;
  return first;
}

void pathCore::clearBestAddr() {
  if (!act_) return;
  setBestAddr(addrQuality{});
  act_->bestAddrAt = {};
  act_->trustBestAddrUntil = {};
}

// ---- pings

void pathCore::startDiscoPing(const epAddr& p, Time now, discoPingPurpose purpose, int size,
                              std::shared_ptr<pingResultAndCallback> resCB, pathActions& out) {
  if (host_.neverDirectUDP() && !p.vni.IsSet() && !p.isDERP()) return;
  if (!host_.hasDisco()) return;
  // A background ping to an address without a VNI needs a current candidate and stamps its
  // lastPing, which spaces out discovery. A CLI ping does neither, so a user's ping does not delay
  // the next discovery ping.
  if (purpose != discoPingPurpose::CLI && !p.vni.IsSet()) {
    auto it = endpointState_.find(p.ap);
    if (it == endpointState_.end()) {
      platform::log::PeerBugLead(host_.pathLogf(), "rozivodod.path.pingGoneEndpoint", "rozivodod: disco: ",
                                 "attempt to ping no longer live endpoint %v", p.String());
      return;
    }
    it->second.lastPing = now;
  }
  if (purpose == discoPingPurpose::CLI) {
    act().lastSendExt = now;
    noteTxActivityExtTrigger(now);
  }
  act().lastSendAny = now;
  const stun::TxID tx = host_.newTxID();
  // Recorded before the caller sends anything, so the pong finds its entry. forgetDiscoPing takes
  // the entry back if the send fails.
  act().pings[tx] = sentPing{p, now, purpose, size, std::move(resCB), {}};
  out.pings.push_back(pathPing{p, tx, size, purpose});
}

void pathCore::discoPingTimeout(Time now, const stun::TxID& tx) {
  auto it = act().pings.find(tx);
  if (it == act().pings.end()) return;
  const epAddr to = it->second.to;
  const bool untrusted = now.After(act().trustBestAddrUntil);
  // The outcome first: a lifetime probe's cycle ends with it before the
  // path it measured may be dropped.
  removeSentDiscoPing(tx, pingOutcome::timedOut, now);
  // A lost ping drops the path only once its trust has run out; while another pong still vouches
  // for it, one loss changes nothing.
  if (to == act().bestAddr.addr && untrusted) clearBestAddr();
  if (host_.debugDisco() || !act().bestAddr.addr.ap.IsValid() || untrusted) {
    dlogf("[v1] rozivodod: disco: timeout waiting for pong %x from %v (%v, %v)", std::span(tx.data(), 6),
          to.String(), host_.nodeShort(), host_.discoShort());
  }
}

void pathCore::forgetDiscoPing(const stun::TxID& tx) {
  const releaseOnExit release{*this};
  if (cur().pings.contains(tx)) removeSentDiscoPing(tx, pingOutcome::sendFailed);
}

void pathCore::removeSentDiscoPing(const stun::TxID& tx, pingOutcome outcome, Time now) {
  if (!act_) return;
  activeState& s = *act_;
  auto it = s.pings.find(tx);
  if (it == s.pings.end()) return;
  const bool lifetime = it->second.purpose == discoPingPurpose::HeartbeatForUDPLifetime;
  s.pings.erase(it);
  if (lifetime) probeCliffDone(now, outcome, tx);
}

void pathCore::sendDiscoPings(Time now, bool sendCallMeMaybe, pathActions& out) {
  if (host_.neverDirectUDP()) return;
  act().lastFullPing = now;
  pruneCandidates(now, "sendPingsLocked");
  bool sentAny = false;
  std::vector<AddrPort> toPing;
  for (const auto& [ap, st] : endpointState_) {
    if (st.lastPing.IsZero() || now.Sub(st.lastPing) >= kDiscoPingInterval) toPing.push_back(ap);
  }
  for (const AddrPort& ap : toPing) {
    if (!sentAny && sendCallMeMaybe) {
      dlogf("[v1] rozivodod: disco: send, starting discovery for %v (%v)", host_.nodeShort(), host_.discoShort());
    }
    sentAny = true;
    startDiscoPing(epAddr{ap, {}}, now, discoPingPurpose::Discovery, 0, nullptr, out);
  }
  // The peer is asked to ping back only if this pass sent a ping itself and there is a home region
  // to carry the message.
  if (sentAny && sendCallMeMaybe && hasDERPHome_) out.callMeMaybe = derpAddr();
}

bool pathCore::wantFullPing(Time now) const {
  // No direct path, no pass so far or expired trust call for a full pass at once. With a trusted
  // direct path, a latency up to kGoodEnoughLatency ends the search, and a slower one is retried
  // every kUpgradeUDPDirectInterval.
  const activeState& s = cur();
  if (!s.bestAddr.addr.isDirect() || s.lastFullPing.IsZero() || now.After(s.trustBestAddrUntil)) return true;
  if (s.bestAddr.latency <= kGoodEnoughLatency) return false;
  return now.Sub(s.lastFullPing) >= kUpgradeUDPDirectInterval;
}

// ---- from the peer

bool pathCore::addCandidateEndpoint(Time now, const AddrPort& ep, const stun::TxID& tx) {
  if (auto it = endpointState_.find(ep); it != endpointState_.end()) {
    // Returns true for a ping already seen: the same transaction ID as the last one from this
    // address.
    const bool duplicate = it->second.lastGotPingTxID == tx;
    if (!duplicate) it->second.lastGotPingTxID = tx;
    // Stays zero for a candidate that came from the map or a call-me-maybe. Setting it would make
    // shouldDeleteLocked judge a listed address by ping age and drop it after a quiet spell.
    if (!it->second.lastGotPing.IsZero()) it->second.lastGotPing = now;
    return duplicate;
  }
  dlogf("[v1] rozivodod: disco: adding %v as candidate endpoint for %v (%s)", ep.String(), host_.discoShort(),
        host_.nodeShort());
  endpointState st;
  st.lastGotPing = now;
  st.lastGotPingTxID = tx;
  endpointState_[ep] = std::move(st);
  if (endpointState_.size() > kPruneCandidatesAbove) {
    const size_t before = endpointState_.size();
    pruneCandidates(now, "addCandidateEndpoint");
    dlogf("[v1] rozivodod: disco: addCandidateEndpoint pruned %v (%s) candidate set from %v to %v entries",
          host_.discoShort(), host_.nodeShort(), before, endpointState_.size());
  }
  return false;
}

pongOutcome pathCore::handlePong(Time now, const stun::TxID& tx, const epAddr& src, const AddrPort& pongSrc) {
  pongOutcome o;
  if (!act_) return o;  // nothing was sent
  const releaseOnExit release{*this};
  auto it = act_->pings.find(tx);
  if (it == act_->pings.end()) return o;
  o.known = true;
  // The move takes callbacks and riders out, but purpose is a plain enum and stays readable for
  // removeSentDiscoPing. That call comes before any change of the best path, which would reset the
  // probe cycle the pong belongs to.
  const sentPing sp = std::move(it->second);
  removeSentDiscoPing(tx, pingOutcome::pongReceived, now);

  const bool isDerp = src.isDERP();
  const WireMTU pktLen = pingSizeToPktLen(sp.size, src);
  if (sp.size != 0) o.probedMTU = pktLen;
  const Duration latency = now.Sub(sp.at);

  if (!isDerp && !src.vni.IsSet()) {
    auto st = endpointState_.find(sp.to.ap);
    if (st == endpointState_.end()) return o;  // the candidate went away meanwhile
    o.bindSource = true;
    st->second.addPongReplyLocked(pongReply{latency, now, src.ap, pongSrc});
  }
  if (sp.purpose != discoPingPurpose::Heartbeat && sp.purpose != discoPingPurpose::HeartbeatForUDPLifetime) {
    dlogf("[v1] rozivodod: disco: %v<-%v (%v, %v)  got pong tx=%x latency=%v pktlen=%v pong.src=%v%v",
          host_.ownDiscoShort(), host_.discoShort(), host_.nodeShort(), src.String(), std::span(tx.data(), 6),
          Duration(latency.Milliseconds() * 1'000'000), pktLen, pongSrc.String(),
          sp.to == src ? std::string() : " ping.to=" + sp.to.String());
  }
  auto fillResult = [&](ipnstate::PingResult& r) {
    r.LatencySeconds = latency.Seconds();
    if (isDerp) {
      r.DERPRegionID = src.ap.Port();
      o.derpResult = true;
    } else if (src.vni.IsSet()) {
      r.PeerRelay = src.String();
    } else {
      r.Endpoint = src.String();
    }
  };
  // Several pings can share one request, as in discoPing, so reply() is asked before the result is
  // filled.
  if (sp.resCB && sp.resCB->reply()) {
    if (sp.purpose == discoPingPurpose::CLI) fillResult(sp.resCB->res);
    o.result = sp.resCB;
  }
  for (const auto& rider : sp.riders) {
    if (!rider->reply()) continue;
    fillResult(rider->res);
    o.riderResults.push_back(rider);
  }
  // Only a path that can carry data becomes the best one: never a relay
  // region, and a direct address only while it is a candidate. A pong that
  // came back over another kind of path than its ping went out on (a peer
  // relay's for a direct or relay-region ping) skipped the candidate check
  // above.
  const bool usable = !sp.to.isDERP() && (sp.to.vni.IsSet() || endpointState_.contains(sp.to.ap));
  if (!isDerp && usable) {
    const addrQuality thisPong{sp.to, {}, latency, pingSizeToPktLen(sp.size, sp.to)};
    // Once the trust has expired any usable pong wins, even a slower one, because the old path is
    // no longer confirmed.
    if (betterAddr(thisPong, act().bestAddr) || now.After(act().trustBestAddrUntil)) {
      host_.pathLogf()("rozivodod: disco: node %v %v now using %v mtu=%v tx=%x", host_.nodeShort(),
                       host_.discoShort(), sp.to.String(), thisPong.wireMTU, std::span(tx.data(), 6));
      noteChange(now, "handlePongConnLocked-bestAddr-update", act().bestAddr.String(), thisPong.String());
      o.firstContact = setBestAddr(thisPong);
    }
    // True after a switch and also for a repeated pong of the current path. A pong from another,
    // worse candidate leaves the trust of the best path as it is.
    if (act().bestAddr.addr == thisPong.addr) {
      noteChange(now, "handlePongConnLocked-bestAddr-latency", act().bestAddr.String(), thisPong.String());
      act().bestAddr.latency = latency;
      act().bestAddrAt = now;
      act().trustBestAddrUntil = now.Add(kTrustUDPAddrDuration);
    }
  }
  return o;
}

pathActions pathCore::handleCallMeMaybe(Time now, std::span<const AddrPort> myNumber) {
  const releaseOnExit release{*this};
  std::vector<AddrPort> listed, added;
  for (const AddrPort& ep : myNumber) {
    if (ep.Address().Is6() && ep.Address().IsLinkLocalUnicast()) continue;
    listed.push_back(ep);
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
    noteChange(now, "handleCallMeMaybe-new-endpoints", "", list);
    dlogf("[v1] rozivodod: disco: call-me-maybe from %v %v added new endpoints: %v", host_.nodeShort(),
          host_.discoShort(), list);
  }
  // What the previous call-me-maybe listed and this one does not goes,
  // whatever else made it a candidate.
  std::sort(listed.begin(), listed.end());
  // Sorted and without duplicates, as the binary search below needs. The list also holds addresses
  // that were known before, so naming one again keeps it.
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  std::vector<AddrPort> was;
  if (act_) was.swap(act_->callMeMaybeEPs);
  for (const AddrPort& ep : was) {
    if (!std::binary_search(listed.begin(), listed.end(), ep)) deleteEndpoint(now, "handleCallMeMaybe", ep);
  }
  if (!listed.empty()) act().callMeMaybeEPs = std::move(listed);
  // Without this sendDiscoPings would skip candidates pinged moments ago, though the peer has just
  // asked for pings.
  for (auto& [_, st] : endpointState_) st.lastPing = {};
  pathActions out;
  // The false matters: answering with another call-me-maybe would make two peers call each other
  // in turn.
  sendDiscoPings(now, false, out);
  maybeDiscoverUDPRelayPaths(now, out);
  return out;
}

// ---- from this node

sendAddrs pathCore::addrForSend(Time now, bool mirror) const {
  const activeState& s = cur();
  const epAddr udp = s.bestAddr.addr;
  // A trusted path is used alone unless mirror is set. Otherwise both addresses come back, so data
  // can go both ways until a pong confirms the path; without a best path udp is invalid and the
  // relay region is left.
  if (udp.ap.IsValid() && !now.After(s.trustBestAddrUntil) && !mirror) return {udp, {}};
  return {udp, derpAddr()};
}

sendAddrs pathCore::addrForPingSize(Time now, int size) const {
  const activeState& s = cur();
  if (size == 0) return addrForSend(now, false);
  // The packet has to fit the MTU proven for the path. With a wireMTU of 1360 over plain IPv4,
  // size 1332 makes 1360 bytes and fits; 1333 does not, and the ping takes the relay region.
  if (s.bestAddr.addr.ap.IsValid() && pingSizeToPktLen(size, s.bestAddr.addr) <= s.bestAddr.wireMTU) {
    if (!now.After(s.trustBestAddrUntil)) return {s.bestAddr.addr, {}};
    return {s.bestAddr.addr, derpAddr()};
  }
  return {{}, derpAddr()};
}

void pathCore::noteTxActivityExtTrigger(Time now) {
  activeState& s = act();
  // A due time already set is kept; otherwise steady traffic would push the heartbeat away for
  // ever.
  if (s.heartBeatDue.IsZero() && !heartbeatDisabled_) s.heartBeatDue = now.Add(kHeartbeatInterval);
}

sendDecision pathCore::send(Time now, bool mirror) {
  sendDecision d;
  if (expired_) {
    d.refusal = "peer's node key has expired";
    return d;
  }
  activeState& s = act();
  if (isWireguardOnly_) return sendWireGuardOnly(now);
  // A peer-relay path, even a trusted one, still sets off passes that look for a direct one.
  // kDiscoPingInterval in sendDiscoPings keeps this from pinging a candidate with each packet.
  if (const sendAddrs a = addrForSend(now, mirror); !a.udp.isDirect() || now.After(s.trustBestAddrUntil)) {
    sendDiscoPings(now, true, d.actions);
    maybeDiscoverUDPRelayPaths(now, d.actions);
  }
  // Asked again: the pass may have dropped a stale candidate that was the
  // best path.
  d.addrs = addrForSend(now, mirror);
  s.lastSendExt = now;
  noteTxActivityExtTrigger(now);
  s.lastSendAny = now;
  d.fallbackDERP = !d.addrs.udp.ap.IsValid() && !d.addrs.derp.IsValid();
  return d;
}

sendDecision pathCore::sendWireGuardOnly(Time now) {
  activeState& s = act();
  sendDecision d;
  bool pass = false;
  if (s.bestAddr.addr.ap.IsValid() && !now.After(s.trustBestAddrUntil)) {
    d.addrs.udp = s.bestAddr.addr;
  } else {
    const wireGuardChoice w = addrForWireGuardSend(now);
    if (w.addr.IsValid()) d.addrs.udp = epAddr{w.addr, {}};
    pass = w.pingPass;
  }
  s.lastSendExt = now;
  noteTxActivityExtTrigger(now);
  s.lastSendAny = now;
  if (pass) sendWireGuardOnlyPings(now, d.actions);
  d.fallbackDERP = !d.addrs.udp.ap.IsValid();
  return d;
}

wireGuardChoice pathCore::addrForWireGuardSend(Time now) {
  wireGuardChoice w;
  if (endpointState_.empty()) {
    // A WireGuard-only peer whose map entry lists no endpoint.
    platform::log::PeerBugLead(host_.pathLogf(), "rozivodod.path.noCandidates", "rozivodod: addrForSendWireguardLocked: ",
                               "no candidates available for endpoint");
    return w;
  }
  Time oldest;
  // Starts at the limit: a candidate measured slower is passed over. At equal latency IPv6 wins,
  // so 20 ms over IPv4 and 20 ms over IPv6 choose the latter in either order.
  Duration lowest = kWireGuardOnlyMaxLatency;
  std::vector<AddrPort> all;
  all.reserve(endpointState_.size());
  for (const auto& [ap, st] : endpointState_) {
    all.push_back(ap);
    // A zero running value takes the next candidate's, whatever it is.
    if (oldest.IsZero() || st.lastPing.Before(oldest)) oldest = st.lastPing;
    const std::optional<Duration> l = st.latencyLocked();
    if (!l) continue;
    if (*l < lowest || (*l == lowest && ap.Address().Is6())) {
      lowest = *l;
      w.addr = ap;
    }
  }
  w.pingPass = endpointState_.size() > 1 && now.Sub(oldest) > kWireGuardOnlyStalePing;
  // No candidate has a usable measurement yet, so a random one is tried. The set is not empty
  // here, and the modulo keeps the index in range.
  if (!w.addr.IsValid()) w.addr = all[host_.randomIndex(all.size()) % all.size()];
  act().bestAddr.addr = epAddr{w.addr, {}};
  act().trustBestAddrUntil = now.Add(kWireGuardOnlyChoiceTrust);
  return w;
}

void pathCore::sendWireGuardOnlyPings(Time now, pathActions& out) {
  activeState& s = act();
  if (!s.lastFullPing.Add(kWireGuardOnlyPassGap).Before(now)) return;
  s.lastFullPing = now;
  out.wireGuardPassAt = now;
  for (const auto& [ap, _] : endpointState_) {
    const Addr ip = ap.Address().Unmap();
    if (ip.Is4() ? host_.noV4() : host_.noV6()) continue;
    out.wireGuardPings.push_back(ap);
  }
}

void pathCore::setLastPing(const AddrPort& ep, Time now) {
  if (auto it = endpointState_.find(ep); it != endpointState_.end()) it->second.lastPing = now;
}

void pathCore::addWireGuardOnlyPong(const AddrPort& ep, Duration latency, Time passAt) {
  if (auto it = endpointState_.find(ep); it != endpointState_.end()) {
    // Feeds latencyLocked, from which a later addrForWireGuardSend chooses. A candidate removed
    // while the ping was under way is ignored.
    it->second.addPongReplyLocked(pongReply{latency, passAt, ep, {}});
  }
}

std::string_view pathCore::discoPingRefusal(int size) const {
  if (expired_) return "peer's node key has expired";
  if (size > kMaxDiscoPingSize) return "ping size too big";
  return {};
}

pathActions pathCore::discoPing(Time now, int size, std::shared_ptr<pingResultAndCallback> rc) {
  activeState& s = act();
  pathActions out;
  keepPingRequestOpen(now, size, rc);
  const sendAddrs a = addrForPingSize(now, size);
  if (a.derp.IsValid()) startDiscoPing(epAddr{a.derp, {}}, now, discoPingPurpose::CLI, size, rc, out);
  // A trusted direct path is pinged without the other candidates. Through a peer relay the direct
  // candidates are pinged as well.
  if (a.udp.ap.IsValid() && !now.After(s.trustBestAddrUntil)) {
    startDiscoPing(a.udp, now, discoPingPurpose::CLI, size, rc, out);
    if (!a.udp.vni.IsSet()) return out;
  }
  std::vector<AddrPort> all;
  for (const auto& [ap, _] : endpointState_) all.push_back(ap);
  for (const AddrPort& ap : all) startDiscoPing(epAddr{ap, {}}, now, discoPingPurpose::CLI, size, rc, out);
  maybeDiscoverUDPRelayPaths(now, out);
  return out;
}

void pathCore::keepPingRequestOpen(Time now, int size, std::shared_ptr<pingResultAndCallback> rc) {
  // A sized request probes a path's MTU: an unsized heartbeat ping cannot
  // answer it.
  if (size != 0 || !host_.hasDisco() || heartbeatDisabled_) return;
  // Counts as traffic so that heartbeats run; a pong to one of their pings can answer the request
  // if the pings sent now get none.
  act().lastSendExt = now;
  noteTxActivityExtTrigger(now);
  if (!act().openPingRequests) act().openPingRequests = std::make_unique<std::vector<std::shared_ptr<pingResultAndCallback>>>();
  act().openPingRequests->push_back(std::move(rc));
}

bool pathCore::wantUDPRelayPathDiscovery(Time now) const {
  const activeState& s = cur();
  if (!relayCapable_ || !host_.hasPeerRelayServers()) return false;
  if (s.bestAddr.addr.isDirect() && now.Before(s.trustBestAddrUntil)) return false;
  const bool never = s.lastUDPRelayPathDiscovery.IsZero();
  const Duration since = now.Sub(s.lastUDPRelayPathDiscovery);
  // Two conditions: the minimum gap has passed, or there was no discovery yet; and the trust has
  // expired, or the recheck interval has passed since the last discovery. While a relay path is
  // trusted, a new search therefore waits for kUDPRelayDiscoveryRecheck.
  return (never || since >= kUDPRelayDiscoveryMinGap) &&
         (now.After(s.trustBestAddrUntil) || (!never && since >= kUDPRelayDiscoveryRecheck));
}

void pathCore::maybeDiscoverUDPRelayPaths(Time now, pathActions& out) {
  if (!wantUDPRelayPathDiscovery(now)) return;
  activeState& s = act();
  s.lastUDPRelayPathDiscovery = now;
  out.discoverRelayPaths = true;
  out.relayLastBest = s.bestAddr;
  out.relayLastBestTrusted = now.Before(s.trustBestAddrUntil);
}

bool pathCore::udpRelayEndpointReady(Time now, const addrQuality& q) {
  activeState& s = act();
  const bool trusted = now.Before(s.trustBestAddrUntil);
  const bool sameServer = s.bestAddr.addr.vni.IsSet() && s.bestAddr.relayServerDisco == q.relayServerDisco;
  // A trusted path yields only to a better one. The exception is a new path through the same relay
  // server, which replaces the old one even when it is not better.
  if (trusted && !sameServer && !betterAddr(q, s.bestAddr)) return false;
  host_.pathLogf()("rozivodod: disco: node %v %v now using %v mtu=%v", host_.nodeShort(), host_.discoShort(),
                   q.addr.String(), q.wireMTU);
  setBestAddr(q);
  s.trustBestAddrUntil = now.Add(kTrustUDPAddrDuration);
  return true;
}

void pathCore::heartbeat(Time now, pathActions& out) {
  activeState& s = act();
  // Cleared first and set again on the last line, so each early return ends the heartbeats until
  // the next send starts them.
  s.heartBeatDue = {};
  // Traffic resumed: a lifetime probe waiting for silence is off.
  if (probe_) probe_->due = {};
  if (s.openPingRequests) {
    std::erase_if(*s.openPingRequests, [](const auto& rc) { return rc->taken.load(); });
    if (s.openPingRequests->empty()) s.openPingRequests.reset();
  }
  if (heartbeatDisabled_ || s.lastSendExt.IsZero()) {
    s.openPingRequests.reset();
    return;
  }
  if (now.Sub(s.lastSendExt) > kPeerSessionActiveTimeout) {
    s.openPingRequests.reset();
    dlogf("[v1] rozivodod: disco: ending heartbeats for idle session to %v (%v)", host_.nodeShort(),
          host_.discoShort());
    if (const auto after = maybeProbeUDPLifetime(now)) {
      // after is the silence needed before the probe; the silence so far is taken off. If 8 s are
      // needed and 5 s have passed, the probe is due in 3 s. A negative rest means the moment is
      // gone and nothing is scheduled.
      const Duration delay = *after - now.Sub(lastActivity(now));
      if (delay >= Duration()) scheduleProbe(now, delay, "session-inactive");
    }
    return;
  }
  // A full pass drops stale candidates first; it does so before the best
  // path is pinged, so that no ping goes to a candidate the pass drops.
  const bool full = wantFullPing(now);
  if (full && !host_.neverDirectUDP()) pruneCandidates(now, "sendPingsLocked");
  // Marks where this tick's pings begin, so the open requests ride on those alone; out may already
  // hold others.
  const size_t first = out.pings.size();
  const sendAddrs a = addrForSend(now, false);
  if (a.udp.ap.IsValid()) startDiscoPing(a.udp, now, discoPingPurpose::Heartbeat, 0, nullptr, out);
  if (full) sendDiscoPings(now, true, out);
  if (s.openPingRequests) {
    for (size_t i = first; i < out.pings.size(); ++i) s.pings[out.pings[i].tx].riders = *s.openPingRequests;
  }
  maybeDiscoverUDPRelayPaths(now, out);
  s.heartBeatDue = now.Add(kHeartbeatInterval);
}

pathActions pathCore::wake(Time now) {
  const releaseOnExit release{*this};
  pathActions out;
  // Pings time out in the order they were sent; one sent earlier may clear
  // the best path before a later one's line is written.
  std::vector<std::pair<Time, stun::TxID>> due;
  for (const auto& [tx, sp] : cur().pings) {
    if (!now.Before(sp.at.Add(kPingTimeout))) due.emplace_back(sp.at, tx);
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first.Before(b.first); });
  for (const auto& [_, tx] : due) discoPingTimeout(now, tx);
  if (const Time hb = cur().heartBeatDue; !hb.IsZero() && !now.Before(hb)) {
    heartbeat(now, out);
    out.heartbeatTick = true;
  }
  // Comes after the heartbeat, which cancels a waiting probe and may schedule a new one.
  if (probe_ && !probe_->due.IsZero() && !now.Before(probe_->due)) {
    probeDue(now, out);
    out.heartbeatTick = true;
  }
  return out;
}

Time pathCore::nextWake() const {
  const activeState& s = cur();
  // The earliest of heartbeat, lifetime probe and ping timeouts. A zero time means that nothing is
  // pending.
  Time t = s.heartBeatDue;
  if (probe_ && !probe_->due.IsZero() && (t.IsZero() || probe_->due.Before(t))) t = probe_->due;
  for (const auto& [_, sp] : s.pings) {
    const Time due = sp.at.Add(kPingTimeout);
    if (t.IsZero() || due.Before(t)) t = due;
  }
  return t;
}

// ---- NAT lifetime probing

bool probeUDPLifetimeConfig::valid() const {
  // Above twice the slack and above the heartbeat interval.
  constexpr Duration kMinCliff = Duration(4'000'000'000);
  if (cliffs.empty() || cycleCanStartEvery <= Duration()) return false;
  for (size_t i = 0; i < cliffs.size(); ++i) {
    if (cliffs[i] <= kMinCliff || (i > 0 && cliffs[i] <= cliffs[i - 1])) return false;
  }
  return true;
}

const probeUDPLifetimeConfig& probeUDPLifetimeConfig::defaults() {
  // Cliffs of 10, 30 and 60 seconds, with a cycle at most once a day. probeCliffDone compares with
  // this object and has counters named for these cliffs, so both have to change together.
  static const probeUDPLifetimeConfig c{
      .cliffs = {Duration(10'000'000'000), Duration(30'000'000'000), Duration(60'000'000'000)},
      .cycleCanStartEvery = Duration(86'400'000'000'000)};
  return c;
}

void pathCore::setProbeUDPLifetimeConfig(const probeUDPLifetimeConfig* cfg) {
  if (isWireguardOnly_) return;
  // Null switches probing off. An invalid configuration leaves the present one in force, and an
  // equal one does not disturb a running cycle.
  if (!cfg) {
    probe_.reset();
    return;
  }
  if (!cfg->valid()) return;
  if (probe_ && probe_->config == *cfg) return;
  if (!probe_) probe_ = std::make_unique<probeState>();
  probe_->config = *cfg;
  resetProbeCycle();
}

void pathCore::resetProbeCycle() {
  if (!probe_) return;
  // cycleStartedAt stays, so a reset does not allow a new cycle before cycleCanStartEvery has
  // passed.
  probe_->due = {};
  probe_->cycleActive = false;
  probe_->currentCliff = 0;
  probe_->bestAddr = {};
}

Time pathCore::lastActivity(Time now) const {
  const activeState& s = cur();
  const Time recv = host_.lastRecvUDPAnyAt(now);
  return recv.After(s.lastSendAny) ? recv : s.lastSendAny;
}

std::optional<Duration> pathCore::maybeProbeUDPLifetime(Time now) const {
  const activeState& s = cur();
  if (!probe_ || !s.bestAddr.addr.ap.IsValid() || !host_.hasDisco()) return std::nullopt;
  // The two sides compare disco keys, so just one of them probes; pings from both would break the
  // silence that is being measured.
  if (!host_.ownDiscoKeySmaller()) return std::nullopt;
  // The interval holds back new cycles; one under way goes on to its next cliff.
  if (!probe_->cycleActive && !probe_->cycleStartedAt.IsZero() &&
      now.Sub(probe_->cycleStartedAt) < probe_->config.cycleCanStartEvery) {
    return std::nullopt;
  }
  const Duration after = probe_->config.cliffs[probe_->currentCliff] - kUDPLifetimeProbeSlack;
  if (after < Duration()) return std::nullopt;
  return after;
}

void pathCore::scheduleProbe(Time now, Duration delay, std::string_view via) {
  const activeState& s = cur();
  if (!probe_) return;
  dlogf("[v1] rozivodod: disco: scheduling UDP lifetime probe for cliff=%v via=%v to %v (%v)",
        probe_->config.cliffs[probe_->currentCliff], via, host_.nodeShort(), host_.discoShort());
  probe_->bestAddr = s.bestAddr.addr;
  probe_->due = now.Add(delay);
  (via == "self" ? discoMetricsOf().udpLifetimeCliffsRescheduled : discoMetricsOf().udpLifetimeCliffsScheduled)
      ->Add(1);
}

void pathCore::probeDue(Time now, pathActions& out) {
  activeState& s = act();
  probe_->due = {};
  // The silence belonged to the path noted at scheduling; a different best path makes it
  // worthless.
  if (!probe_->bestAddr.ap.IsValid() || !(probe_->bestAddr == s.bestAddr.addr)) {
    resetProbeCycle();
    return;
  }
  const auto after = maybeProbeUDPLifetime(now);
  if (!after) {
    resetProbeCycle();
    return;
  }
  // Positive when the silence is still too short, negative when it has lasted longer than wanted.
  // Within the tolerance on either side the ping goes out; too short means waiting for the rest.
  const Duration delta = *after - now.Sub(lastActivity(now));
  if (delta < -kUDPLifetimeProbeTolerance) {
    // The silence lasted too long already; the next idle period tries again.
    discoMetricsOf().udpLifetimeCliffsMissed->Add(1);
    return;
  }
  if (delta > kUDPLifetimeProbeTolerance) {
    scheduleProbe(now, delta, "self");
    return;
  }
  if (probe_->currentCliff == 0) {
    probe_->cycleStartedAt = now;
    probe_->cycleActive = true;
  }
  dlogf("[v1] rozivodod: disco: sending disco ping for UDP lifetime probe cliff=%v to %v (%v)",
        probe_->config.cliffs[probe_->currentCliff], host_.nodeShort(), host_.discoShort());
  const size_t before = out.pings.size();
  startDiscoPing(s.bestAddr.addr, now, discoPingPurpose::HeartbeatForUDPLifetime, 0, nullptr, out);
  // startDiscoPing can decline to send, for instance when the candidate is gone; then back() would
  // not be the probe.
  if (out.pings.size() > before) probe_->lastTxID = out.pings.back().tx;
}

void pathCore::probeCliffDone(Time now, pingOutcome outcome, const stun::TxID& tx) {
  // Ignores a ping that is not the cycle's latest probe, and an outcome after the cycle was reset
  // or the next probe scheduled.
  if (!probe_ || !probe_->cycleActive || !probe_->due.IsZero() || tx != probe_->lastTxID) return;
  const discoMetrics& dm = discoMetricsOf();
  dm.udpLifetimeCliffsCompleted->Add(1);
  const bool pong = outcome == pingOutcome::pongReceived;
  if (pong && probe_->currentCliff + 1 < probe_->config.cliffs.size()) {
    ++probe_->currentCliff;
    // The probe itself restarted the silence.
    if (const auto after = maybeProbeUDPLifetime(now)) scheduleProbe(now, *after, "pong-rx");
    return;
  }
  // Index of the longest cliff survived. The last cliff's pong gives its own index, a failure the
  // one before: with the default cliffs, no pong at 30 s gives 0, the 10 s cliff, and none at 10 s
  // gives -1. Adding 1 then makes the index into byCliff.
  const int maxCliff = pong ? static_cast<int>(probe_->currentCliff) : static_cast<int>(probe_->currentCliff) - 1;
  if (probe_->config == probeUDPLifetimeConfig::defaults()) {
    clientmetric::Metric* const byCliff[] = {dm.udpLifetimeNoCliffReached, dm.udpLifetimeAt10sCliff,
                                             dm.udpLifetimeAt30sCliff, dm.udpLifetimeAt60sCliff};
    byCliff[maxCliff + 1]->Add(1);
  }
  dlogf("[v1] rozivodod: disco: UDP lifetime probe cycle completed max cliff=%v for %v (%v)",
        maxCliff < 0 ? Duration() : probe_->config.cliffs[static_cast<size_t>(maxCliff)], host_.nodeShort(),
        host_.discoShort());
  dm.udpLifetimeCyclesCompleted->Add(1);
  resetProbeCycle();
}

// ---- resets

void pathCore::noteBadEndpoint(const epAddr& p) {
  const releaseOnExit release{*this};
  clearBestAddr();
  if (!p.vni.IsSet()) {
    if (auto it = endpointState_.find(p.ap); it != endpointState_.end()) it->second.clear();
  }
}

void pathCore::noteConnectivityChange() {
  const releaseOnExit release{*this};
  clearBestAddr();
  for (auto& [_, st] : endpointState_) st.clear();
}

void pathCore::invalidateDiscoPath() {
  const releaseOnExit release{*this};
  // Comes before the pings are removed: with cycleActive false, probeCliffDone ignores the probe's
  // removal and counts no completed cliff.
  resetProbeCycle();
  for (auto& [_, st] : endpointState_) st.lastPing = {};
  if (!act_) return;
  activeState& s = *act_;
  s.lastSendExt = {};
  s.lastFullPing = {};
  if (!isWireguardOnly_) {
    std::vector<stun::TxID> txs;
    for (const auto& [tx, _] : s.pings) txs.push_back(tx);
    for (const auto& tx : txs) removeSentDiscoPing(tx, pingOutcome::reset);
    s.openPingRequests.reset();
  }
}

void pathCore::reset() {
  const releaseOnExit release{*this};
  clearBestAddr();
  invalidateDiscoPath();
}

void pathCore::stopAndReset(Time now) {
  const releaseOnExit release{*this};
  noteChange(now, "stopAndReset-resetLocked");
  // The reset can already free act_, hence the test below.
  reset();
  // The sessions ended with the reset: the next one's first ping or send
  // stamps its own activity before any lifetime probe can be scheduled.
  if (act_) {
    act_->heartBeatDue = {};
    act_->lastSendAny = {};
  }
}

// ---- reads

void pathCore::fillPeerStatus(Time now, ipnstate::PeerStatus& ps) const {
  const activeState& s = cur();
  if (s.lastSendExt.IsZero()) return;
  ps.LastWrite = s.lastSendExt;
  ps.Active = now.Sub(s.lastSendExt) < kPeerSessionActiveTimeout;
  const sendAddrs a = addrForSend(now, false);
  // A relay region's address beside the UDP one means that the path is not trusted, so it is not
  // shown as current.
  if (a.udp.ap.IsValid() && !a.derp.IsValid()) {
    (a.udp.vni.IsSet() ? ps.PeerRelay : ps.CurAddr) = a.udp.String();
  }
}

}  // namespace vd::rozivodod
