// Bootstrap DNS through relay servers: when the machine's DNS fails for the
// names of the node's own service, relay servers are asked instead. Each
// answers HTTPS requests on "/bootstrap-dns?q=<name>" with the addresses it
// resolved, and is reached by address from a relay map compiled into the
// program (merged with the last one control sent), so this path needs no
// working DNS. Only the service's own host names are served.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health/health.h"
#include "net/dnscache/resolver.h"
#include "net/netmon/monitor.h"
#include "platform/tls/cert.h"
#include "types/logger/logger.h"
#include "veldcfg/derpmap.h"

namespace vd::dnsfallback {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::net::Addr;

// The service's domains: names equal to or under the primary one, and names
// under the second one, may use bootstrap DNS.
inline constexpr std::string_view kPrimaryDomain = "veldrosin.net";
inline constexpr std::string_view kSecondDomain = "veldrosin.com";

extern const std::string_view kCompiledDERPMap;

struct Options {
  logger::Logf logf;                         // every line of a lookup; unset: none
  std::shared_ptr<netmon::Monitor> netMon;   // may be null
  health::Tracker healthTracker;             // handed to the TLS configuration
  // Set by tests: the relays' port (443) and certificate roots, and the
  // relay map to take the candidates from (GetDERPMap).
  uint16_t port = 443;
  std::optional<platform::tls::CertPool> roots;
  std::function<veldcfg::DERPMap()> derpMap;
};

// The bootstrap lookup, a caching resolver's LookupIPFallback. A literal
// address is answered as is; a host outside the service's domains gets
// dnscache::ErrNoFallbackDNS; with the monitor reporting no IPv4 and no IPv6,
// "dnsfallback: network is down". Otherwise at most 6 relays are asked in
// turn (IPv4 and IPv6 addresses alternating), each for at most 3 s.
dnscache::LookupFunc MakeLookupFunc(Options opts);

// One relay to ask: its host name (the TLS server name) and one address.
struct Candidate {
  std::string dnsName;
  Addr ip;
};
// The relays a lookup asks, in order: the IPv4 and the IPv6 addresses of
// dm's nodes each shuffled, then taken alternately (IPv4 first), at most 6.
std::vector<Candidate> Candidates(const veldcfg::DERPMap& dm);

// The compiled-in relay map merged with the cached one; a new map owned by
// the caller.
veldcfg::DERPMap GetDERPMap();

// Remembers the relay map control sent last (in memory).
void UpdateCache(const std::shared_ptr<const veldcfg::DERPMap>& dm, const logger::Logf& logf);

// Whether host may use bootstrap DNS: after one trailing dot is removed and
// it is lower-cased, a valid host name equal to or under the primary
// domain, or under the second domain.
bool IsVeldrosinHost(std::string_view host);

}  // namespace vd::dnsfallback
