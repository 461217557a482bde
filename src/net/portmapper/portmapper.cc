/*
 * Keeps one port mapping at the gateway for a local UDP port and renews it in the background. A
 * request for the cached mapping may start createMapping on a task; that checks the gateway, makes
 * a plan under mu_, then asks over PMP or PCP and falls back to UPnP. A result is stored first,
 * then published on the event bus. State is guarded by mu_, which is dropped before network
 * traffic, and a mapping that must go is taken out under the lock and released after it. Close
 * marks the client closed, so that late creations give back what they obtained.
 */
#include "net/portmapper/portmapper.h"

#include <algorithm>
#include <cstring>

#include "envknob/envknob.h"
#include "net/netns/netns.h"
#include "net/portmapper/internal.h"
#include "net/portmapper/metrics.h"
#include "platform/crypto/rand.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"

namespace vd::portmapper {

using platform::Errorf;
using platform::Millisecond;
using platform::Minute;
using platform::Second;

namespace {

// Bounds a whole creation, the UPnP fallback included; the wait for PMP and PCP answers is cut out
// of it.
constexpr Duration kCreateTimeout = 5 * Second;
constexpr Duration kPxPWait = 250 * Millisecond;
// How long an answer from PMP, PCP or UPnP counts as proof that the gateway speaks that protocol.
constexpr Duration kSeenRecently = 10 * Minute;
constexpr Duration kProbeRecently = 5 * Second;
// A release waits no longer: a gateway that hangs costs nobody more.
constexpr Duration kReleaseTimeout = 2 * Second;

// Holds a reference, so the CancelFunc must be declared before the guard and outlive it.
struct cancelOnExit {
  const platform::CancelFunc& f;
  ~cancelOnExit() { f(); }
};

class noMappingError final : public platform::ErrorNode {
 public:
  explicit noMappingError(Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return "no NAT mapping available: " + inner_.Message(); }
  // Exposes the reason, so that callers can still match the wrapped error, such as
  // ErrGatewayUnsupported.
  std::vector<Error> Unwrap() const override { return {inner_}; }

