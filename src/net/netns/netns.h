// Sockets of the node's own connections to the outside world (control,
// relay and log servers, bootstrap DNS, port mapping) leave through the
// interface that holds the machine's default route, never through a tunnel
// whose routes would attract them: each socket is bound to its family's
// default-route interface after it is created and before it connects or
// binds (on Linux with SO_BINDTOIFINDEX). Loopback destinations are left
// alone. Optionally, with the bind-by-route switch, a socket is bound to the
// interface the routes choose for its destination instead, unless that is
// the product's own tunnel.
//
// The knob VD_NO_BIND_TO_INTERFACE switches the binding off process-wide:
// every socket is then left alone. On Linux a socket bound to an interface
// sends even to loopback destinations out of that interface and receives
// only what arrives on it, so a node whose servers all listen on loopback (a
// local test network) reaches none of them from its own UDP sockets (its
// STUN probes, for one) unless the binding is off.
//
// Dialers made here also pass through a SOCKS5 proxy that the environment
// names (ALL_PROXY, with NO_PROXY exceptions).
#pragma once

#include <memory>
#include <string>

#include "net/netmon/monitor.h"
#include "net/netx/netx.h"
#include "platform/net/dial.h"
#include "types/logger/logger.h"

namespace vd::netns {

using netx::ConnPtr;
using platform::Context;
using platform::Error;
using platform::Result;

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<ConnPtr> DialContext(const Context& ctx, const std::string& network, const std::string& address) = 0;
  Result<ConnPtr> Dial(const std::string& network, const std::string& address) {
    return DialContext(platform::Background(), network, address);
  }
};

// A platform dialer as a Dialer.
std::shared_ptr<Dialer> SystemDialer(platform::net::Dialer d);

// d with the socket hook of control in front of any hook it has, then
// passed through the SOCKS wrapper. A null monitor is a programming error
// and stops the process.
std::shared_ptr<Dialer> FromDialer(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon, platform::net::Dialer d);
// FromDialer over a new system dialer with a 30 s TCP keep-alive.
std::shared_ptr<Dialer> NewDialer(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon);
// A listen configuration whose sockets get the same binding.
platform::net::ListenConfig Listener(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon);

// The socket hook: binds each new socket as described above. An error fails
// the socket's dial or listen.
platform::net::SocketControl control(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon);

// Switches binding by route on or off for every socket made from now on.
void SetBindToInterfaceByRoute(bool on);

// The dial function of a Dialer.
netx::DialFunc DialFuncOf(std::shared_ptr<Dialer> d);

// Wraps d for the SOCKS5 proxy named by all_proxy ("socks5://" or
// "socks5h://", port 1080 unless given, user and password from the URL);
// hosts that no_proxy names go directly through d. Any other setting gives
// d back unchanged.
std::shared_ptr<Dialer> WrapSocks(std::shared_ptr<Dialer> d, const std::string& all_proxy, const std::string& no_proxy);

// Registers VD_BIND_TO_INTERFACE_BY_ROUTE and VD_NO_BIND_TO_INTERFACE and
// sets the SOCKS wrapper to read the environment (once per process); the
// program's start calls it.
void Register();

// Whether an address ("host:port" or a bare host) is a loopback name or
// literal.
bool isLocalhost(const std::string& address);

}  // namespace vd::netns
