// The host listeners of served ports on the node's addresses, and the
// backend's reconciliation of them with the served ports.

#include "ipn/ipnlocal/serve_listeners.h"

#include <set>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "platform/log/bug.h"
#include "platform/net/dial.h"
#include "platform/net/errors.h"

namespace vd::ipnlocal {

using platform::Error;
using platform::net::AddrPort;

namespace {

constexpr platform::Duration kServeListenerMaxBackoff = 30 * platform::Second;

}  // namespace

// bo is given logf before logf_ moves it away. Members are initialised in the order the class
// declares them, whatever the order here, so bo has to stay declared ahead of logf_.
localListener::localListener(const platform::Context& parent, AddrPort ap_, logger::Logf logf, Handler handler,
                             Spawner spawn, OnHostTest on_host, const std::string& backoff_name)
    : ap(std::move(ap_)),
      bo(backoff_name, logf, kServeListenerMaxBackoff),
      logf_(std::move(logf)),
      handler_(std::move(handler)),
      spawn_(std::move(spawn)),
      on_host_(std::move(on_host)) {
  // A child context: Close stops this listener without touching the parent, and the end of the
  // parent stops it too.
  auto [ctx, cancel] = platform::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Binds, accepts until an error and binds again, until the context ends. It blocks for the
// listener's whole life, so the backend runs it as a task.
void localListener::Run() {
  // Sets done_ on each way out of Run, so a waiter does not depend on which return was taken.
  struct markDone {
    platform::Event& e;
    ~markDone() { e.Set(); }
  } mark{done_};
  const std::string network = ap.Address().Is4() ? "tcp4" : "tcp6";
  // AddrPort's text brackets an IPv6 address.
  const std::string address = ap.String();
  for (;;) {
    // A Close during the back-off is noticed here, before another bind is tried.
    if (ctx_.Err()) {
      logf_("localListener context closed before binding");
      return;
    }
    platform::net::ListenConfig lc;
    auto bound = lc.Listen(ctx_, network, address);
    if (!bound.ok()) {
      // A failed bind is reported when the host is known to have the address; otherwise it is
      // retried without a log line.
      if (shouldWarnAboutListenError(bound.error())) {
        logf_("localListener failed to listen on %v, backing off: %v", ap, bound.error());
      }
      bo.BackOff(ctx_, bound.error());
      continue;
    }
    std::shared_ptr<platform::net::Listener> ln = std::move(*bound);
    // Stored so that Close can shut the socket and wake Accept. Run stores first and then checks
    // the context, while Close cancels first and then empties the slot, so whichever order they
    // meet in, one of them closes the socket.
    closeListener_.Store(ln);
    // A Close between the bind and the store found the slot empty: the
    // socket is closed here instead, so accepting ends at once.
    if (ctx_.Err()) {
      if (auto mine = closeListener_.Swap(nullptr)) (void)mine->Close();
    }
    logf_("listening on %v", ap);
    Error err = handleListenersAccept(*ln);
    if (ctx_.Err()) return;
    logf_("localListener accept error, retrying: %v", err);
    // The failed socket is closed before the next bind takes the port.
    if (closeListener_.CompareAndSwap(ln, nullptr)) (void)ln->Close();
  }
}

Error localListener::handleListenersAccept(platform::net::Listener& ln) {
  for (;;) {
    auto c = ln.Accept();
    if (!c.ok()) return c.error();
    // The handler gets its own task, so a slow connection does not delay the next Accept. The
    // lambda is mutable because it moves the connection out of its capture.
    spawn_([handler = handler_, conn = std::move(*c)]() mutable { (void)handler(std::move(conn)); });
  }
}

// Cancelling has to come first: if the slot were emptied before, Run could store a fresh socket,
// find the context still live and go on accepting. The swap hands the socket to one caller, so a
// second Close does nothing more. Close does not wait for Run to return.
Error localListener::Close() {
  cancel_();
  if (auto ln = closeListener_.Swap(nullptr)) (void)ln->Close();
  return {};
}

bool localListener::shouldWarnAboutListenError(const Error&) const { return on_host_ && on_host_(ap.Address()); }

std::shared_ptr<localListener> LocalBackend::newServeListener(const platform::Context& parent, const AddrPort& ap,
                                                              logger::Logf lf) {
  // The backend's map owns the listener and the listener owns this handler, so a strong pointer
  // here would keep both alive for good.
  std::weak_ptr<LocalBackend> weak = weak_from_this();
  auto handler = [weak, ap, lf](std::unique_ptr<platform::net::Conn> c) -> Error {
    const AddrPort src = c->RemoteAddr().IPPort();
    std::shared_ptr<LocalBackend> b = weak.lock();
    ConnHandler h;
    // Looked up for each connection and not once at the bind, so a listener that stays open
    // follows changes of the configuration. h also stays empty when the backend is gone.
    if (b) h = b->TCPHandlerForDst(src, ap).first;
    if (!h) {
      // The serve configuration changed under the listener.
      platform::log::PeerBug(lf, "ipnlocal.localServe.noHandler", "local-serve: no handler for %v to port %v", src, ap.Port());
      (void)c->Close();  // nobody serves it: the client sees the connection end
      return {};
    }
    return h(std::move(c));
  };
  return std::make_shared<localListener>(parent, ap, lf, std::move(handler), hostListenerSpawner(),
                                         hostListenerOnHost());
}

std::function<void(platform::Task t)> LocalBackend::hostListenerSpawner() {
  return [weak = weak_from_this()](platform::Task t) {
    // With the backend gone the task is dropped without running, together with the connection it
    // holds.
    if (std::shared_ptr<LocalBackend> b = weak.lock()) b->taskTracker.Spawn(std::move(t));
  };
}

std::function<bool(const platform::net::Addr& ip)> LocalBackend::hostListenerOnHost() {
  return [weak = weak_from_this()](const platform::net::Addr& ip) {
    std::shared_ptr<LocalBackend> b = weak.lock();
    // When the interfaces are not known the answer is false, so a failed bind stays unreported.
    if (!b || !b->sys.NetMon.IsSet() || !b->sys.NetMon.Get()) return false;
    netmon::StatePtr st = b->sys.NetMon.Get()->InterfaceState();
    if (!st) return false;
    for (const auto& [name, prefixes] : st->InterfaceIPs) {
      for (const platform::net::Prefix& p : prefixes) {
        if (p.Address() == ip) return true;
      }
    }
    return false;
  };
}

void LocalBackend::updateServeTCPPortNetMapAddrListenersLocked(const std::vector<uint16_t>& ports) {
  if (sys.IsNetstack()) return;
  const std::set<uint16_t> served(ports.begin(), ports.end());
  // Closing comes before the network map is looked at, so ports that are no longer served are
  // released even when there is no map.
  for (auto it = serveListeners.begin(); it != serveListeners.end();) {
    if (served.contains(it->first.Port())) {
      ++it;
      continue;
    }
    logf("closing listener %v", it->first);
    (void)it->second->Close();
    it = serveListeners.erase(it);
  }
  std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  if (!nm) {
    logf("netMap is nil");
    return;
  }
  if (!nm->SelfNode.valid()) {
    logf("netMap SelfNode is nil");
    return;
  }
  for (const platform::net::Prefix& p : nm->SelfNode.Addresses()) {
    for (uint16_t port : ports) {
      const AddrPort ap(p.Address(), port);
      // Makes repeated calls harmless: two addresses and ports 80 and 443 give four listeners, and
      // a second call with the same input adds none and leaves the open ones undisturbed.
      if (serveListeners.contains(ap)) continue;
      std::shared_ptr<localListener> ln = newServeListener(platform::Background(), ap, logf);
      serveListeners.emplace(ap, ln);
      // The task shares ownership, so the listener stays valid until Run returns, even after its
      // entry has left the map.
      taskTracker.Spawn([ln] { ln->Run(); });
    }
  }
}

// Close does not wait, so a Run may still be finishing when this returns. The result keeps the
// listeners within the caller's reach after the map is emptied.
std::vector<std::shared_ptr<localListener>> LocalBackend::closeServeListenersLocked() {
  std::vector<std::shared_ptr<localListener>> closed;
  for (auto& [ap, ln] : serveListeners) {
    (void)ln->Close();
    closed.push_back(ln);
  }
  serveListeners.clear();
  return closed;
}

}  // namespace vd::ipnlocal