 private:
  const Error inner_;
};

}  // namespace

const knobs& knobsOf() {
  // Both getters have the same type, so their order must follow the fields of knobs.
  static const knobs k{envknob::RegisterBool("VD_DISABLE_PORTMAPPER"), envknob::RegisterBool("VD_DISABLE_UPNP")};
  return k;
}

void RegisterKnobs() { (void)knobsOf(); }
void RegisterMetrics() { (void)M(); }

Error NoMappingError(Error inner) { return Error(std::make_shared<const noMappingError>(std::move(inner))); }

// Looks at the outermost node only: a no-mapping error wrapped in another error is not recognised.
bool IsNoMappingError(const Error& err) { return dynamic_cast<const noMappingError*>(err.node()) != nullptr; }

std::function<bool()> closeCloserOnContextDone(const Context& ctx, std::shared_ptr<platform::net::PacketConn> c) {
  // The closer keeps the socket alive: it may still run while its owner
  // returns.
  return platform::AfterFunc(ctx, [c = std::move(c)] { (void)c->Close(); });
}

std::shared_ptr<Client> NewClient(Config c) {
  // The monitor and the bus are required; the constructor uses the bus without a check.
  if (!c.NetMon) platform::Fatal("nil NetMon");
  if (!c.EventBus) platform::Fatal("nil EventBus");
  return std::make_shared<Client>(Client::PassKey{}, std::move(c));
}

Client::Client(PassKey, Config c)
    : logf_(c.Logf ? c.Logf : logger::DiscardLogf()),
      netMon_(c.NetMon),
      onChange_(c.OnChange),
      debug_(c.Debug.value_or(DebugKnobs())),
      clock_(c.Clock),
      bindSockets_(!c.DisableSocketBinding),
      pxpPort_(c.TestPxPPort ? c.TestPxPPort : kPMPPort),
      upnpPort_(c.TestUPnPPort ? c.TestUPnPPort : kSSDPPort),
      sys_(c.TestSysCalls) {
  pubClient_ = c.EventBus->Client("portmapper");
  updates_ = eventbus::Publish<portmappertype::Mapping>(*pubClient_);
  platform::MutexLock l(mu_);
  // The tuple is gateway first, then own address. Both are Addr, so swapping them would compile;
  // gatewayAndSelfIP unpacks them in this order.
  ipAndGateway_ = [] {
    const netmon::HomeRouter h = netmon::LikelyHomeRouterIP();
    return std::make_tuple(h.gateway, h.self, h.ok);
  };
}

Client::~Client() {
  (void)Close();  // only the first Close does anything
  // A creation still running may start a release on its way out: wait for
  // it first, then for the releases.
  tasks_.Wait();
  releases_.Wait();
}

bool Client::disableAll() const {
  return knobsOf().disablePortMapper() || (debug_.DisableAll && debug_.DisableAll());
}

Result<std::unique_ptr<platform::net::PacketConn>> Client::listenPacket(const Context& ctx, const std::string& network,
                                                                        const std::string& addr) {
  // The sys_ hook is set on either kind of config, so test system calls apply with and without
  // socket binding.
  platform::net::ListenConfig lc = bindSockets_ ? netns::Listener(logf_, netMon_) : platform::net::ListenConfig();
  lc.sys = sys_;
  return lc.ListenPacket(ctx, network, addr);
}

// Setting closed_ and taking the mapping out happen under one lock. A creation that finishes later
// therefore finds closed_ set in storeMappingLocked and gives its mapping back. A second call
// returns at once, without waiting for the releases of the first.
Error Client::Close() {
  std::shared_ptr<const mapping> release;
  {
    platform::MutexLock l(mu_);
    if (closed_) return {};
    closed_ = true;
    release = invalidateMappingsLocked(true);
  }
  releaseLater(std::move(release));
  updates_.Close();
  pubClient_->Close();
  // Each release is bounded, so Close is too.
  releases_.Wait();
  return {};
}

void Client::SetGatewayLookupFunc(GatewayLookupFunc f) {
  platform::MutexLock l(mu_);
  ipAndGateway_ = std::move(f);
}

void Client::SetLocalPort(uint16_t port) {
  std::shared_ptr<const mapping> release;
  {
    platform::MutexLock l(mu_);
    // Setting the same port again must keep the mapping. Another port makes it useless, as it
    // leads to the old one.
    if (localPort_ == port) return;
    localPort_ = port;
    release = invalidateMappingsLocked(true);
  }
  releaseLater(std::move(release));
}

void Client::NoteNetworkDown() {
  platform::MutexLock l(mu_);
  (void)invalidateMappingsLocked(false);
}

// Looks up the gateway and compares it with the last one seen. A change of either address drops
// the mapping and what was learned about protocols, because both belong to the old network.
std::tuple<Addr, Addr, bool> Client::gatewayAndSelfIP() {
  GatewayLookupFunc lookup;
  {
    platform::MutexLock l(mu_);
    lookup = ipAndGateway_;
  }
  // The lookup may read the system's routes: outside mu_.
  auto [gw, myIP, ok] = lookup();
  if (!ok) {
    gw = Addr();
    myIP = Addr();
  }
  std::shared_ptr<const mapping> release;
  {
    platform::MutexLock l(mu_);
    // A failed lookup needs its own test: after a second failure in a row the addresses equal the
    // empty ones stored by the first, yet the state must still be dropped.
    if (gw != lastGW_ || myIP != lastMyIP_ || !ok) {
      lastMyIP_ = myIP;
      lastGW_ = gw;
      release = invalidateMappingsLocked(true);
    }
  }
  releaseLater(std::move(release));
  return {gw, myIP, ok};
}

// Needs mu_ held. Clears the mapping together with all protocol sightings, so the next creation
// starts without assumptions. When release is true the old mapping is returned, and the caller
// must hand it to releaseLater after unlocking.
std::shared_ptr<const mapping> Client::invalidateMappingsLocked(bool release) {
  std::shared_ptr<const mapping> out;
  if (mapping_ && release) {
    vlogf("releasing %s mapping", mapping_->MappingType());
    out = mapping_;
  }
  mapping_.reset();
  pmpPubIP_ = Addr();
  pmpPubIPTime_ = Time();
  pcpSawTime_ = Time();
  uPnPSawTime_ = Time();
  uPnPMetas_.clear();
  return out;
}

void Client::releaseLater(std::shared_ptr<const mapping> m) {
  // Null is accepted, so callers can pass on whatever invalidation or storing returned.
  if (!m) return;
  // A UPnP release is an HTTP request to a gateway that may hang: it runs on
  // a task of its own, never under mu_ nor in the caller's path.
  releases_.Go([this, m = std::move(m)] {
    // Built on Background, not on a caller's context, so the release still goes out while the
    // client is closing.
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), kReleaseTimeout, clock_);
    m->Release(ctx);
    cancel();
  });
}

