// Listeners on the node's own addresses for served TCP ports. When the node
// runs over a real TUN device, a connection to one of its addresses may
// arrive through the host's network stack rather than the userspace stack;
// one host listener per node address and served port takes it and hands it
// to the same per-port handler the userspace stack uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/net/conn.h"
#include "platform/chan/event.h"
#include "platform/task/task.h"
#include "syncs/atomic_value.h"
#include "types/logger/logger.h"
#include "util/backoff/backoff.h"

namespace vd::ipnlocal {

// One host listener on one node address and port. Run binds, accepts and
// rebinds until Close; binding is retried with a growing delay (at most
// 30 s) while the address is not usable yet.
class localListener {
 public:
  // Serves one accepted connection; its result is ignored.
  using Handler = std::function<platform::Error(std::unique_ptr<platform::net::Conn> c)>;
  // Starts a task.
  using Spawner = std::function<void(platform::Task t)>;
  // Whether some host interface carries the address now.
  using OnHostTest = std::function<bool(const platform::net::Addr& ip)>;

  // backoff_name names the bind back-off in its log lines.
  localListener(const platform::Context& parent, platform::net::AddrPort ap, logger::Logf logf, Handler handler,
                Spawner spawn, OnHostTest on_host, const std::string& backoff_name = "serve-listener");
  localListener(const localListener&) = delete;
  localListener& operator=(const localListener&) = delete;

  // The loop; returns once the listener's context has ended. Call once.
  void Run();
  // Ends the listener: its context is cancelled and the bound socket (if
  // any) closed. Connections already handed over keep running. Always
  // succeeds; a second call only cancels again.
  platform::Error Close();
  // Blocks until Run has returned.
  void Wait() { done_.Wait(); }

  // Accepts until the socket fails; each connection goes to the handler on
  // a task of its own. Returns the accept error.
  platform::Error handleListenersAccept(platform::net::Listener& ln);
  // Whether a failed bind is worth a log line: only while a host interface
  // carries the address (before that, failing is expected).
  bool shouldWarnAboutListenError(const platform::Error& err) const;

  const platform::net::AddrPort ap;
  // The delay between failed binds; never reset.
  backoff::Backoff bo;

 private:
  platform::Context ctx_;
  platform::CancelFunc cancel_;
  const logger::Logf logf_;
  const Handler handler_;
  const Spawner spawn_;
  const OnHostTest on_host_;
  // The socket bound now; Close empties it before closing it.
  syncs::AtomicValue<std::shared_ptr<platform::net::Listener>> closeListener_;
  platform::Event done_;
};

}  // namespace vd::ipnlocal
