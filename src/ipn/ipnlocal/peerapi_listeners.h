// The peer API server as the backend's listeners use it: one listening
// socket per self address (in netstack-only mode only the first), an accept
// loop per listener, and connections handed over by the TCP/IP stack.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/net/conn.h"

namespace vd::ipnlocal {

class PeerAPIServer;

// One peer API listener, on one of the node's addresses.
struct peerAPIListener {
  platform::net::Addr ip;
  uint16_t port = 0;
  std::shared_ptr<PeerAPIServer> ps;
  // The listening socket; none for a listener that shares the first one's
  // port (its connections come from the TCP/IP stack).
  std::shared_ptr<platform::net::Listener> ln;
  std::string urlStr;  // "http://<ip>:<port>", IPv6 in brackets
};

class PeerAPIServer {
 public:
  virtual ~PeerAPIServer() = default;
  // A listening socket on ip, bound to the interface of that index (0: any).
  virtual platform::Result<std::unique_ptr<platform::net::Listener>> listen(const platform::net::Addr& ip,
                                                                            int if_index) = 0;
  // The accept loop of ln; returns once its socket is closed, at once for a
  // listener without one.
  virtual void serve(std::shared_ptr<peerAPIListener> ln) = 0;
  // Serves one connection the TCP/IP stack accepted for a listener's
  // address.
  virtual void ServeConn(const platform::net::AddrPort& src, std::unique_ptr<platform::net::Conn> c) = 0;
};

// Makes the peer API server; with_dns: the in-node resolver answers peers'
// DNS queries through it.
using PeerAPIServerFactory = std::function<std::shared_ptr<PeerAPIServer>(bool with_dns)>;

}  // namespace vd::ipnlocal
