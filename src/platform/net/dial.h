// Listening and dialing by network name and address text, as the system's
// callers write them: Listen("tcp", "127.0.0.1:0"), ListenPacket("udp4",
// ":0"), Dial(ctx, "tcp", "example.com:443").
//
// Networks: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", and for
// ListenPacket the raw ICMP networks of ip.h. An empty or
// unspecified host listens on every address (dual-stack for "tcp"/"udp" where
// IPv6 exists; the listener then reports "[::]:port"); port 0 picks a free
// port. Host names are resolved with the system resolver (getaddrinfo); a
// dial with a deadline or a context runs the lookup on a thread of its own
// and stops waiting for it when the dial ends. Dialing tries each address in
// the resolver's order until one connects. Ports are decimal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/conn.h"
#include "platform/net/syscalls.h"
#include "platform/net/udp.h"

namespace vd::platform {
class Context;
}

namespace vd::platform::net {

// Splits "host:port", "[host]:port" or "[host%zone]:port"; errors read like
// "address 1.2.3.4: missing port in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "host:port", with square brackets when host holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Called with each new socket before it binds or connects (to set a mark or
// bind to a device). An error aborts the listen or dial.
using SocketControl = std::function<Error(const std::string& network, const std::string& address, int fd)>;

struct ListenConfig {
  // The system-call table; null means OsSysCalls().
  SysCalls* sys = nullptr;
  SocketControl control{};
  // SO_REUSEPORT before the bind: several sockets may listen on one address,
  // and the system spreads the arriving connections or datagrams over them
  // by flow (one socket per serving thread). Any socket of the same user
  // that sets it may join, another program's too: for UDP even a client's
  // socket bound to port 0 may be given the port, and, connected to it,
  // then receives its own datagrams.
  bool reuse_port = false;

  Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address) const;
  Result<std::unique_ptr<PacketConn>> ListenPacket(std::string_view network, std::string_view address) const;
  // ListenPacket also opens raw ICMP sockets ("ip4:icmp", "ip6:icmp"; see
  // ip.h), whose address is an IP address without a port ("0.0.0.0", "::";
  // empty: any).
  // ListenUDP: ListenPacket for "udp", "udp4" and "udp6", keeping the
  // concrete type.
  Result<std::unique_ptr<UDPConn>> ListenUDP(std::string_view network, std::string_view address) const;

  // A datagram ICMP socket (ip.h) of network "udp4" or "udp6" on an IP
  // address without a port.
  Result<std::unique_ptr<PacketConn>> ListenICMPDatagram(std::string_view network, std::string_view address) const;

  // The same with a context, as callers that pass one down write them: an
  // already ended context fails the call ("listen udp4 :0: operation was
  // canceled"); a live one changes nothing (binding does not block).
  Result<std::unique_ptr<Listener>> Listen(const Context& ctx, std::string_view network,
                                           std::string_view address) const;
  Result<std::unique_ptr<PacketConn>> ListenPacket(const Context& ctx, std::string_view network,
                                                   std::string_view address) const;
};

Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address);
Result<std::unique_ptr<PacketConn>> ListenPacket(std::string_view network, std::string_view address);

struct Dialer {
  SysCalls* sys = nullptr;
  SocketControl control{};
  // Limit on the whole dial (zero: none); the earlier of it and the
  // context's deadline applies.
  Duration timeout{};
  // Local address to bind before connecting (invalid: any).
  AddrPort local_addr{};
  // The TCP keep-alive period: idle time before the first probe and the
  // interval between probes. Zero: 15 s; negative: no keep-alive.
  Duration keep_alive{};

  // Connects, giving up when ctx ends or its deadline passes: the error then
  // Is ErrCanceled ("operation was canceled") or ErrDeadlineExceeded ("i/o
  // timeout") of this package, which also match the context's errors.
  Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view network, std::string_view address) const;
  // Connects before the absolute deadline (zero Time: none). Errors read
  // like "dial tcp 127.0.0.1:1: connect: connection refused".
  Result<std::unique_ptr<Conn>> DialUntil(std::string_view network, std::string_view address, Time deadline) const;
};

// Dialer().Dial.
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view network, std::string_view address);

// Resolves host for the network's family: a literal address as is, a name
// through the system resolver. Errors read like "lookup x.invalid: no such
// host".
Result<std::vector<Addr>> LookupHost(std::string_view network, std::string_view host);

}  // namespace vd::platform::net
