/*
 * Turns each input into a closure, queues it under mu_, and lets at most one run loop at a time
 * apply the closures to the core in order. After each closure the loop publishes whether servers
 * exist, hands the core's answers to the env and re-arms the single timer, whose firing comes back
 * as one more queued closure. mu_ guards the queue, the loop flag and the timer state, while the
 * core is used without it. Close ends the cycle for good, and later inputs are dropped.
 */
#include "wgengine/rozivodod/relay_manager.h"

namespace vd::rozivodod {

relayManager::relayManager(relayHost* host, relayManagerEnv* env, vdtime::DefaultClock clock, logger::Logf logf,
                           logger::Logf dlogf)
    : env_(env), clock_(std::move(clock)), core_(host, std::move(logf), std::move(dlogf)) {
  platform::MutexLock l(gate_->mu);
  gate_->m = this;
}

// ---- inputs

void relayManager::startUDPRelayPathDiscoveryFor(const endpointWithLastBest& wlb) {
  deliver([wlb](relayCore& c, Time now, relayActions& out) { c.startDiscovery(wlb, now, out); });
}

void relayManager::stopWork(const relayPeerPtr& ep) {
  deliver([ep](relayCore& c, Time now, relayActions& out) { c.stopWork(ep.get(), now, out); });
}

void relayManager::handleDERPHomeChange(const key::NodePublic& k, uint16_t region) {
  deliver([k, region](relayCore& c, Time, relayActions&) { c.serverHomeChanged(k, region); });
}

void relayManager::handleRelayServersSet(std::set<candidatePeerRelay> servers) {
  deliver([s = std::move(servers)](relayCore& c, Time, relayActions&) { c.setServers(s); });
}

void relayManager::handleRelayServerUpsert(const candidatePeerRelay& cand) {
  deliver([cand](relayCore& c, Time, relayActions&) { c.upsertServer(cand); });
}

void relayManager::handleRelayServerRemove(const key::NodePublic& k) {
  deliver([k](relayCore& c, Time, relayActions&) { c.removeServer(k); });
}

void relayManager::handleRxDiscoMsg(const disco::Message& m, const key::NodePublic& relayServer,
                                    const key::DiscoPublic& sender, const AddrPort& from, uint32_t vni) {
  // Only the low 24 bits count, so 0x01007A12 and 0x007A12 reach the core as the same VNI.
  vni &= 0x00ffffff;
  if (const auto* r = std::get_if<disco::AllocateUDPRelayEndpointResponse>(&m)) {
    deliver([r = *r, relayServer](relayCore& c, Time now, relayActions& out) {
      c.allocResponse(relayServer, r, now, out);
    });
  } else if (const auto* ch = std::get_if<disco::BindUDPRelayEndpointChallenge>(&m)) {
    deliver([ch = *ch, sender, from, vni](relayCore& c, Time now, relayActions& out) {
      c.challenge(sender, from, vni, ch, now, out);
    });
  } else if (const auto* p = std::get_if<disco::Ping>(&m)) {
    deliver([p = *p, sender, from, vni](relayCore& c, Time now, relayActions& out) {
      c.relayedPing(sender, from, vni, p, now, out);
    });
  } else if (const auto* p = std::get_if<disco::Pong>(&m)) {
    deliver([p = *p, from, vni](relayCore& c, Time now, relayActions& out) { c.relayedPong(from, vni, p, now, out); });
  }
  // Any other message is not the manager's.
}

void relayManager::handleCallMeMaybeVia(const endpointWithLastBest& wlb, const disco::CallMeMaybeVia& m) {
  deliver([wlb, se = m.Endpoint](relayCore& c, Time now, relayActions& out) { c.callMeMaybeVia(wlb, se, now, out); });
}

// The request goes through the queue, so the answer reflects inputs this thread delivered earlier.
// The reply is shared because Close can let the waiter return while the loop still runs the
// closure.
std::set<candidatePeerRelay> relayManager::getServers() {
  struct reply {
    bool done = false;
    std::set<candidatePeerRelay> servers;
  };
  auto r = std::make_shared<reply>();
  deliver([this, r](relayCore& c, Time, relayActions&) {
    std::set<candidatePeerRelay> s = c.servers();
    platform::MutexLock l(mu_);
    r->servers = std::move(s);
    r->done = true;
    cond_.SignalAll();
  });
  platform::MutexLock l(mu_);
  cond_.Wait(mu_, [&]() REQUIRES(mu_) { return r->done || closed_; });
  return r->done ? std::move(r->servers) : std::set<candidatePeerRelay>();
}

std::shared_ptr<const discoInfo> relayManager::serverDiscoInfo(const key::DiscoPublic& k) const {
  platform::MutexLock l(discoInfoMu_);
  auto it = discoInfoByServerDisco_.find(k);
  return it == discoInfoByServerDisco_.end() ? nullptr : it->second;
}

void relayManager::Close() {
  {
    platform::MutexLock g(gate_->mu);
    gate_->m = nullptr;
  }
  {
    platform::MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    inputs_.clear();
    ++timerGen_;
    if (timer_) timer_->Stop();
    cond_.SignalAll();
  }
  // Waits without mu_, which the loop needs in order to see closed_ and leave. The records are
  // cleared only afterwards, because a last apply could still add one.
  loops_.Wait();
  platform::MutexLock l(discoInfoMu_);
  discoInfoByServerDisco_.clear();
}

// ---- the run loop

void relayManager::deliver(input in) {
  platform::MutexLock l(mu_);
  if (closed_) return;
  inputs_.push_back(std::move(in));
  if (running_) {
    // cond_ also serves getServers callers, so waking a single waiter could miss the loop.
    cond_.SignalAll();
    return;
  }
  running_ = true;
  // Started under mu_ after the closed_ test, so no new loop can begin once Close has set closed_
  // and gone on to wait.
  loops_.Go([this] { runLoop(); });
}

void relayManager::runLoop() {
  for (;;) {
    input in;
    {
      platform::MutexLock l(mu_);
      // Waits for inputs only while some work is in progress.
      cond_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || !inputs_.empty() || !core_.hasActiveWork(); });
      if (closed_ || inputs_.empty()) {
        // Falls in the same critical section that found the queue empty, so the next deliver
        // starts a new loop and no input is stranded.
        running_ = false;
        cond_.SignalAll();
        return;
      }
      in = std::move(inputs_.front());
      inputs_.pop_front();
    }
    relayActions out;
    // Runs without mu_, so callers can queue more meanwhile and the getServers closure can take
    // the lock itself.
    in(core_, clock_.Now(), out);
    hasServers_.store(core_.hasServers(), std::memory_order_release);
    apply(out);
    armTimer();
  }
}

