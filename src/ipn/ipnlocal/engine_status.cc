// The engine's status reports: traffic totals, live peers and relay
// connections, and the node's own endpoints, which go on to the control
// client. A report with a live peer or relay is what moves a starting node
// to Running.

#include "ipn/ipnlocal/local.h"
#include "platform/log/bug.h"
#include "version/version.h"

namespace vd::ipnlocal {

void LocalBackend::setWgengineStatus(std::shared_ptr<const wgengine::Status> st, const platform::Error& err) {
  if (err) {
    logf("wgengine status error: %v", err);
    return;
  }
  if (!st) {
    platform::log::Bug(logf, "ipnlocal.engineStatus.nil", "non-error wgengine update with status=nil: %v", err);
    return;
  }
  backendLock lock(mu);
  // Reports can overtake each other on their way here; an older one is
  // stale.
  if (st->AsOf.Before(lastStatusTime)) return;
  lastStatusTime = st->AsOf;
  setWgengineStatusLocked(st);
}

void LocalBackend::setWgengineStatusLocked(const std::shared_ptr<const wgengine::Status>& st) {
  if (!st) return;
  engineStatus = parseWgStatusLocked(*st);
  const bool endpoints_changed = st->LocalAddrs != endpoints;
  if (endpoints_changed) endpoints = st->LocalAddrs;
  if (cc) {
    if (endpoints_changed) cc->UpdateEndpoints(endpoints);
    stateMachineLocked();
  }
  ipn::Notify n;
  n.Engine = std::make_shared<ipn::EngineStatus>(engineStatus);
  sendLocked(std::move(n));
}

ipn::EngineStatus LocalBackend::parseWgStatusLocked(const wgengine::Status& st) {
  ipn::EngineStatus es;
  std::string traffic, keys;
  for (const ipnstate::PeerStatusLite& p : st.Peers) {
    es.RBytes += p.RxBytes;
    es.WBytes += p.TxBytes;
    if (p.LastHandshake.IsZero()) continue;
    traffic += std::to_string(p.RxBytes) + "/" + std::to_string(p.TxBytes) + " ";
    keys += p.NodeKey.ShortString() + " ";
    es.LivePeers[p.NodeKey] = p;
    ++es.NumLive;
  }
  if (es.NumLive > 0) {
    keys.pop_back();
    traffic.pop_back();
    keyLogf("[v1] peer keys: %s", keys);
    statsLogf("[v1] v%v peers: %v", version::Long(), traffic);
  }
  es.LiveDERPs = st.DERPs;
  return es;
}

}  // namespace vd::ipnlocal
