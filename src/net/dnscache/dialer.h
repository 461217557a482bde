// The caching dialer: makes a dial function that understands only literal
// addresses into one that takes host names. It resolves through a caching
// resolver, races several addresses 300 ms apart, tries once more with a
// fresh lookup when cached addresses stop working, and, when everything
// failed and DNS looks broken or poisoned, once more with the addresses of
// the resolver's fallback (bootstrap DNS through relay servers).
//
// Also the TLS dial over such a dial function, and the certificate test it
// shares with the TLS configuration.
#pragma once

#include <memory>
#include <string>

#include "feature/feature.h"
#include "net/dnscache/resolver.h"
#include "net/netx/netx.h"
#include "platform/tls/tls.h"

namespace vd::dnscache {

// A dial function over fwd (which dials literal "ip:port" addresses) that
// resolves host names through resolver. Each returned function keeps its own
// memory of addresses that connected, which tells a broken address from
// broken DNS. Safe for concurrent use.
netx::DialFunc Dialer(netx::DialFunc fwd, std::shared_ptr<Resolver> resolver);

// A dial function that dials through dial and then runs TLS as a client
// with a copy of cfg (the server name set to the host when empty), the
// handshake limited to 5 s. A failed handshake closes the connection.
netx::DialFunc TLSDialer(netx::DialFunc dial, platform::tls::Config cfg);

// A copy of cfg, or an empty configuration for none.
platform::tls::Config cloneTLSConfig(const platform::tls::Config* cfg);

// Whether the first presented certificate is valid for host with the others
// as intermediates, against roots (null: the machine's) or else the built-in
// roots. False when no certificate was presented.
bool certValidForHost(const std::string& host, const platform::tls::CertPool* roots,
                      const platform::tls::ConnectionState& cs);

// Told the host and the server's address after a TLS dial whose certificate
// is valid for the host; nothing fills it in this program.
extern feature::Hook<void(const std::string& host, const Addr& ip)> HookTLSDialerVerifiedAddr;

}  // namespace vd::dnscache