void relayManager::apply(relayActions& out) {
  if (!out.sealNeeded.empty() || !out.sealReleased.empty()) {
    platform::MutexLock l(discoInfoMu_);
    // Releases go first, so a key in both lists ends up with a fresh record.
    for (const key::DiscoPublic& k : out.sealReleased) discoInfoByServerDisco_.erase(k);
    for (const key::DiscoPublic& k : out.sealNeeded) {
      auto di = std::make_shared<discoInfo>();
      di->discoKey = k;
      di->discoShort = k.ShortString();
      // Called with discoInfoMu_ held, so by the lock order the env must not take the transport's
      // mu here.
      di->sharedKey = env_->relayShared(k);
      discoInfoByServerDisco_[k] = std::move(di);
    }
  }
  for (const auto& a : out.allocs) env_->relaySendAlloc(a);
  if (!out.sends.empty()) env_->relaySends(std::move(out.sends));
  for (const auto& v : out.vias) env_->relaySendCallMeMaybeVia(v);
  for (const auto& r : out.readies) env_->relayPathReady(r);
}

void relayManager::armTimer() {
  const std::optional<Time> next = core_.nextWake();
  platform::MutexLock l(mu_);
  // An unchanged wake time, or still none, keeps the current timer as it is.
  if (closed_ || next == armedFor_) return;
  armedFor_ = next;
  // A firing that Stop came too late for carries the old number and is ignored by timerFired.
  const uint64_t gen = ++timerGen_;
  if (timer_) timer_->Stop();
  timer_ = nullptr;
  if (!next) return;
  platform::Duration d = next->Sub(clock_.Now());
  // A wake that is 2 s overdue gives -2 s, raised to zero so that it is due at once.
  if (d.Nanoseconds() < 0) d = platform::Duration();
  // Captures the gate rather than this, so a firing that outlives the manager finds a null m.
  timer_ = clock_.AfterFunc(d, [gate = gate_, gen] {
    platform::MutexLock g(gate->mu);
    if (gate->m) gate->m->timerFired(gen);
  });
}

void relayManager::timerFired(uint64_t gen) {
  {
    platform::MutexLock l(mu_);
    if (gen != timerGen_) return;
    // Forgets the spent timer. Otherwise, if the core named the same wake time again, armTimer
    // would take it as still armed and set nothing.
    armedFor_.reset();
  }
  deliver([](relayCore& c, Time now, relayActions& out) { c.wake(now, out); });
}

}  // namespace vd::rozivodod
