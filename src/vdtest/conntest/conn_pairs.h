// Connected pairs of Conns for tests: the first end and the second end of
// one connection, each readable and writable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/net/conn.h"

namespace vd::vdtest {

using ConnPair = std::pair<std::unique_ptr<platform::net::Conn>, std::unique_ptr<platform::net::Conn>>;

// A TCP connection over loopback (127.0.0.1, port 0): the dialling end, then
// the accepted one.
ConnPair TCPPair();

// TLS over a pair of another kind, handshake done: the client over the first
// end, the server over the second, with a certificate of a test authority
// for "conn.test". Both ends are null when the handshake fails.
ConnPair TLSPair(ConnPair inner);

// Two connected blocking stream sockets (socketpair), for tests that need
// no network. Close shuts the socket down, which wakes a blocked Read;
// deadlines are not supported (the setters do nothing), so this is no Conn
// for the conformance suite.
ConnPair SocketPair();

// A port of 127.0.0.1 that the system chose, held by one socket for as long
// as this lives; the three kinds below differ in how the socket holds it.
class HeldLoopbackPort {
 public:
  ~HeldLoopbackPort();
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;

  uint16_t Port() const { return port_; }
  std::string Addr() const;  // "127.0.0.1:port"

 protected:
  // A socket of the type, SO_REUSEADDR set first when asked and connected to
  // its own address when asked; fatal on failure (named by what), as a test
  // cannot go on without it.
  HeldLoopbackPort(const char* what, int type, bool reuse_addr, bool connect_self);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback TCP port that refuses every connection for as long as this
// lives: a socket bound to 127.0.0.1 that never listens holds the port, so
// no other socket of this or another process can take it and accept a dial
// meant to fail (as a listener closed at once may, its port being free).
class RefusingTCPPort : public HeldLoopbackPort {
 public:
  RefusingTCPPort();
};

// A loopback TCP port kept for a listener that the code under test opens on
// it by number, for as long as this lives: a socket bound to 127.0.0.1 with
// SO_REUSEADDR that never listens holds the port, so no socket of this or
// another process that binds port 0 or connects is given it (as one may be
// the port of a listener closed at once, before the code under test binds
// it), while a listener that sets SO_REUSEADDR too (as platform::net's
// listeners do) binds and listens on it. Before that listener binds and once
// it closes, the port refuses every connection, as a RefusingTCPPort does.
class ReservedTCPPort : public HeldLoopbackPort {
 public:
  ReservedTCPPort();
};

// A loopback UDP port that refuses every datagram for as long as this
// lives: a socket bound to 127.0.0.1 and connected to its own address holds
// the port, and the system answers a datagram from any other address with
// "port unreachable", as for a port nothing holds; but no other socket can
// be given the port meanwhile and take datagrams meant to be refused.
class RefusingUDPPort : public HeldLoopbackPort {
 public:
  RefusingUDPPort();
};

}  // namespace vd::vdtest
