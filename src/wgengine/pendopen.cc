// Pending-open tracking and connection-reject diagnosis: why a TCP open
// toward a peer got no answer, told in the log. Nothing here delays or
// changes a packet, except that a peer's refusal is taken out of the
// inbound stream.
#include "platform/fmt/fmt.h"
#include "wgengine/userspace.h"

namespace vd::wgengine {

using filter::Response;
using flowtrack::Tuple;
using packet::VeldrosinRejectReason;
using platform::net::Prefix;

namespace {

// How long an outbound SYN waits for its SYN-ACK or reset.
constexpr platform::Duration kOpenTimeout = 5 * platform::Second;

}  // namespace

Response userspaceEngine::trackOpenPostFilterOut(packet::Parsed& p, vdtun::Wrapper&) {
  // The fast path: every packet but a first SYN leaves on these two tests.
  if (p.IPProto != ipproto::TCP || (p.TCPFlags & packet::TCPSynAck) != packet::TCPSyn) return Response::Accept;
  const Tuple flow = flowtrack::MakeTuple(ipproto::TCP, p.Src, p.Dst);
  platform::MutexLock l(mu_);
  // A retransmitted SYN neither restarts the wait nor adds one.
  auto [it, fresh] = pendOpen_.try_emplace(flow);
  if (!fresh) return Response::Accept;
  it->second.gen = ++pendOpenGen_;
  pendOpenDeadlines_.push_back({clock_.Now().Add(kOpenTimeout), flow, it->second.gen});
  if (!pendOpenTimerArmed_) armOpenTimerLocked(kOpenTimeout);
  return Response::Accept;
}

Response userspaceEngine::trackOpenPreFilterIn(packet::Parsed& p, vdtun::Wrapper&) {
  if (p.IPProto == ipproto::VDMP) {
    const std::optional<packet::VeldrosinRejectedHeader> rej = packet::AsVeldrosinRejectedHeader(p);
    if (!rej) return Response::Accept;  // another kind of in-band message
    // The refused flow in its outbound direction.
    const Tuple flow = flowtrack::MakeTuple(rej->Proto, rej->Src, rej->Dst);
    if (rej->MaybeBroken) {
      noteFlowProblemFromPeer(flow, rej->Reason);
    } else if (removeFlow(flow)) {
      logf_("open-conn-track: flow %v %v > %v rejected due to %v", rej->Proto.String(), rej->Src.String(),
            rej->Dst.String(), rej->Reason.String());
    }
    // The wrapper's own handling of an unknown transit address needs the
    // message further on; every other refusal ends here.
    return rej->Reason == packet::RejectedDueToUnknownTransitIP ? Response::Accept : Response::DropSilently;
  }
  if (p.IPProto != ipproto::TCP || (p.TCPFlags & (packet::TCPSyn | packet::TCPRst)) == 0) return Response::Accept;
  const Tuple flow = flowtrack::MakeTuple(ipproto::TCP, p.Dst, p.Src);
  if (removeFlow(flow) && (p.TCPFlags & packet::TCPRst) != 0) {
    logf_("open-conn-track: flow TCP %v got RST by peer", flow.String());
  }
  return Response::Accept;
}

bool userspaceEngine::removeFlow(const Tuple& t) {
  platform::MutexLock l(mu_);
  if (pendOpen_.erase(t) == 0) return false;
  if (pendOpen_.empty()) {
    // Nothing waits any more: the queued deadlines are all stale.
    pendOpenDeadlines_.clear();
    if (pendOpenTimerArmed_) pendOpenTimer_->Stop();
    pendOpenTimerArmed_ = false;
  }
  return true;
}

void userspaceEngine::noteFlowProblemFromPeer(const Tuple& t, VeldrosinRejectReason reason) {
  platform::MutexLock l(mu_);
  if (auto it = pendOpen_.find(t); it != pendOpen_.end()) it->second.problem = reason;
}

void userspaceEngine::armOpenTimerLocked(platform::Duration d) {
  pendOpenTimerArmed_ = true;
  if (pendOpenTimer_) {
    pendOpenTimer_->Reset(d);
    return;
  }
  pendOpenTimer_ = clock_.AfterFunc(d, [g = timerGuard_] { g->Run([](userspaceEngine& e) { e.onOpenTimeout(); }); });
}

void userspaceEngine::onOpenTimeout() {
  std::vector<std::pair<Tuple, VeldrosinRejectReason>> due;
  {
    platform::MutexLock l(mu_);
    pendOpenTimerArmed_ = false;
    const platform::Time now = clock_.Now();
    while (!pendOpenDeadlines_.empty() && !pendOpenDeadlines_.front().at.After(now)) {
      const pendingOpenDeadline& d = pendOpenDeadlines_.front();
      // A deadline whose flow was answered, or answered and opened again
      // (a newer generation), is stale.
      if (auto it = pendOpen_.find(d.flow); it != pendOpen_.end() && it->second.gen == d.gen) {
        due.emplace_back(d.flow, it->second.problem);
        pendOpen_.erase(it);
      }
      pendOpenDeadlines_.pop_front();
    }
    if (!pendOpenDeadlines_.empty()) armOpenTimerLocked(pendOpenDeadlines_.front().at.Sub(now));
  }
  // The diagnosis calls the backend's lookup, the device and the peer
  // transport: never with mu_ held.
  for (const auto& [flow, problem] : due) diagnoseOpenTimeout(flow, problem);
}

void userspaceEngine::diagnoseOpenTimeout(const Tuple& flow, VeldrosinRejectReason problem) {
  const std::string f = flow.String();
  if (!problem.IsZero()) {
    logf_("open-conn-track: timeout opening %v; peer reported problem: %v", f, problem.String());
  }
  const auto [pip, found] = peerForIP(flow.DstAddr());
  if (!found || !pip.Node.valid()) {
    logf_("open-conn-track: timeout opening %v; no associated peer node", f);
    return;
  }
  const veldcfg::Node& n = *pip.Node.get();
  const std::string who = n.Key.ShortString();
  if (!n.rare->IsWireGuardOnly) {
    if (n.DiscoKey.IsZero()) {
      logf_("open-conn-track: timeout opening %v; peer node %v running pre-0.100", f, who);
      return;
    }
    if (n.HomeDERP == 0) {
      logf_("open-conn-track: timeout opening %v; peer node %v not connected to any DERP relay", f, who);
      return;
    }
  }
  if (peerByKey(n.Key)) {
    std::string online = "?";
    if (n.rare->IsWireGuardOnly) {
      online = "wg";
    } else if (n.Online) {
      online = *n.Online ? "yes" : "no";
    }
    if (n.LastSeen && online != "yes") online += ", lastseen=" + durFmt(*n.LastSeen);
    logf_("open-conn-track: timeout opening %v to node %v; online=%v, lastRecv=%v", f, who, online,
          conn_->LastRecvActivityOfNodeKey(n.Key));
    return;
  }
  for (const Prefix& p : n.AllowedIPs) {
    // A default route names no particular target.
    if (p.Bits() != 0 && p.Contains(flow.DstAddr())) {
      logf_("open-conn-track: timeout opening %v; target node %v in netmap but unknown to WireGuard", f, who);
      return;
    }
  }
}

std::string userspaceEngine::durFmt(platform::Time t) const {
  if (t.IsZero()) return "never";
  const platform::Duration d = clock_.Since(t).Round(platform::Second);
  if (d < 10 * platform::Minute) return "recent";
  return d.String();
}

size_t EngineTestPeer::pendingOpens(Engine& e) {
  auto& u = static_cast<userspaceEngine&>(e);
  platform::MutexLock l(u.mu_);
  return u.pendOpen_.size();
}

std::string EngineTestPeer::durFmt(Engine& e, platform::Time t) { return static_cast<userspaceEngine&>(e).durFmt(t); }

}  // namespace vd::wgengine
