// Own endpoint discovery: re-STUN requests, one update at a time, the
// periodic refresh while the node is in use, and the stored endpoint list.
#include <cstdlib>

#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "net/netmon/interfaces.h"
#include "platform/fmt/fmt.h"
#include "vdtime/unit_duration.h"
#include "wgengine/rozivodod/endpoints.h"
#include "wgengine/rozivodod/knobs.h"
#include "wgengine/rozivodod/transport.h"

namespace vd::rozivodod {

namespace {

constexpr platform::Duration kSessionActiveTimeout = platform::Second * 45;

// VD_DEBUG_PRETENDPOINT, read once per process.
const std::vector<AddrPort>& pretendpoints() {
  static const std::vector<AddrPort> eps = [] {
    const char* v = std::getenv("VD_DEBUG_PRETENDPOINT");
    return v ? parsePretendpoints(v, logger::StdLogf()) : std::vector<AddrPort>{};
  }();
  return eps;
}

bool inVDTest() {
  const char* v = std::getenv("IN_VD_TEST");
  return v != nullptr && (std::string_view(v) == "true" || std::string_view(v) == "1");
}

}  // namespace

void Transport::ReSTUN(const std::string& why) {
  platform::MutexLock l(mu_);
  if (closed_) return;
  metricsOf().restunCalls->Add(1);
  if (privateKey_.IsZero() && everHadKey_) {
    logf_("rozivodod: ReSTUN(%q) ignored; stopped, no private key", why);
    return;
  }
  if (endpointsUpdateActive_) {
    if (why != wantEndpointsUpdate_) {
      wantEndpointsUpdate_ = why;
      dlogf("[v1] rozivodod: ReSTUN: endpoint update active, need another later (%q)", why);
    }
    return;
  }
  endpointsUpdateActive_ = true;
  // The update probes the network for seconds and takes mu_ in steps: it
  // runs on a task, never with mu_ held throughout.
  goTask([this, why] { updateEndpoints(why); });
}

void Transport::updateEndpoints(const std::string& why) {
  metricsOf().updateEndpoints->Add(1);
  dlogf("[v1] rozivodod: starting endpoint update (%s)", why);
  if (noV4Send_.load() && !onlyTCP443_.load()) {
    bool closed;
    {
      platform::MutexLock l(mu_);
      closed = closed_;
    }
    if (!closed) {
      logf_("rozivodod: last netcheck reported send error. Rebinding.");
      Rebind();
    }
  }
  auto eps = determineEndpoints();
  if (!eps.ok()) {
    logf_("rozivodod: endpoint update (%s) failed: %v", why, eps.error());
  } else if (setEndpoints(*eps)) {
    logf_("rozivodod: endpoints changed: %s", endpointsText(*eps));
    // Without mu_: the callback hands the endpoints to the backend.
    epFunc_(*eps);
  }
  endpointUpdateDone();
}

void Transport::endpointUpdateDone() {
  platform::MutexLock l(mu_);
  const std::string want = std::exchange(wantEndpointsUpdate_, "");
  if (!closed_) {
    if (!want.empty()) {
      goTask([this, want] { updateEndpoints(want); });
      return;  // the follow-up keeps the update marked active
    }
    if (shouldDoPeriodicReSTUNLocked()) {
      const auto d = vdtime::RandomDurationBetween(platform::Second * 20, platform::Second * 26);
      const bool debug = knobsOf().restunStopOnIdle();
      if (periodicReSTUNTimer_) {
        if (debug) logf_("resetting existing periodicSTUN to run in %v", d);
        periodicReSTUNTimer_->Reset(d);
      } else {
        if (debug) logf_("scheduling periodicSTUN to run in %v", d);
        // A firing that raced Close's Stop finds the transport closed (ReSTUN
        // checks closed_ under mu_) or gone (the weak pointer).
        periodicReSTUNTimer_ = clock_.AfterFunc(d, [weak = weak_from_this()] {
          if (auto c = weak.lock()) c->ReSTUN("periodic");
        });
      }
    } else {
      if (knobsOf().restunStopOnIdle()) logf_("periodic STUN idle");
      stopPeriodicReSTUNTimerLocked();
    }
  }
  endpointsUpdateActive_ = false;
  muCond_.SignalAll();
}

bool Transport::shouldDoPeriodicReSTUNLocked() {
  if (networkDown() || homeless_) return false;
  if (peersByID_.empty() || privateKey_.IsZero()) return false;
  if (idleFunc_) {
    const platform::Duration idle = idleFunc_();
    if (knobsOf().restunStopOnIdle()) {
      logf_("rozivodod: periodicReSTUN: idle for %v",
            platform::Duration((idle.Nanoseconds() + 500'000'000) / 1'000'000'000 * 1'000'000'000));
    }
    if (idle > kSessionActiveTimeout) return controlKnobs_ && controlKnobs_->ForceBackgroundSTUN.load();
  }
  return true;
}

void Transport::stopPeriodicReSTUNTimerLocked() {
  if (!periodicReSTUNTimer_) return;
  periodicReSTUNTimer_->Stop();
  periodicReSTUNTimer_.reset();
}

Result<std::vector<veldcfg::Endpoint>> Transport::determineEndpoints() {
  endpointSources s;
  if (portMapper_) {
    if (auto [ext, ok] = portMapper_->GetCachedMappingOrStartCreatingOne(); ok) s.portmap = ext;
  }
  auto report = updateNetInfo(connCtx_);
  if (!report.ok()) {
    logf_("rozivodod.Conn.determineEndpoints: updateNetInfo: %v", report.error());
    return report.error();
  }
  if (portMapper_ && !s.portmap) {
    // The probe may have completed a mapping meanwhile.
    if (auto [ext, ok] = portMapper_->GetCachedMappingOrStartCreatingOne(); ok) s.portmap = ext;
  }
  if (s.portmap) setNetInfoHavePortMap();
  std::tie(s.globalV4, s.globalV6) = (*report)->GetGlobalAddrs();
  s.mappingVariesByDestIP = (*report)->MappingVariesByDestIP.EqualBool(true);
  s.configuredPort = static_cast<uint16_t>(port_.load());
  s.pretend = pretendpoints();
  // A failure only means no cloud addresses this time.
  if (auto ips = cloudInfo_->GetPublicIPs(connCtx_)) s.cloudIPs = std::move(ips).value();
  s.port4 = pconn4_.LocalPort();
  s.port6 = pconn6_.LocalPort();
  {
    platform::MutexLock l(mu_);
    s.staticEndpoints = staticEndpoints_;
  }
  s.bound4 = pconn4_.LocalAddr().IPPort();
  if (s.bound4.Address().IsUnspecified()) {
    auto la = netmon::LocalAddresses();
    if (!la.ok()) return la.error();
    s.localAddrs = la->regular;
    s.loopbackAddrs = la->loopback;
  }
  s.omitLocal = knobsOf().omitLocalAddrs();
  return collectEndpoints(s, endpointTracker_, mono::Now());
}

bool Transport::setEndpoints(const std::vector<veldcfg::Endpoint>& eps) {
  const bool anySTUN = std::any_of(eps.begin(), eps.end(), [](const veldcfg::Endpoint& e) {
    return e.Type == veldcfg::EndpointType::EndpointSTUN;
  });
  platform::MutexLock l(mu_);
  if (!anySTUN && !derpMap_ && !inVDTest()) {
    dlogf("[v1] rozivodod: ignoring pre-DERP map, STUN-less endpoint update: %v", endpointsText(eps));
    return false;
  }
  lastEndpointsTime_ = clock_.Now();
  runEndpointRefreshedLocked();
  if (endpointSetsEqual(eps, lastEndpoints_)) return false;
  lastEndpoints_ = eps;
  return true;
}

std::vector<veldcfg::Endpoint> Transport::lastEndpoints() {
  platform::MutexLock l(mu_);
  return lastEndpoints_;
}

void Transport::SetStaticEndpoints(const std::vector<AddrPort>& eps) {
  {
    platform::MutexLock l(mu_);
    if (eps == staticEndpoints_) return;
    staticEndpoints_ = eps;
  }
  ReSTUN("static-endpoint-change");  // takes mu_ itself
}

}  // namespace vd::rozivodod