bool Client::sawPMPRecentlyLocked() const {
  // The address is needed as well as the time, because askPxP reuses it instead of asking again.
  // Resetting the time to Time() makes the sighting count as old.
  return pmpPubIP_.IsValid() && pmpPubIPTime_.After(clock_.Now().Add(-kSeenRecently));
}

bool Client::sawPCPRecentlyLocked() const { return pcpSawTime_.After(clock_.Now().Add(-kSeenRecently)); }

bool Client::sawPMPRecently() {
  platform::MutexLock l(mu_);
  return sawPMPRecentlyLocked();
}

bool Client::sawPCPRecently() {
  platform::MutexLock l(mu_);
  return sawPCPRecentlyLocked();
}

bool Client::sawUPnPRecently() {
  platform::MutexLock l(mu_);
  return uPnPSawTime_.After(clock_.Now().Add(-kSeenRecently));
}

// Needs mu_ held. The epoch counts seconds since the gateway lost its state, so it should only
// grow. With 5000 stored, an answer of 12 means a restart and drops the mapping, while 5003 keeps
// it. Zero is ignored.
void Client::maybeInvalidatePMPMappingLocked(uint32_t epoch) {
  if (epoch == 0) return;
  // The cast gives null both for no mapping and for one made by another protocol, so this epoch
  // cannot drop a PCP or UPnP mapping.
  const auto* m = dynamic_cast<const pmpMapping*>(mapping_.get());
  if (!m || epoch >= m->epoch) return;
  logf_("invalidating PMP mappings since returned epoch %d < stored epoch %d", epoch, m->epoch);
  // The gateway restarted and forgot the mapping: nothing to release.
  mapping_.reset();
  pmpPubIP_ = Addr();
  pmpPubIPTime_ = Time();
}

void Client::maybeInvalidatePCPMappingLocked(uint32_t epoch) {
  if (epoch == 0) return;
  // The same rule for PCP: only a pcpMapping is compared, and it is dropped without a release.
  const auto* m = dynamic_cast<const pcpMapping*>(mapping_.get());
  if (!m || epoch >= m->epoch) return;
  logf_("invalidating PCP mappings since returned epoch %d < stored epoch %d", epoch, m->epoch);
  mapping_.reset();
  pcpSawTime_ = Time();
}

bool Client::HaveMapping() {
  platform::MutexLock l(mu_);
  // An expired mapping may still sit in mapping_, so its presence alone is not enough.
  return mapping_ && clock_.Now().Before(mapping_->GoodUntil());
}

// Never waits for the network. If a mapping was granted for 7200 s with renewal due at 3600 s, a
// call at 1000 s just returns it, one at 4000 s returns it and starts a renewal, and one at 7300 s
// returns nothing and starts a new creation.
std::pair<AddrPort, bool> Client::GetCachedMappingOrStartCreatingOne() {
  platform::MutexLock l(mu_);
  const Time now = clock_.Now();
  if (mapping_ && now.Before(mapping_->GoodUntil())) {
    if (now.After(mapping_->RenewAfter())) maybeStartMappingLocked();
    return {mapping_->External(), true};
  }
  maybeStartMappingLocked();
  return {AddrPort(), false};
}

void Client::maybeStartMappingLocked() {
  // A closed client starts nothing new.
  if (runningCreate_ || closed_) return;
  // Set under mu_ before the task starts, so two callers cannot both start a creation. The guard
  // in createMapping clears it.
  runningCreate_ = true;
  tasks_.Go([this] { createMapping(); });
}

void Client::createMapping() {
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), kCreateTimeout, clock_);
  // Runs on every return below. Without it an early return would leave runningCreate_ set and
  // block later creations.
  struct onExit {
    Client* c;
    const platform::CancelFunc& cancel;
    ~onExit() {
      {
        platform::MutexLock l(c->mu_);
        c->runningCreate_ = false;
      }
      cancel();
    }
  } on_exit{this, cancel};

  Result<created> r = createOrGetMapping(ctx);
  if (!r) {
    // Having no mapping available is an ordinary outcome and stays silent; other errors, such as a
    // failed write, are logged.
    if (!IsNoMappingError(r.error())) logf_("createOrGetMapping: %v", r.error());
    return;
  }
  // Success without a mapping happens when the client was closed meanwhile; there is nothing to
  // announce.
  if (!r->m) return;
  updates_.Publish(portmappertype::Mapping{r->m->External(), std::string(r->m->MappingType()), r->m->GoodUntil()});
  // The callback runs on its own task, so a slow one does not hold up the end of this creation.
  // The destructor waits for it through tasks_.
  if (onChange_) tasks_.Go([f = onChange_] { f(); });
}

