// The DNS service for peers that use this node as exit node: each query a
// peer sends through the peer API is answered by one lookup through the
// operating system's resolver (not through the forwarder), written as a DNS
// message with the node's own answer builder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/dns/resolver/response.h"
#include "net/dns/resolver/sysresolver.h"
#include "platform/context/context.h"
#include "types/logger/logger.h"

namespace vd::dns::resolver {

// The query's header and first question as a response in the making;
// nullopt when the query does not parse (no question, a response, cut).
std::optional<response> parseExitNodeQuery(std::span<const uint8_t> query);

// The lookup for resp's question through sys and the answer built from it
// (records of TTL 5 s; NXDOMAIN, without an authority section, for a name
// that does not exist). Fails for a class other than IN ("unsupported
// class"), a type the service does not answer ("unsupported record type
// TypeMX"), a malformed reverse name ("bogus PTR name") and every other
// lookup failure.
platform::Result<std::vector<uint8_t>> handleExitNodeDNSQueryWithNetPkg(const platform::Context& ctx,
                                                                        logger::Logf logf, SystemResolver* sys,
                                                                        response resp, platform::Time now);

// The address text a reverse name stands for ("1.2.3.4" for
// "4.3.2.1.in-addr.arpa."; an IPv4-mapped IPv6 address as its IPv4 form).
std::optional<std::string> unARPA(std::string_view name);

}  // namespace vd::dns::resolver
