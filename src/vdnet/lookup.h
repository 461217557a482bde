// Name lookup through the node: the names of the veldnet, split-DNS routes
// and the network's upstream resolvers all answer through the node's own
// DNS path; the operating system's resolver is asked only when every
// queried family failed and no DNS route of the node covers the name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/dnsmessage/dnsmessage.h"
#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "types/netmap/netmap.h"
#include "util/dnsname/dnsname.h"

namespace vd::vdnet {

// A failed name resolution, in-network or by the system resolver alike.
// Its text is "lookup " + Name + (" on " + Server) + ": " + Err.
class DNSError final : public platform::ErrorNode {
 public:
  DNSError(std::string err, std::string name, bool not_found, bool temporary = false)
      : Err(std::move(err)), Name(std::move(name)), IsTemporary(temporary), IsNotFound(not_found) {}

  std::string Err;
  std::string Name;
  std::string Server;
  bool IsTimeout = false;
  bool IsTemporary = false;
  bool IsNotFound = false;
  platform::Error Wrapped;

  std::string Message() const override;
  std::vector<platform::Error> Unwrap() const override;
  bool Timeout() const override { return IsTimeout; }
};
platform::Error NewDNSError(DNSError e);

// What one query of the node's DNS path gives: the answer message, whether
// a DNS route of the node covers the name, and a failure of the query.
struct DNSAnswer {
  std::vector<uint8_t> msg = {};
  bool hasRoute = false;
  platform::Error err = {};
};

// The outcome of one family's query or of one candidate name.
struct queryResult {
  std::vector<platform::net::Addr> ips = {};
  bool notFound = false;
  bool servfail = false;
  platform::Error err = {};
};
using candidateResult = queryResult;

// The error a candidate's outcome ends a lookup with.
platform::Error asError(const candidateResult& r, const std::string& host);

// The names to try for host, in order; fails for an empty or invalid name.
platform::Result<std::vector<dnsname::FQDN>> searchCandidates(std::string_view host,
                                                              const std::vector<dnsname::FQDN>& search);
// The search list of a network map: its DNS domains, then (when proxied)
// the veldnet's DNS suffix; lower case, without duplicates or the root.
std::vector<dnsname::FQDN> searchDomainsFromNetmap(const netmap::NetworkMap* nm);
// The name the system resolver gets for a candidate: the caller's own text
// for a bare single label (so the system applies its own search rules),
// else the candidate.
std::string hostFallbackName(const dnsname::FQDN& candidate, std::string_view host);
// Reads the addresses of an answer to a query of type qtype for name.
queryResult parseResponse(std::span<const uint8_t> msg, const dnsname::FQDN& name, platform::dnsmessage::Type qtype);

// Resolves host names for a node server. The function fields are set
// once, before the first lookup.
struct dnsResolver {
  // One query of the node's DNS path.
  std::function<DNSAnswer(const platform::Context& ctx, const dnsname::FQDN& name, platform::dnsmessage::Type qtype)>
      queryDNS;
  // The current search list; may be unset (no search domains).
  std::function<std::vector<dnsname::FQDN>()> searchDomains;
  // The operating system's resolver for a family ("ip", "ip4", "ip6");
  // unset means the platform's resolver.
  std::function<platform::Result<std::vector<platform::net::Addr>>(const platform::Context& ctx,
                                                                    std::string_view family, std::string_view name)>
      hostLookup;

  // The addresses of host for a network ("ip", "tcp4", "udp6", ...).
  platform::Result<std::vector<platform::net::Addr>> lookupIP(const platform::Context& ctx, std::string_view network,
                                                              std::string_view host) const;

 private:
  candidateResult lookupCandidate(const platform::Context& ctx, std::string_view family,
                                  const dnsname::FQDN& candidate, const std::string& fallback) const;
  queryResult query(const platform::Context& ctx, const dnsname::FQDN& name, platform::dnsmessage::Type qtype,
                    bool* has_route) const;
  candidateResult systemLookup(const platform::Context& ctx, std::string_view family, const std::string& name) const;
};

}  // namespace vd::vdnet