// Needs mu_ held. On false, *release holds the refused mapping, and the caller must release it
// after unlocking.
bool Client::storeMappingLocked(std::shared_ptr<const mapping> m, std::shared_ptr<const mapping>* release) {
  if (closed_) {
    // A creation that ends after Close keeps nothing: the gateway is told
    // to drop what it just granted.
    vlogf("client closed; releasing the %s mapping just obtained", m->MappingType());
    *release = std::move(m);
    return false;
  }
  mapping_ = std::move(m);
  return true;
}

// Runs after the mapping was stored and takes the lock again, so it rechecks closed_ and mapping_,
// which may have changed in between. The external address is the caller's; the mapping is the one
// stored now.
Result<Client::created> Client::finishCreation(Time now, const AddrPort& external, bool reused) {
  platform::MutexLock l(mu_);
  if (closed_) return created{};
  std::string typ = mapping_ ? std::string(mapping_->MappingType()) : std::string("none");
  if (reused) typ = "existing-" + typ;
  if (!mapping_) {
    platform::log::Bug(logf_, "portmapper.noStoredMapping", "no error but no stored mapping: now=%d external=%v type=%s", now.Unix(),
                       external, typ);
    return created{nullptr, external};
  }
  if (debug_.VerboseLogs) {
    logf_("successfully obtained mapping: now=%d external=%v type=%s mapping=%s", now.Unix(), external, typ,
          mapping_->MappingDebug());
  } else {
    logf_("[v1] successfully obtained mapping: now=%d external=%v type=%s goodUntil=%d renewAfter=%d", now.Unix(),
          external, typ, mapping_->GoodUntil().Unix(), mapping_->RenewAfter().Unix());
  }
  return created{mapping_, external};
}

// Decides from cached state alone, in one locked step, so that the network traffic can follow
// without mu_. The order matters: a mapping that is not yet due for renewal wins over every other
// path.
Client::creationPlan Client::planCreationLocked(Time now, const Addr& myIP) {
  creationPlan p;
  p.internal = AddrPort(myIP, localPort_);
  if (mapping_) {
    if (now.Before(mapping_->RenewAfter())) {
      p.path = creationPlan::reuse;
      p.reusedExternal = mapping_->External();
      return p;
    }
    // A renewal asks for the external port it had before, so that the public endpoint can stay the
    // same.
    p.prevPort = mapping_->External().Port();
  }
  if (debug_.disablePCP() && debug_.disablePMP()) {
    p.path = creationPlan::upnpPxPDisabled;
    return p;
  }
  p.recentPMP = sawPMPRecentlyLocked();
  p.recentPCP = sawPCPRecentlyLocked();
  if (p.recentPMP) p.pmpPubIP = pmpPubIP_;
  // If a probe ran 3 s ago and neither protocol was heard, this goes straight to UPnP; if it ran 6
  // s ago, they are asked again.
  if (lastProbe_.After(now.Add(-kProbeRecently)) && !p.recentPMP && !p.recentPCP) {
    // A probe just now heard neither: asking them again would only wait.
    p.path = creationPlan::upnpNoPxP;
    return p;
  }
  if (const auto* pcp = dynamic_cast<const pcpMapping*>(mapping_.get())) {
    p.nonce = pcp->nonce;  // a renewal names the mapping it renews
  } else {
    // A fresh random nonce ties the answer to this request; askPxP ignores PCP answers that carry
    // another.
    p.nonce = platform::crypto::RandomArray<12>();
  }
  return p;
}

