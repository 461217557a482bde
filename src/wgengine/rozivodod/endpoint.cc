/*
 * Carries events for one peer into its path core and the core's answers out as I/O. An event
 * typically takes mu_, reads the clock and calls path_; runLocked then starts the resulting pings
 * on tasks, and armLocked sets the timer whose firing re-enters through onTimer. Tasks come back
 * through methods that take mu_ themselves, so they must not run inside the call that queued them.
 * send takes its decision under mu_ and does its socket work after releasing it. The disco keys
 * lie outside mu_: each update builds a new record and swaps it in, or starts again if another
 * update came first.
 */
#include "wgengine/rozivodod/endpoint.h"

#include <algorithm>
#include <cerrno>

#include "wgengine/rozivodod/knobs.h"
#include "platform/crypto/rand.h"
#include "platform/fmt/fmt.h"
#include "platform/net/errors.h"
#include "wgengine/rozivodod/discometrics.h"
#include "wgengine/rozivodod/exitnode_hooks.h"
#include "wgengine/rozivodod/peermap.h"

namespace vd::rozivodod {

namespace {

// Relaxed increments are enough here and below, since only the uniqueness of each number counts,
// not its order against other memory. Both users add 1 to the value fetched, so the first number
// given out is 1.
std::atomic<uint64_t> fakeAddrSeq{0};
// The generations of every endpoint's timer armings.
std::atomic<uint64_t> timerGenSeq{0};

// Writes id high byte first into b[2] to b[9]: id 1 sets b[9] to 1 and leaves b[2] to b[8] at 0,
// and id 258 gives b[8] = 1 and b[9] = 2. Distinct ids therefore give distinct addresses.
AddrPort fakeWGAddrOf(uint64_t id) {
  std::array<uint8_t, 16> b{};
  b[0] = 0xfd;
  for (int i = 0; i < 8; ++i) b[2 + i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  return AddrPort(Addr::From16(b), 12345);
}

// Returns the shared record when there is one, else builds a private one by moving the fields out
// of o; the caller must not read those fields afterwards. A missing logf becomes the discarding
// one, so the methods here can call env_->logf without a test. monoNow stays unset in a private
// record, which selects mono::Now.
std::shared_ptr<const endpointEnv> envOf(endpointOptions& o) {
  if (o.env) return std::move(o.env);
  auto e = std::make_shared<endpointEnv>();
  e->host = std::move(o.host);
  e->runTask = std::move(o.runTask);
  e->logf = o.logf ? std::move(o.logf) : logger::DiscardLogf();
  e->clock = std::move(o.clock);
  e->pinger = std::move(o.pinger);
  return e;
}

std::string keyText(const endpointDisco* d) { return d ? d->key().String() : key::DiscoPublic().String(); }

// The code of a relay region in the host's relay map ("" without one).
std::string regionCode(const endpointHost* h, int64_t region) {
  const auto dm = h ? h->derpMap() : nullptr;
  if (!dm) return "";
  const auto it = dm->Regions.find(region);
  return it != dm->Regions.end() && it->second ? it->second->RegionCode : "";
}

}  // namespace

bool isBadEndpointErr(const Error& err) { return platform::net::IsErrno(err, EHOSTUNREACH); }

// Writes the address, then the port low byte first. Port 51820 is 0xCA6C, so an IPv4 address is
// followed by 0x6C and 0xCA and len is 6; with an IPv6 address len is 18. Unmap makes both
// spellings of one IPv4 address give the same bytes.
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

// ---- disco keys

// The record with the shared count in front of it (make_shared) stays
// within a 64-byte allocator block: the control key and one pointer.
static_assert(sizeof(endpointDisco) <= 40);

// Allocates when either the key or the mark is set, so a null vdmp_ stands for both a zero key and
// an inactive one.
endpointDisco::endpointDisco(const key::DiscoPublic& control, const key::DiscoPublic& vdmp, bool vdmpActive)
    : controlKey(control), vdmp_(vdmpActive || !vdmp.IsZero() ? new advertised{vdmp, vdmpActive} : nullptr) {}

endpointDisco::endpointDisco(const endpointDisco& o)
    : controlKey(o.controlKey), vdmp_(o.vdmp_ ? new advertised(*o.vdmp_) : nullptr) {}

// Copies first and then moves the copy in, so this record is unchanged if the allocation throws.
endpointDisco& endpointDisco::operator=(const endpointDisco& o) {
  if (this != &o) *this = endpointDisco(o);
  return *this;
}

// The reference points into this record, or to a static zero key that outlives it; a caller must
// keep the record alive while using the result.
const key::DiscoPublic& endpointDisco::vdmpKey() const {
  static const key::DiscoPublic none;
  return vdmp_ ? vdmp_->key : none;
}

// ---- endpoint

// An endpoint and the shared count in front of it (make_shared) fit a
// 288-byte allocator block: every peer has one.
static_assert(sizeof(endpoint) <= 264);

AddrPort endpoint::fakeWGAddr() const { return fakeWGAddrOf(fakeWGID_); }

// Members are initialised in the order of their declaration, not of this list: env_ is ready
// before path_ gets a reference to this endpoint as its host. envOf moves fields out of o, and the
// initialisers after it read only fields it leaves alone.
endpoint::endpoint(endpointOptions o)
    : nodeID(o.nodeID),
      publicKey(o.publicKey),
      nodeAddr16_(o.nodeAddr.As16()),
      nodeAddrBits_(static_cast<uint8_t>(o.nodeAddr.BitLen())),
      isWireguardOnly(o.isWireguardOnly),
      env_(envOf(o)),
      fakeWGID_(fakeAddrSeq.fetch_add(1, std::memory_order_relaxed) + 1),
      debugUpdates_(std::max<size_t>(o.historySize, 1)),
      path_(*this, o.heartbeatDisabled, o.isWireguardOnly) {
  // A zero key leaves disco_ null, which is what hasDisco reports as no disco state.
  if (!o.discoKey.IsZero()) {
    setDisco(std::make_shared<const endpointDisco>(o.discoKey));
  }
}

// The 16 stored bytes hold an IPv4 address in its mapped form, so the bit length decides: 32
// unmaps it, 128 returns the bytes as they are, even if they look like a mapped address.
Addr endpoint::nodeAddr() const {
  if (nodeAddrBits_ == 0) return Addr();
  const Addr a = Addr::From16(nodeAddr16_);
  return nodeAddrBits_ == 32 ? a.Unmap() : a;
}

// With neither a task runner nor a living transport, f is dropped without a word. Callers may hold
// mu_, and several tasks take it, so a runner must queue f rather than run it in place.
void endpoint::goTask(std::function<void()> f) {
  if (env_->runTask) {
    env_->runTask(std::move(f));
  } else if (auto h = host()) {
    h->goTask(std::move(f));
  }
}

std::string endpoint::discoShort() const {
  auto d = disco();
  return d ? d->shortString() : "";
}

std::string endpoint::String() const {
  return platform::Sprintf("rozivodod.endpoint{%v, %v}", publicKey.ShortString(), discoShort());
}

// ---- what the path core reads and writes

stun::TxID endpoint::newTxID() { return platform::crypto::RandomArray<12>(); }

bool endpoint::neverDirectUDP() const { return knobsOf().neverDirectUDP(); }

bool endpoint::debugDisco() const { return knobsOf().debugDisco(); }

bool endpoint::debugLogging() const {
  auto h = host();
  return h && h->debugLogging();
}

std::string endpoint::ownDiscoShort() const {
  auto h = host();
  return h ? h->ownDisco()->shortKey : std::string();
}

// ---- running the core's answers

void endpoint::runLocked(Time now, pathActions& a) {
  for (const pathPing& p : a.pings) {
    // The key as it is now; keys that went away since the core looked
    // make the ping one that could not be sent.
    const auto d = disco();
    // No key means that no ping will go out, so the core drops its entry here instead of waiting
    // for a pong. mu_ is already held, hence the call on path_ and not this class's
    // forgetDiscoPing, which would lock again.
    if (!d) {
      path_.forgetDiscoPing(p.tx);
      continue;
    }
    // The task carries its own copy of the ping and key and a reference to the endpoint, as a and
    // d are gone by the time it runs. The key is fixed at this point; a later swap does not change
    // what this ping is sealed for.
    goTask([self = shared_from_this(), p, k = d->key()] { self->sendDiscoPing(p, k); });
  }
  for (const AddrPort& to : a.wireGuardPings) {
    goTask([self = shared_from_this(), to, at = a.wireGuardPassAt] { self->sendWireGuardOnlyPing(to, at); });
  }
  if (a.callMeMaybe.IsValid()) {
    goTask([self = shared_from_this(), derp = a.callMeMaybe] {
      if (auto h = self->host()) h->enqueueCallMeMaybe(derp, self);
    });
  }
  if (a.discoverRelayPaths) {
    // The hand-off takes only the manager's lock, which comes after mu_.
    if (auto h = host()) {
      h->startUDPRelayPathDiscoveryFor(endpointWithLastBest{
          .ep = shared_from_this(), .lastBest = a.relayLastBest, .lastBestIsTrusted = a.relayLastBestTrusted});
    }
  }
  // Armed last, because the steps above can change the core's next wake time, as dropping a ping
  // does.
  armLocked(now);
}

bool endpoint::hasPeerRelayServers() const {
  const auto h = host();
  return h && h->hasPeerRelayServers();
}

void endpoint::udpRelayEndpointReady(const addrQuality& q) {
  platform::MutexLock l(mu_);
  const Time now = env_->clock.Now();
  path_.udpRelayEndpointReady(now, q);
  armLocked(now);
}

void endpoint::armLocked(Time now) {
  const Time wake = path_.nextWake();
  // A zero time stands for no timer on both sides, so an idle endpoint with nothing to wait for
  // also returns here.
  if (wake == (timer_ ? timer_->at : Time())) return;
  // A new generation for every arming, and no record after a stop: a
  // firing that raced with this call (its Stop came too late) sees that
  // and does nothing.
  if (timer_) {
    timer_->timer->Stop();
    timer_.reset();
  }
  if (wake.IsZero()) return;
  auto t = std::make_unique<armedTimer>();
  t->at = wake;
  t->gen = timerGenSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  // The timer is owned by the endpoint, so a shared pointer in its callback would form a cycle and
  // keep the endpoint alive until the timer fired. With a weak one, a firing after the endpoint's
  // end finds nothing and stops.
  std::weak_ptr<endpoint> weak = weak_from_this();
  t->timer = env_->clock.AfterFunc(wake.Sub(now), [weak, gen = t->gen] {
    if (auto ep = weak.lock()) ep->onTimer(gen);
  });
  timer_ = std::move(t);
}

void endpoint::onTimer(uint64_t gen) {
  bool tick = false;
  {
    platform::MutexLock l(mu_);
    if (!timer_ || gen != timer_->gen) return;
    // Cleared before the core runs, so that armLocked compares the next wake with no timer at all.
    // Were the spent record still there and the core asked for the same instant again, armLocked
    // would take it as armed and no timer would follow.
    timer_.reset();
    const Time now = env_->clock.Now();
    pathActions a = path_.wake(now);
    runLocked(now, a);
    if (a.heartbeatTick) {
      reportExitNodeHeartbeatStateLocked(now);
      tick = true;
    }
  }
  // Called once the block above has released mu_, which the check requires; the tick is remembered
  // in a local for that.
  if (tick) checkExitNodeResponsiveness();
}

void endpoint::reportExitNodeHeartbeatStateLocked(Time now) {
  const auto& hook = HookExitNodeHeartbeatState();
  if (!hook.IsSet()) return;
  const auto h = host();
  // A transport that is gone counts as offline when the core judges whether the peer is idle.
  const bool idle = path_.exitNodeIdle(now, !h || h->offline());
  hook.GetOrNil()(h ? h->hookConn() : nullptr, monoNow(), idle, false, kExitNodeHeartbeatWindow, publicKey);
}

void endpoint::checkExitNodeResponsiveness() {
  const auto& hook = HookExitNodeResponsiveness();
  if (!hook.IsSet()) return;
  const auto h = host();
  hook.GetOrNil()(h ? h->hookConn() : nullptr, h ? h->peerLookup() : WireGuardPeerLookup(), publicKey);
}

void endpoint::noteFirstContact() {
  auto h = host();
  // Microseconds from the transport's initialisation to this contact, 0 without a transport. The
  // line is logged for every first contact, the metric grows only when the network map in use came
  // from the cache.
  const int64_t usec = h ? mono::Now().Sub(h->initializedAt()).Microseconds() : 0;
  const bool cached = h && h->usingCachedNetmap();
  env_->logf("[v1] rozivodod: new contact: peer=%s usec=%d cached=%v via=direct", publicKey.ShortString(), usec, cached);
  if (cached) discoMetricsOf().cachedPeerContactDirect->Add(1);
}

// ---- disco keys

bool endpoint::casDisco(std::shared_ptr<const endpointDisco>& expected, std::shared_ptr<const endpointDisco> next) {
  // On failure expected is the value found; the callers load afresh anyway.
  return disco_.compare_exchange_strong(expected, std::move(next), std::memory_order_acq_rel, std::memory_order_acquire);
}

void endpoint::logKeyChange(const endpointDisco* oldD, const endpointDisco* newD, std::string_view why) {
  // Learning a first key is not a change, so nothing is logged without an old record or when its
  // active key was zero.
  if (!oldD || oldD->key().IsZero()) return;
  env_->logf("[v1] rozivodod: disco: node %s changed key from %s to %s, vdmpActive=%t -> %t, reason=%s",
        publicKey.ShortString(), keyText(oldD), keyText(newD), oldD->vdmpActive(), newD ? newD->vdmpActive() : false, why);
}

bool endpoint::updateDiscoKey(const key::DiscoPublic& k) {
  // Each turn works from one snapshot and publishes only if that snapshot is still current;
  // otherwise everything is worked out again from the new record. This keeps an in-band key that
  // another task stores meanwhile from being overwritten with an older one.
  for (;;) {
    auto s = disco();
    if (!s && k.IsZero()) return false;
    const key::DiscoPublic oldControl = s ? s->controlKey : key::DiscoPublic();
    const bool controlActive = !s || !s->vdmpActive();
    if (oldControl == k && controlActive && !k.IsZero()) return false;
    const key::DiscoPublic vdmpKey = s ? s->vdmpKey() : key::DiscoPublic();
    bool vdmpActive = s && s->vdmpActive();
    key::DiscoPublic controlKey;
    // Losing the control key makes the in-band key active: control A with an inactive B becomes B
    // alone. If there is no B either, next stays null below and the peer has no disco state left.
    if (k.IsZero()) {
      vdmpActive = true;
    } else {
      // A VDMP key that merely repeated the old control key gives way.
      if (s && s->vdmpActive() && s->vdmpKey() == s->controlKey && k != s->controlKey) vdmpActive = false;
      controlKey = k;
    }
    // Stays null when both keys are zero, so a record without any key is never published from
    // here.
    std::shared_ptr<const endpointDisco> next;
    if (!controlKey.IsZero() || !vdmpKey.IsZero()) {
      next = std::make_shared<const endpointDisco>(controlKey, vdmpKey, vdmpActive);
    }
    // casDisco takes a copy of next, so this pointer stays valid for the log line; after a
    // successful swap s still holds the replaced record, which the log line reads as well.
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
    // Nothing to do only if k is both stored and active; the same key stored but inactive goes on
    // and is made active.
    if (s && s->vdmpActive() && s->vdmpKey() == k && !k.IsZero()) return false;
    const key::DiscoPublic controlKey = s ? s->controlKey : key::DiscoPublic();
    std::shared_ptr<const endpointDisco> next;
    // A nonzero k becomes active at once and the control key is kept beside it. A zero k removes
    // the in-band key, which leaves the control key in use, or no record if that is zero too.
    if (!controlKey.IsZero() || !k.IsZero()) next = std::make_shared<const endpointDisco>(controlKey, k, !k.IsZero());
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
    // The usual case, a packet sealed with the active key, ends here without taking mu_.
    if (!s->key().IsZero() && s->key() == k) return {s, true};
    const key::DiscoPublic& inactive = s->vdmpActive() ? s->controlKey : s->vdmpKey();
    // Neither key matches, or there is no second key: the packet is not from this peer. The zero
    // test keeps a zero k from matching an absent key.
    if (inactive.IsZero() || inactive != k) return {s, false};
    // Keeps both keys and flips the mark. With control A active and in-band B inactive, a packet
    // from B gives A inactive and B active; a later packet from A turns it back.
    auto next = std::make_shared<const endpointDisco>(s->controlKey, s->vdmpKey(), !s->vdmpActive());
    if (!casDisco(s, next)) continue;
    {
      // Taken only after the swap, so pings queued by runLocked from here on read the new key. The
      // best path and its trust were won under the other key and have to be proved again; the
      // timer then follows the core's new wake time.
      platform::MutexLock l(mu_);
      path_.clearTrust();
      path_.invalidateDiscoPath();
      armLocked(env_->clock.Now());
    }
    logKeyChange(s.get(), next.get(), "keySeen");
    return {next, true};
  }
}

// ---- network map

void endpoint::updateFromNode(const veldcfg::Node* n, bool heartbeatDisabled) {
  if (!n) platform::Fatal("nil node when updating endpoint");
  platform::MutexLock l(mu_);
  const Time now = env_->clock.Now();
  nodeRecord r;
  r.heartbeatDisabled = heartbeatDisabled;
  r.expired = n->Expired;
  const auto d = disco();
  const key::DiscoPublic oldControl = d ? d->controlKey : key::DiscoPublic();
  // Compared with the control key, not the active one: while an in-band key is active, a map that
  // repeats the known control key leaves the disco state alone.
  if (n->DiscoKey != oldControl) {
    env_->logf("[v1] rozivodod: disco: node %s changed control learned key from %s to %s", publicKey.ShortString(),
          oldControl.String(), n->DiscoKey.String());
    r.discoKeyDiffers = true;
    r.discoStateChanged = updateDiscoKey(n->DiscoKey);
  }
  r.homeDERP = n->HomeDERP;
  // A view into n's own list, not a copy, so r must not outlive this call.
  r.endpoints = std::span<const AddrPort>(n->Endpoints.begin(), n->Endpoints.end());
  r.cap = n->Cap;
  const AddrPort oldHome = path_.derpAddr();
  path_.updateFromNode(now, r);
  // The manager hears only of a real move to a valid home; the first home counts as a move, the
  // loss of one does not.
  if (path_.derpAddr() != oldHome && path_.derpAddr().IsValid()) noteDERPHomeLocked(n->HomeDERP);
  armLocked(now);
}

void endpoint::setEndpointsLocked(const std::vector<AddrPort>& eps) { path_.setEndpoints(env_->clock.Now(), eps); }

void endpoint::deleteEndpointLocked(const std::string& why, const AddrPort& ep) {
  path_.deleteEndpoint(env_->clock.Now(), why, ep);
}

void endpoint::setDERPHome(int64_t region) {
  platform::MutexLock l(mu_);
  path_.setDERPHome(region);
  noteDERPHomeLocked(region);
}

void endpoint::noteDERPHomeLocked(int64_t region) {
  // A relay server's new home reaches the manager's next allocation.
  const auto h = host();
  if (h && h->hasPeerRelayServers()) h->relayDERPHomeChange(publicKey, static_cast<uint16_t>(region));
}

void endpoint::setProbeUDPLifetimeOn(bool on) {
  platform::MutexLock l(mu_);
  // A null configuration is how the core is told to stop probing.
  path_.setProbeUDPLifetimeConfig(on ? &probeUDPLifetimeConfig::defaults() : nullptr);
  armLocked(env_->clock.Now());
}

bool endpoint::ownDiscoKeySmaller() const {
  const auto d = disco();
  const auto h = host();
  if (!d || !h) return false;
  const std::shared_ptr<const discoKeyPair> own = h->ownDisco();
  // Both peers compare the same two keys, so for distinct keys exactly one side gets true once
  // each knows the other's. Without a transport or either key the answer is false.
  return own && own->pub.Raw32() < d->key().Raw32();
}

Time endpoint::lastRecvUDPAnyAt(Time now) const {
  const mono::Time r = lastRecvUDPAny.Load();
  if (r.IsZero()) return {};
  // Carries a monotonic stamp over to the endpoint's clock by its age: a packet that came 3 s ago
  // gives now minus 3 s. A stamp never set gives the zero time.
  return now.Add(-mono::Now().Sub(r));
}

size_t endpoint::randomIndex(size_t n) {
  const auto b = platform::crypto::RandomArray<8>();
  uint64_t v = 0;
  // Joins the eight random bytes high byte first: six zeros, 1 and 2 make 258, and with n = 5 the
  // index is 3. n must not be 0, as it is the divisor.
  for (uint8_t x : b) v = (v << 8) | x;
  return static_cast<size_t>(v % n);
}

bool endpoint::noV4() const {
  const auto h = host();
  return h && h->noV4();
}

bool endpoint::noV6() const {
  const auto h = host();
  return h && h->noV6();
}

// ---- WireGuard-only echoes

std::shared_ptr<echoPinger> endpoint::getPinger() const {
  if (env_->pinger) return env_->pinger;
  const auto h = host();
  return h ? h->getPinger() : nullptr;
}

void endpoint::sendWireGuardOnlyPing(const AddrPort& to, Time passAt) {
  const auto h = host();
  // Bounded by the transport's life and 5 s; released on every way out.
  auto [ctx, cancel] = platform::WithTimeout(h ? h->lifetime() : platform::Background(), kWireGuardOnlyEchoTimeout);
  struct cancelOnExit {
    platform::CancelFunc& f;
    ~cancelOnExit() { f(); }
  } done{cancel};
  {
    // Stamped before the echo, so the candidate counts as pinged in this pass even if there is no
    // pinger or no answer. The lock ends with this block; the echo below can wait for seconds and
    // must not hold up the endpoint.
    platform::MutexLock l(mu_);
    path_.setLastPing(to, passAt);
  }
  const std::shared_ptr<echoPinger> p = getPinger();
  if (!p) {
    env_->logf("[v2] rozivodod: sendWireGuardOnlyPingLocked: pinger is nil");
    return;
  }
  platform::Result<Duration> rtt = p->echo(ctx, to.Address());
  if (!rtt.ok()) {
    env_->logf("[v2] rozivodod: sendWireGuardOnlyPingLocked: %s", rtt.error());
    return;
  }
  platform::MutexLock l(mu_);
  // Carries the pass's start time, the same value as the stamp above, so that the core can match
  // the answer to its pass.
  path_.addWireGuardOnlyPong(to, *rtt, passAt);
}

void endpoint::setHeartbeatDisabled(bool v) {
  platform::MutexLock l(mu_);
  path_.setHeartbeatDisabled(v);
}

// ---- pings

void endpoint::sendDiscoPing(const pathPing& p, const key::DiscoPublic& k) {
  auto h = host();
  if (!h) return;
  const disco::Ping ping{p.tx, h->ownNodeKey(), pingPadding(p.size)};
  const discoLogLevel level = p.purpose == discoPingPurpose::Heartbeat ? discoLogLevel::verbose : discoLogLevel::normal;
  auto [sent, err] = h->sendDiscoMessage(p.to, publicKey, k, ping, level);
  if (!sent) {
    // No pong can come for a ping that was not sent, so the core must not keep it as outstanding.
    // This runs on a task without mu_, so the locking form is used.
    forgetDiscoPing(p.tx);
    return;
  }
  // A size of 0 is an ordinary ping and counts as no MTU probe; larger sizes are capped before
  // they are counted. The byte metric takes the whole packet length for the destination, not just
  // the ping's size.
  if (const int s = std::min(p.size, kMaxDiscoPingSize); s != 0) {
    discoMetricsOf().sentPeerMTUProbes->Add(1);
    discoMetricsOf().sentPeerMTUProbeBytes->Add(pingSizeToPktLen(s, p.to));
  }
}

void endpoint::forgetDiscoPing(const stun::TxID& tx) {
  platform::MutexLock l(mu_);
  path_.forgetDiscoPing(tx);
  armLocked(env_->clock.Now());
}

bool endpoint::addCandidateEndpoint(const AddrPort& ep, const stun::TxID& tx) {
  platform::MutexLock l(mu_);
  return path_.addCandidateEndpoint(env_->clock.Now(), ep, tx);
}

bool endpoint::handlePongConnLocked(const disco::Pong& m, const epAddr& src, peerMap* pm) {
  platform::MutexLock l(mu_);
  const Time now = env_->clock.Now();
  pongOutcome o = path_.handlePong(now, m.TxID, src, m.Src);
  // The transaction ID matches no outstanding ping, so nothing has changed and the caller can
  // offer the pong elsewhere.
  if (!o.known) return false;
  // A pong of one of this endpoint's pings: the peer answers.
  if (const auto& hook = HookExitNodeHeartbeatState(); hook.IsSet()) {
    const auto h = host();
    hook.GetOrNil()(h ? h->hookConn() : nullptr, monoNow(), false, true, kExitNodeHeartbeatWindow, publicKey);
  }
  if (o.probedMTU != 0) discoMetricsOf().notePeerMTUProbed(o.probedMTU);
  if (o.bindSource && pm) pm->setNodeKeyForEpAddr(src, publicKey);
  if (o.firstContact) noteFirstContact();
  std::vector<std::shared_ptr<pingResultAndCallback>> results = std::move(o.riderResults);
  // The result of the answered ping goes first, then those of the requests that shared it; each
  // has its own callback.
  if (o.result) results.insert(results.begin(), o.result);
  for (const auto& r : results) {
    if (o.derpResult) {
      if (std::string code = regionCode(host().get(), r->res.DERPRegionID); !code.empty()) {
        r->res.DERPRegionCode = std::move(code);
      }
    }
    // Run on a task because mu_ and the transport's mu are held here, and a callback may call back
    // into either. r is captured by shared pointer, so the result lives until the callback has
    // run.
    goTask([r] { r->cb(r->res); });
  }
  armLocked(now);
  return true;
}

void endpoint::handleCallMeMaybe(const disco::CallMeMaybe& m) {
  platform::MutexLock l(mu_);
  const Time now = env_->clock.Now();
  pathActions a = path_.handleCallMeMaybe(now, m.MyNumber);
  runLocked(now, a);
}

void endpoint::discoPing(ipnstate::PingResult res, int size, std::function<void(const ipnstate::PingResult&)> cb) {
  platform::MutexLock l(mu_);
  if (const std::string_view why = path_.discoPingRefusal(size); !why.empty()) {
    res.Err = std::string(why);
    cb(res);
    return;
  }
  // The core keeps the callback with the ping; it comes back through the pong's outcome in
  // handlePongConnLocked, which runs it.
  auto rc = std::make_shared<pingResultAndCallback>();
  rc->res = std::move(res);
  rc->cb = std::move(cb);
  const Time now = env_->clock.Now();
  pathActions a = path_.discoPing(now, size, std::move(rc));
  runLocked(now, a);
}

// ---- sending

Error endpoint::send(uint32_t flow, conn::Buffers bufs, int offset, bool mirror) {
  sendDecision d;
  {
    platform::MutexLock l(mu_);
    const Time now = env_->clock.Now();
    d = path_.send(now, mirror);
    if (!d.refusal.empty()) return platform::NewError(std::string(d.refusal));
    // Starts the pings that this send made due before mu_ is released. From here on the batch
    // works from the copy in d, so the path may change while it is being sent.
    runLocked(now, d.actions);
  }
  auto c = host();
  if (!c) return platform::NewError("no UDP or DERP addr");
  sendAddrs a = d.addrs;
  if (d.fallbackDERP) {
    const int64_t region = c->fallbackDERPRegionForPeer(publicKey);
    // Region 0 means that the transport knows no relay for this peer either, so there is no path
    // left to try.
    if (region == 0) return platform::NewError("no UDP or DERP addr");
    a.derp = DERPAddr(region).ap;
  }
  Error udpErr;
  if (a.udp.ap.IsValid()) {
    SendResult r = c->sendUDPBatch(flow, a.udp.ap, a.udp.vni, offset, bufs);
    // noteBadEndpoint takes mu_, which is possible only because it was released after the
    // decision.
    if (r.err && isBadEndpointErr(r.err)) noteBadEndpoint(a.udp);
    int64_t bytes = 0;
    // Each buffer starts with offset bytes that are not part of the packet: with offset 16,
    // buffers of 116 and 216 bytes count as 100 + 200 = 300.
    for (const auto& b : bufs) bytes += static_cast<int64_t>(b.size()) - offset;
    const bool v6 = a.udp.ap.Address().Is6();
    // A set vni marks a path through a peer relay; the address family then picks the IPv4 or IPv6
    // counter of that kind.
    const path p = a.udp.vni.IsSet() ? (v6 ? path::kPeerRelayIPv6 : path::kPeerRelayIPv4) : (v6 ? path::kIPv6 : path::kIPv4);
    c->metrics().out(p).Add(static_cast<int64_t>(bufs.size()), bytes);
    if (!r.err) {
      if (auto cc = c->connCounter()) {
        (*cc)(ipproto::Unknown, AddrPort(nodeAddr(), 0), a.udp.ap, static_cast<int>(bufs.size()), static_cast<int>(bytes),
              false);
      }
    }
    udpErr = std::move(r.err);
  }
  if (a.derp.IsValid()) {
    bool all = true;
    int64_t bytes = 0;
    for (const auto& b : bufs) {
      SendResult r = c->sendAddr(a.derp, std::span<const uint8_t>(b).subspan(offset), false, publicKey, false);
      all = all && r.sent;
      bytes += static_cast<int64_t>(b.size()) - offset;
    }
    if (auto cc = c->connCounter()) {
      (*cc)(ipproto::Unknown, AddrPort(nodeAddr(), 0), a.derp, static_cast<int>(bufs.size()), static_cast<int>(bytes),
            false);
    }
    // Once DERP took every buffer the batch counts as sent, even if UDP failed beside it.
    if (all) return {};
  }
  return udpErr;
}

bool endpoint::noteRecvWG(mono::Time now) {
  if (recvWGDue(lastRecvWG.Load(), now)) {
    lastRecvWG.Store(now);
    return true;
  }
  return false;
}

bool endpoint::noteRecvActivity(const epAddr& src, mono::Time now) {
  {
    platform::MutexLock l(mu_);
    // The clock is passed as a function, so it is read only if the core asks for the time, not for
    // each packet.
    path_.noteRecvActivity(src, [this] { return env_->clock.Now(); });
  }
  return noteRecvWG(now);
}

// ---- resets

void endpoint::noteBadEndpoint(const epAddr& p) {
  platform::MutexLock l(mu_);
  path_.noteBadEndpoint(p);
}

void endpoint::noteConnectivityChange() {
  platform::MutexLock l(mu_);
  path_.noteConnectivityChange();
}

void endpoint::invalidateDiscoPathLocked() {
  path_.invalidateDiscoPath();
  armLocked(env_->clock.Now());
}

void endpoint::resetLocked() {
  path_.reset();
  armLocked(env_->clock.Now());
}

void endpoint::stopAndReset() {
  // Counted before waiting for mu_, so receive tasks can see the new count and drop their cached
  // lookup while the reset is still pending.
  numStopAndResetAtomic.fetch_add(1, std::memory_order_acq_rel);
  platform::MutexLock l(mu_);
  auto h = host();
  if (h && !h->closing()) {
    if (isWireguardOnly) {
      env_->logf("[v1] rozivodod: doing cleanup for wireguard key %s", publicKey.ShortString());
    } else {
      env_->logf("[v1] rozivodod: doing cleanup for discovery key %s", discoShort());
    }
  }
  const Time now = env_->clock.Now();
  // Arming follows the reset, so a timer set for the forgotten state is stopped or moved.
  path_.stopAndReset(now);
  armLocked(now);
  if (h && !h->closing()) h->relayStopWork(shared_from_this());
}

// ---- status and snapshots

void endpoint::populatePeerStatus(ipnstate::PeerStatus& ps) {
  platform::MutexLock l(mu_);
  if (path_.derpAddr().IsValid()) {
    // The port of a DERP address holds the region number, so a home in region 7 looks up region 7.
    // ps.Relay keeps its value when the relay map has no code for it.
    if (std::string code = regionCode(host().get(), path_.derpAddr().Port()); !code.empty()) ps.Relay = std::move(code);
  }
  path_.fillPeerStatus(env_->clock.Now(), ps);
}

addrQuality endpoint::bestAddr() {
  platform::MutexLock l(mu_);
  return path_.bestAddr();
}
Time endpoint::trustBestAddrUntil() {
  platform::MutexLock l(mu_);
  return path_.trustBestAddrUntil();
}
std::map<AddrPort, endpointState> endpoint::candidates() {
  platform::MutexLock l(mu_);
  // Copied while mu_ is held, since the returned map is built before l is destroyed; the caller
  // can walk it without the lock.
  return {path_.candidates().begin(), path_.candidates().end()};
}
size_t endpoint::pendingPings() {
  platform::MutexLock l(mu_);
  return path_.sentPings().size();
}
bool endpoint::heartbeatRunning() {
  platform::MutexLock l(mu_);
  return path_.heartbeatRunning();
}
AddrPort endpoint::derpAddr() {
  platform::MutexLock l(mu_);
  return path_.derpAddr();
}

}  // namespace vd::rozivodod
