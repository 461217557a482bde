// Auto: the node's control client. Over a Direct client, which performs each
// single request to the coordination server, it runs three routines:
//  - the login routine registers and logs in whenever a login goal is set;
//  - the map routine keeps one streaming map poll open while logged in and
//    hands every map to the observer;
//  - the update routine sends a light map request whenever the node's own
//    facts (host and network information, endpoints, disco key,
//    key-authority head) changed.
// Each backs off after a failure (at most 30 s, ±50%), waits out a server's
// rate limit instead (at most 300 s), obeys a pause switch and restarts its
// step when its context is replaced. A map poll that ends is a failure like
// any other, whatever maps it delivered, unless it had stayed in sync for
// 30 s: then its end starts the back-off afresh.
//
// Statuses reach the observer in order on one task of the client's (the
// observer queue), never under the client's lock; of network-map statuses
// queued behind a busy observer only the newest is delivered (unless the
// node's "disable-skip-status-queue" switch is on). Incremental updates of
// a poll travel on the same queue and are waited for at most 2 s.
//
// Every method is thread-safe. The client's lock is never held across a
// request, a wait or an observer call, nor together with the Direct
// client's lock. After Shutdown statuses are dropped, optional updates
// return false, and Login, SetPaused and Shutdown do nothing.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "control/controlclient/client.h"
#include "control/controlclient/direct_api.h"
#include "control/controlclient/options.h"
#include "control/controlclient/rate_limit.h"
#include "control/controlclient/status.h"
#include "platform/chan/chan.h"
#include "platform/chan/event.h"
#include "platform/context/context.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"
#include "util/backoff/backoff.h"
#include "util/execqueue/execqueue.h"
#include "vdtime/clock.h"

namespace vd::controlclient {

// A login that is wanted and not yet complete. Compared by identity: a
// routine that took a goal sees it replaced when the client's goal is no
// longer the same record.
struct LoginGoal {
  LoginFlags flags = LoginDefault;
  // A URL the server handed out for the user to visit; empty for a fresh
  // login.
  std::string url;
};

class Auto final : public Client {
 public:
  // The client over a Direct client made from opts; the Direct client's
  // construction error when that fails.
  static platform::Result<std::unique_ptr<Auto>> New(const Options& opts);
  // The client over a request layer made by the caller; opts gives the
  // clock, log, observer, shut-down function and start flags.
  static std::unique_ptr<Auto> NewWithDirect(const Options& opts, std::unique_ptr<DirectAPI> direct);
  // Shuts down.
  ~Auto() override;

  bool AuthCantContinue() override EXCLUDES(mu_);
  int64_t ClientID() override { return direct_->ClientID(); }
  void Login(LoginFlags flags) override EXCLUDES(mu_);
  platform::Error Logout(const platform::Context& ctx) override EXCLUDES(mu_);
  void SetDiscoPublicKey(key::DiscoPublic k) override;
  void SetHostinfo(const veldcfg::Hostinfo* hi) override;
  void SetIPForwardingBroken(bool broken) override;
  void SetNetInfo(const veldcfg::NetInfo* ni) override;
  void UpdateEndpoints(const std::vector<veldcfg::Endpoint>& endpoints) override;
  void SetVKAHead(const std::string& head) override;
  void SetPaused(bool paused) override EXCLUDES(mu_);
  void Shutdown() override EXCLUDES(mu_);

  // Starts the three routines (once).
  void Start() EXCLUDES(mu_);
  // The request layer.
  DirectAPI& Direct() { return *direct_; }

 private:
  friend class mapRoutineState;

  Auto(const Options& opts, std::unique_ptr<DirectAPI> direct);

  void authRoutine() EXCLUDES(mu_);
  void mapRoutine() EXCLUDES(mu_);
  void updateRoutine() EXCLUDES(mu_);
  bool waitUnpause(const char* routine) EXCLUDES(mu_);
  void waitRetryAfter(const platform::Context& ctx, const char* routine, const rateLimitError& err);
  void updateControl() EXCLUDES(mu_);
  void restartMap() EXCLUDES(mu_);
  void cancelAuthCtxLocked() REQUIRES(mu_);
  void cancelMapCtxLocked() REQUIRES(mu_);

  // Queues a status for the observer; nm is kept only while logged in and
  // in the map poll.
  void sendStatus(const char* who, const platform::Error& err, const std::string& url,
                  std::shared_ptr<const netmap::NetworkMap> nm) EXCLUDES(mu_);
  void deliverStatus(const std::shared_ptr<const Status>& st) EXCLUDES(mu_);
  std::shared_ptr<const Status> lastStatus() EXCLUDES(statusMu_);
  // Runs one optional update of the observer on the observer queue and waits
  // for its answer at most 2 s; false when the observer lacks I, the client
  // is not logged in and polling, or the answer is late.
  template <class I, class F>
  bool updateOptional(F call) EXCLUDES(mu_);

  const std::unique_ptr<DirectAPI> direct_;
  const std::shared_ptr<const vdtime::Clock> clockSrc_;
  const vdtime::DefaultClock clock_;
  const logger::Logf logf_;
  Observer* const observer_;
  const std::function<void()> shutdownFn_;
  const platform::Chan<bool> updateCh_{1};

  platform::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  int64_t lastUpdateGen_ GUARDED_BY(mu_) = 0;
  bool paused_ GUARDED_BY(mu_) = false;
  std::vector<platform::Chan<bool>> unpauseWaiters_ GUARDED_BY(mu_);
  bool loggedIn_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const LoginGoal> loginGoal_ GUARDED_BY(mu_);
  bool inMapPoll_ GUARDED_BY(mu_) = false;
  platform::Context authCtx_ GUARDED_BY(mu_);
  platform::CancelFunc authCancel_ GUARDED_BY(mu_);
  platform::Context mapCtx_ GUARDED_BY(mu_);
  platform::CancelFunc mapCancel_ GUARDED_BY(mu_);

  // The status queued most recently and not yet delivered; its own lock so
  // that producers and the observer queue never wait for mu_.
  platform::Mutex statusMu_;
  std::shared_ptr<const Status> lastStatus_ GUARDED_BY(statusMu_);

  platform::Event authDone_, mapDone_, updateDone_;
  // Last: destroyed first, it waits for an observer call in progress, which
  // may still read the members above.
  execqueue::ExecQueue observerQueue_;
};

}  // namespace vd::controlclient