Result<Client::created> Client::createOrGetMapping(const Context& ctx) {
  // The checks run from cheapest to dearest, and each refusal here is a no-mapping error, which
  // createMapping does not log.
  if (disableAll()) return NoMappingError(ErrMappingDisabled);
  if (debug_.disableUPnP() && debug_.disablePCP() && debug_.disablePMP()) {
    return NoMappingError(ErrServicesNotFound);
  }
  const auto [gw, myIP, ok] = gatewayAndSelfIP();
  if (!ok) return NoMappingError(ErrGatewayUnsupported);
  if (gw.Is6()) return NoMappingError(ErrGatewayNotIPv4);

  const Time now = clock_.Now();
  creationPlan p;
  {
    platform::MutexLock l(mu_);
    p = planCreationLocked(now, myIP);
  }
  switch (p.path) {
    case creationPlan::reuse:
      return finishCreation(now, p.reusedExternal, true);
    case creationPlan::upnpPxPDisabled:
    case creationPlan::upnpNoPxP: {
      auto [external, got] = getUPnPPortMapping(ctx, gw, p.internal, p.prevPort);
      // No store() call is needed on this path: finishCreation relies on getUPnPPortMapping having
      // stored the mapping.
      if (got) return finishCreation(now, external, false);
      vlogf(p.path == creationPlan::upnpPxPDisabled ? "fallback to UPnP due to PCP and PMP being disabled failed"
                                                    : "fallback to UPnP due to no PCP and PMP failed");
      return NoMappingError(ErrServicesNotFound);
    }
    case creationPlan::pxp:
      break;
  }
  return askPxP(ctx, now, gw, p);
}

