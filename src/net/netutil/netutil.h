// Small network building blocks: the HTTP transport the node's own requests
// start from, a listener that yields one connection, two connection
// adapters, the parser and validator of advertised routes, and the names of
// the socket-statistics labels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/net/conn.h"
#include "platform/net/prefix.h"
#include "platform/sync/mutex.h"

namespace vd::netutil {

using platform::Error;
using platform::Result;
using platform::net::Conn;
using platform::net::Prefix;

// A transport with the node's defaults: proxy from the environment, dials
// limited to 30 s, idle connections closed after 90 s, TLS handshakes
// limited to 10 s.
std::unique_ptr<platform::http::Transport> NewDefaultTransport();

// A listener that hands out one connection once; its address is the
// placeholder "one-conn-listener". Accept and Close may race: exactly one
// of them takes the connection. Close drops it without closing it (the
// caller keeps ownership of what it never accepted through the returned
// object only when Accept got it).
std::unique_ptr<platform::net::Listener> NewOneConnListener(std::unique_ptr<Conn> c);

// A connection whose first reads return bytes already read from it (by a
// buffered reader that took the connection over); then reads go to the
// connection. Read must not be called from two tasks at once.
std::unique_ptr<Conn> NewDrainBufConn(std::unique_ptr<Conn> c, std::vector<uint8_t> buffered);

// A stream that reads, writes and closes.
class ReadWriteCloser : public platform::io::Reader, public platform::io::Writer {
 public:
  virtual Error Close() = 0;
};

// A connection whose Read, Write and Close go to rwc, and whose addresses
// and deadlines go to c.
std::unique_ptr<Conn> NewAltReadWriteCloserConn(std::shared_ptr<ReadWriteCloser> rwc, std::unique_ptr<Conn> c);

// Parses a comma-separated list of prefixes to advertise; with
// advertise_default_route, 0.0.0.0/0 and ::/0 join them. Sorted by length
// (shorter first), then address.
Result<std::vector<Prefix>> CalcAdvertiseRoutes(std::string_view advertise_routes, bool advertise_default_route);

// Checks a 4via6 prefix: in the via range, at least /96, site ID at most
// 0xffff.
Error ValidateViaPrefix(const Prefix& p);

// The socket-statistics labels.
enum class Label : uint8_t {
  ControlClientAuto = 0,
  ControlClientDialer = 1,
  DERPHTTPClient = 2,
  LogtailLogger = 3,
  DNSForwarderDoH = 4,
  DNSForwarderUDP = 5,
  NetcheckClient = 6,
  PortmapperClient = 7,
  RozivododConnUDP4 = 8,
  RozivododConnUDP6 = 9,
  NetlogLogger = 10,
  SockstatlogLogger = 11,
  DNSForwarderTCP = 12,
};
std::string String(Label l);

}  // namespace vd::netutil
