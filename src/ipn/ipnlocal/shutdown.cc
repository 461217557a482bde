// Shutdown: queues and bus clients first, an ephemeral node's logout within
// 5 s, listeners and caches, the control client, the node view and the
// extensions, and the engine last.

#include "appc/appconnector.h"
#include "ipn/ipnlocal/expiry.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/serve_http.h"
#include "ipn/ipnlocal/serve_listeners.h"
#include "ipn/ipnlocal/serve_tls.h"
#include "platform/chan/event.h"
#include "util/testenv/testenv.h"

namespace vd::ipnlocal {

namespace {

const platform::Error errShuttingDown = platform::NewError("shutting down");
constexpr platform::Duration kEphemeralLogoutTimeout = 5 * platform::Second;
constexpr platform::Duration kTestTaskWait = 8 * platform::Second;

}  // namespace

void LocalBackend::Shutdown() {
  const deadlockCheckScope check(CheckDeadlocks());
  std::call_once(shutdownOnce, [this] { shutdown(); });
}

void LocalBackend::shutdown() {
  appcTask.Shutdown();
  peerWGStateQueue.Shutdown();
  if (eventClient) eventClient->Close();
  em->close();

  platform::CancelFunc cancel_logout = [] {};
  std::shared_ptr<controlclient::Client> client;
  std::vector<std::shared_ptr<localListener>> serve_listeners;
  {
    backendLock lock(mu);
    shutdownCalled = true;
    if (reconnectTimer) {
      reconnectTimer->Stop();
      reconnectTimer.reset();
    }
    stopComponentDebugTimersLocked();
    if (appConnector) appConnector->Close();
    appConnector.reset();
  }
  // The certificate refresh loop and renewals end outside the lock: their
  // tasks ask the backend for its state.
  if (const auto& stop = HookShutdownCertRefreshLoop().GetOrNil()) stop(*this);

  if ((loginFlags & controlclient::LoginEphemeral) != 0) {
    auto [logout_ctx, cancel] = platform::WithTimeout(ctx, kEphemeralLogoutTimeout, clock);
    cancel_logout = cancel;
    const platform::Time t0 = clock.Now();
    platform::Error err = Logout(logout_ctx, ipnauth::Unrestricted());
    const platform::Duration took = clock.Since(t0).Round(platform::Millisecond);
    if (err) {
      logf("failed to log out ephemeral node on shutdown after %v: %v", took, err);
    } else {
      logf("logged out ephemeral node on shutdown");
    }
  }

  {
    backendLock lock(mu);
    client = cc;
    closePeerAPIListenersLocked();
    serve_listeners = closeServeListenersLocked();
    if (notifyCancel) notifyCancel();
    closeDiskCacheLocked();
  }
  // Served connections and the proxies end outside the lock: their
  // requests may be waiting for it.
  for (auto& [text, p] : serveProxyHandlers->RemoveExcept({})) p->close();
  serveConns->CloseAll();
  serveForwards->CloseAll();

  // Each listener's task ends once its socket is closed or its back-off
  // wait sees the cancelled context.
  for (const auto& ln : serve_listeners) ln->Wait();
  WebClientShutdown();
  if (unregisterSysPolicyWatch) unregisterSysPolicyWatch();
  if (client) client->Shutdown();

  ctxCancel(errShuttingDown);
  currentNode()->shutdown(errShuttingDown);
  extHost->Shutdown();
  {
    platform::MutexLock l(engineCloseMu);
    engineClosed = true;
  }
  e->Close();
  e->Done().Wait();

  if (testenv::InTest()) {
    auto ended = std::make_shared<platform::Event>();
    std::function<void()> unregister = taskTracker.AddDoneCallback([ended] { ended->Set(); });
    const platform::Time deadline = platform::Time::Now().Add(kTestTaskWait);
    for (;;) {
      ended->Reset();
      if (taskTracker.RunningTasks() == 0) break;
      const platform::Duration left = deadline.Sub(platform::Time::Now());
      if (left <= platform::Duration(0)) break;
      (void)ended->WaitFor(left);  // woken by a task's end or the deadline; the loop checks which
    }
    unregister();
  }
  cancel_logout();
}

}  // namespace vd::ipnlocal
