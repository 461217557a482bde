// Forwarding a served TCP port's connections to their target on the host:
// the target dialled through the node's own network (or a Unix socket), an
// optional PROXY protocol header that names the client, and the bytes
// copied both ways until either side ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipn/ipnlocal/serve_conns.h"
#include "ipn/ipnlocal/serve_http.h"
#include "ipn/ipnlocal/serve_proxy.h"
#include "ipn/serve.h"
#include "platform/error/error.h"
#include "platform/net/conn.h"
#include "platform/net/prefix.h"
#include "platform/time/time.h"
#include "platform/tls/tls.h"

namespace vd::proxymap {
class Mapper;
}

namespace vd::ipnlocal {

// What a forward needs from the backend.
struct serveTCPForwardDeps {
  // logf, the system dialer and the local API's socket path (for "unix:").
  serveProxyDeps dial;
  // The self node's addresses: the PROXY header's destination.
  std::vector<platform::net::Prefix> self_addresses;
  // Told which client a loopback target's connection stands for; may be null.
  proxymap::Mapper* mapper = nullptr;
  platform::Duration dial_timeout = 10 * platform::Second;
  // Set: the client's TLS is terminated with this configuration before the
  // bytes are forwarded (the handshake runs on the first copy).
  std::optional<platform::tls::Config> terminate_tls;
  // The forwards under way, which a forward joins for its lifetime: beyond
  // their limit a client is closed at once, and shut-down ends them all.
  // Null: no limit.
  std::shared_ptr<serveConnServers> forwards;
};

using serveConnHandler = std::function<platform::Error(std::unique_ptr<platform::net::Conn> c)>;

// The handler for a port whose TCP handler forwards (TCPForward set). The
// client connection is closed when it returns. A forward lives until one
// direction ends, however long it is quiet; what bounds forwards is their
// number (deps.forwards).
serveConnHandler serveTCPForwardHandler(const ipn::TCPPortHandler& h, uint16_t dest_port,
                                        const platform::net::AddrPort& src, const serveHTTPContext& sctx,
                                        serveTCPForwardDeps deps);

// Copies between client and target, writing a PROXY header of version
// (when > 0) to the target first; returns the result of the first direction
// to end, which closes both connections to end the other one.
platform::Error forwardTCPWithProxyProtocol(platform::net::Conn& client, platform::net::Conn& target, int version,
                                            uint16_t dest_port, const std::string& target_text,
                                            const platform::net::AddrPort& src,
                                            const std::vector<platform::net::Prefix>& self_addresses,
                                            const logger::Logf& logf);

}  // namespace vd::ipnlocal