Result<Client::created> Client::askPxP(const Context& ctx, Time now, const Addr& gw, const creationPlan& p) {
  auto opened = listenPacket(platform::Background(), "udp4", ":0");
  if (!opened) return opened.error();
  const std::shared_ptr<platform::net::PacketConn> uc = std::move(opened).value();
  // The socket closes on every way out, and early when ctx ends; the
  // 250 ms wait runs on the client's clock.
  struct closeOnExit {
    const std::shared_ptr<platform::net::PacketConn>& uc;
    ~closeOnExit() { (void)uc->Close(); }
  } close_on_exit{uc};
  // A child of ctx, so it ends after 250 ms or with ctx, whichever comes first. The UPnP fallback
  // uses ctx itself and keeps the rest of the 5 s.
  auto [wait, cancelWait] = platform::WithTimeout(ctx, kPxPWait, clock_);
  const cancelOnExit cancel_wait{cancelWait};
  const auto stopCloser = closeCloserOnContextDone(wait, uc);
  // Guards run in reverse order: the closer is stopped, then the wait cancelled, then the socket
  // closed. Cancelling first would set off the closer on the way out.
  struct stopOnExit {
    const std::function<bool()>& stop;
    ~stopOnExit() { (void)stop(); }
  } stop_closer{stopCloser};

  const AddrPort pxpAddr(gw, pxpPort_);
  const Addr myIP = p.internal.Address();
  const uint16_t localPort = p.internal.Port();
  // Only one protocol is asked. With both enabled, PCP is chosen when it alone was heard recently;
  // if both or neither were heard, PMP is asked.
  const bool pcpPreferred = !debug_.disablePCP() && (debug_.disablePMP() || (!p.recentPMP && p.recentPCP));
  auto pmp = std::make_shared<pmpMapping>();
  pmp->c = this;
  pmp->gw = pxpAddr;
  pmp->internal = p.internal;
  // Port 0 marks the mapping as half known: the address is there, the port is still to come.
  if (p.recentPMP) pmp->external = AddrPort(p.pmpPubIP, 0);
  if (pcpPreferred) {
    const auto pkt =
        buildPCPRequestMappingPacket(myIP, localPort, p.prevPort, kMapLifetimeSec, Addr::From4({}), p.nonce);
    // A failed write ends the attempt without trying UPnP. The error is not a no-mapping error, so
    // createMapping logs it.
    if (auto w = uc->WriteTo(pkt, pxpAddr); w.err) return w.err;
  } else {
    // PMP gives the public address and the port in separate answers, so the address is asked for
    // only when it is not already known.
    if (!pmp->external.IsValid()) {
      if (auto w = uc->WriteTo(buildPMPRequestPublicAddr(), pxpAddr); w.err) return w.err;
    }
    if (auto w = uc->WriteTo(buildPMPRequestMapping(localPort, p.prevPort, kMapLifetimeSec), pxpAddr); w.err) {
      return w.err;
    }
  }

  std::array<uint8_t, 1500> buf;
  for (;;) {
    auto r = uc->ReadFrom(buf);
    // The read normally fails because the closer shut the socket when the wait ended. A cancelled
    // ctx stops here; otherwise UPnP gets its turn.
    if (!r) {
      if (ctx.Err() == platform::ErrCanceled) return r.error();
      // The 250 ms passed (or ctx timed out and closed the socket).
      auto [external, got] = getUPnPPortMapping(ctx, gw, p.internal, p.prevPort);
      if (got) return finishCreation(now, external, false);
      return NoMappingError(ErrServicesNotFound);
    }
    // Unmap turns an IPv4-mapped IPv6 source into plain IPv4; without it the comparison with
    // pxpAddr would fail on such sockets.
    const AddrPort src(r->addr.Address().Unmap(), r->addr.Port());
    if (!src.IsValid()) continue;
    const std::span<const uint8_t> pkt(buf.data(), r->n);
    // Datagrams from other senders are not parsed, and reading goes on within the same 250 ms.
    if (src == pxpAddr && !pkt.empty()) {
      switch (pkt[0]) {
        case kPMPVersion: {
          auto [pres, parsed] = parsePMPResponse(pkt);
          if (!parsed) {
            logf_("unexpected PMP response: % 02x", pkt);
            continue;
          }
          if (pres.ResultCode.v != kPMPResultOK) {
            return NoMappingError(Errorf("PMP response Op=0x%x,Res=0x%x", pres.OpCode, pres.ResultCode.v));
          }
          if (pres.OpCode == kPMPOpReply + kPMPOpPublicAddr) {
            // Fills in the address and keeps the port, while the mapping answer below does the
            // reverse, so the two may arrive in either order.
            pmp->external = AddrPort(pres.PublicAddr, pmp->external.Port());
          }
          if (pres.OpCode == kPMPOpReply + kPMPOpMapUDP) {
            const Time t = clock_.Now();
            const Duration lifetime = Second * static_cast<int64_t>(pres.MappingValidSeconds);
            pmp->external = AddrPort(pmp->external.Address(), pres.ExternalPort);
            pmp->goodUntil = t.Add(lifetime);
            // Renewal falls due halfway through the granted lifetime: 7200 s granted means 3600 s
            // from now, leaving the other half for retries.
            pmp->renewAfter = t.Add(lifetime / 2);
            pmp->epoch = pres.SecondsSinceEpoch;
          }
          break;
        }
        case kPCPVersion: {
          // The nonce fills bytes 24 to 35, hence the minimum of 36. The size is tested first,
          // because a shorter datagram would leave bytes in buf that it did not write. A mismatch
          // is skipped rather than fatal, so the right answer can still arrive.
          if (pkt.size() < 36 || std::memcmp(&pkt[24], p.nonce.data(), p.nonce.size()) != 0) {
            logf_("ignoring PCP response with missing or mismatched nonce");
            continue;
          }
          auto pm = parsePCPMapResponse(pkt, clock_.Now());
          if (!pm) {
            logf_("failed to get PCP mapping: %v", pm.error());
            return NoMappingError(ErrServicesNotFound);
          }
          auto m = std::make_shared<pcpMapping>(std::move(pm).value());
          m->c = this;
          m->internal = p.internal;
          m->gw = pxpAddr;
          // Copied before the move, which leaves m empty.
          const AddrPort external = m->external;
          // False means that the client closed meanwhile. The mapping is already on its way to
          // release, so the result is empty but not an error.
          if (!store(std::move(m))) return created{};
          return finishCreation(now, external, false);
        }
        default:
          logf_("unknown PMP/PCP version number: %d %v", pkt[0], pkt);
          return NoMappingError(ErrServicesNotFound);
      }
    }
    // Done only when both halves are in. After a public address answer alone the port is still 0,
    // and the loop reads on.
    if (pmp->external.Address().IsValid() && pmp->external.Port() != 0) {
      const AddrPort external = pmp->external;
      if (!store(std::move(pmp))) return created{};
      return finishCreation(now, external, false);
    }
  }
}

bool Client::store(std::shared_ptr<const mapping> m) {
  std::shared_ptr<const mapping> release;
  bool stored;
  {
    platform::MutexLock l(mu_);
    stored = storeMappingLocked(std::move(m), &release);
  }
  // Runs after the lock is dropped; release is null when the mapping was stored, and then nothing
  // happens.
  releaseLater(std::move(release));
  return stored;
}

}  // namespace vd::portmapper
