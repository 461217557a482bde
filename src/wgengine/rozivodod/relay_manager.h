// relayManager: the peer-relay manager of one transport. Its decisions are
// relayCore's; this class feeds the core its inputs, runs what it answers
// and keeps its one timer.
//
// Inputs are handed off: the caller (often holding the transport's mu or an
// endpoint's mu) queues the input under the manager's own lock and, when no
// run loop is running, starts one on a task. The run loop takes neither the
// transport's mu nor an endpoint's: what it answers goes to its env, which
// runs each send, call-me-maybe-via and path report in a task of its own.
// The loop exists only while inputs wait or some allocation or handshake
// is in progress; the server set and the generations outlive it.
//
// Lock order: the transport's mu, an endpoint's mu, then mu_; discoInfoMu_
// is taken alone or after the transport's mu. Close (idempotent) drops the
// pending inputs and the work in progress and waits for the loop.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>

#include "platform/clock/clock.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "types/logger/logger.h"
#include "vdtime/clock.h"
#include "wgengine/rozivodod/discoinfo.h"
#include "wgengine/rozivodod/relay_core.h"

namespace vd::rozivodod {

// Where the manager's answers go; each call must return without waiting on
// the transport's mu (hand the work to a task).
class relayManagerEnv {
 public:
  virtual ~relayManagerEnv() = default;
  virtual void relaySendAlloc(const relayActions::allocRequest& a) = 0;
  // The sends of one event, to be made in their order.
  virtual void relaySends(std::vector<relayActions::send> sends) = 0;
  virtual void relaySendCallMeMaybeVia(const relayActions::callMeMaybeVia& v) = 0;
  virtual void relayPathReady(const relayActions::ready& r) = 0;
  // The box key of this node's disco key with a relay server's.
  virtual key::DiscoShared relayShared(const key::DiscoPublic& server) = 0;
};

class relayManager {
 public:
  relayManager(relayHost* host, relayManagerEnv* env, vdtime::DefaultClock clock, logger::Logf logf,
               logger::Logf dlogf);
  ~relayManager() { Close(); }

  // ---- inputs
  void startUDPRelayPathDiscoveryFor(const endpointWithLastBest& wlb) EXCLUDES(mu_);
  void stopWork(const relayPeerPtr& ep) EXCLUDES(mu_);
  void handleDERPHomeChange(const key::NodePublic& k, uint16_t region) EXCLUDES(mu_);
  void handleRelayServersSet(std::set<candidatePeerRelay> servers) EXCLUDES(mu_);
  void handleRelayServerUpsert(const candidatePeerRelay& c) EXCLUDES(mu_);
  void handleRelayServerRemove(const key::NodePublic& k) EXCLUDES(mu_);
  // A disco message for the manager: an allocation response over a relay
  // region (relayServer names its sender), or a challenge, ping or
  // unmatched pong that came over the relay path from:vni.
  void handleRxDiscoMsg(const disco::Message& m, const key::NodePublic& relayServer, const key::DiscoPublic& sender,
                        const AddrPort& from, uint32_t vni) EXCLUDES(mu_);
  void handleCallMeMaybeVia(const endpointWithLastBest& wlb, const disco::CallMeMaybeVia& m) EXCLUDES(mu_);
  // The server set, as the run loop has it; waits for the loop (never call
  // with the transport's mu held). Empty once closed.
  std::set<candidatePeerRelay> getServers() EXCLUDES(mu_);

  // Read without the run loop.
  bool hasPeerRelayServers() const { return hasServers_.load(std::memory_order_acquire); }
  // The sealing record of a relay server that some handshake binds to.
  std::shared_ptr<const discoInfo> serverDiscoInfo(const key::DiscoPublic& k) const EXCLUDES(discoInfoMu_);

  void Close() EXCLUDES(mu_);

 private:
  using input = std::function<void(relayCore&, Time, relayActions&)>;
  void deliver(input in) EXCLUDES(mu_);
  void runLoop() EXCLUDES(mu_);
  void apply(relayActions& out) EXCLUDES(mu_, discoInfoMu_);
  void armTimer() EXCLUDES(mu_);

  // What the timer's function reaches: the manager until Close, which
  // waits for a running firing as it clears it.
  struct timerGate {
    platform::Mutex mu;
    relayManager* m GUARDED_BY(mu) = nullptr;
  };
  void timerFired(uint64_t gen) EXCLUDES(mu_);

  relayManagerEnv* const env_;
  const std::shared_ptr<timerGate> gate_ = std::make_shared<timerGate>();
  const vdtime::DefaultClock clock_;
  // Touched by the run loop alone.
  relayCore core_;
  std::atomic<bool> hasServers_{false};

  mutable platform::Mutex mu_;
  platform::CondVar cond_;
  std::deque<input> inputs_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<platform::TimerController> timer_ GUARDED_BY(mu_);
  std::optional<Time> armedFor_ GUARDED_BY(mu_);
  uint64_t timerGen_ GUARDED_BY(mu_) = 0;
  platform::WaitGroup loops_;

  mutable platform::Mutex discoInfoMu_;
  std::unordered_map<key::DiscoPublic, std::shared_ptr<const discoInfo>> discoInfoByServerDisco_
      GUARDED_BY(discoInfoMu_);
};

}  // namespace vd::rozivodod
