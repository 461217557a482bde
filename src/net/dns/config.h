// The records that carry DNS settings through the node: the backend's
// Config, handed to the DNS manager through the packet engine; the OSConfig
// the manager derives from it (what the system's DNS settings would have to
// be); one line of a hosts list; and the TrampleDNS event. Plain values: no
// locks, no tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/dns/resolver/hostmap.h"
#include "net/dns/resolver/logwriters.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "platform/time/time.h"
#include "types/dnstype/dnstype.h"
#include "util/dnsname/dnsname.h"
#include "util/set/set.h"

namespace vd::dns {

using dnsname::FQDN;
using platform::net::Addr;
using ResolverPtrs = platform::json::List<std::shared_ptr<dnstype::Resolver>>;
using LogWriter = resolver::LogWriter;
using resolver::HostAddrs;
using resolver::HostMap;

// The node's DNS configuration.
struct Config {
  // Whether the node uses the network's DNS settings.
  bool AcceptDNS = false;
  // Resolvers for every name no route covers; empty leaves such names to the
  // system's own resolvers.
  ResolverPtrs DefaultResolvers;
  // Suffix to the resolvers responsible for it; an empty list makes the
  // suffix a local domain, answered here alone.
  platform::json::Map<FQDN, ResolverPtrs> Routes;
  platform::json::List<FQDN> SearchDomains;
  // Names of the network and their addresses.
  resolver::HostMap Hosts;
  // Names whose subdomains resolve to the name's own addresses.
  set::Set<FQDN> SubdomainHosts;
  // DNS is offered on IPv6 only.
  bool OnlyIPv6 = false;
  // The host names are answered without a route of their own.
  bool VeldDNSHostsUnrouted = false;

  // Where the in-node resolver is offered to the system: fd7a:115c:a1e0::53
  // alone with OnlyIPv6; otherwise 100.100.100.100 and that address, unless
  // the control knob ForceRegisterVeldDNSIPv4Only is set
  // (force_ipv4_only_knob; nullopt when there are no control knobs) and
  // VD_DEBUG_VELD_DNS_DUAL_STACK is not.
  std::vector<Addr> serviceIPs(std::optional<bool> force_ipv4_only_knob) const;
  // DefaultResolvers set, no routes (local domains count), and every default
  // resolver a plain IP on port 53.
  bool hasDefaultIPResolversOnly() const;
  // VeldDNSHostsUnrouted, or some host covered by no route.
  bool hasHostsWithoutSplitDNSRoutes() const;
  // Every route suffix, local domains included, in byte order.
  std::vector<FQDN> matchDomains() const;

  bool Equal(const Config& o) const { return *this == o; }
  // "{DefaultResolvers:[...] Routes:{...} SearchDomains:[...] Hosts:N}".
  void WriteToBufioWriter(LogWriter& w) const;

  VD_JSON_RECORD(Config, (AcceptDNS), (DefaultResolvers), (Routes), (SearchDomains), (Hosts), (SubdomainHosts),
                 (OnlyIPv6), (VeldDNSHostsUnrouted))
};

// A read-only view of a shared Config (or of none); Equal, MarshalJSON and
// UnmarshalJSON ("already initialized" when it holds one) come with it.
using ConfigView = Config::View;

// One line of a hosts list: an address and its names (the full name with
// its trailing dot, optionally followed by the bare first label).
struct HostEntry {
  platform::net::Addr Addr;
  platform::json::List<std::string> Hosts;
  VD_JSON_RECORD(HostEntry, (Addr), (Hosts))
};

// The system DNS settings the node would install.
struct OSConfig {
  platform::json::List<std::shared_ptr<HostEntry>> Hosts;
  platform::json::List<Addr> Nameservers;
  platform::json::List<FQDN> SearchDomains;
  // Suffixes the nameservers serve when the system routes by suffix; empty
  // means every name.
  platform::json::List<FQDN> MatchDomains;
  // Filled by nothing in this system.
  ResolverPtrs Resolvers;

  bool IsZero() const;
  // The lists in order, Resolvers aside.
  bool Equal(const OSConfig& o) const;
  // "{Hosts:[...] Nameservers:[...] SearchDomains:[...] MatchDomains:[a.]+2arpa}"
  // with the empty parts left out; reverse zones counted, not listed.
  void WriteToBufioWriter(LogWriter& w) const;

  VD_JSON_RECORD_BASE(OSConfig, (Hosts), (Nameservers), (SearchDomains), (MatchDomains), (Resolvers, OmitEmpty))
};
// "<nil>" for none, else the log form above.
void WriteOSConfig(LogWriter& w, const OSConfig* c);
// "{Nameservers:[...] SearchDomains:[...] MatchDomains:[...] Hosts:[...]}".
void VdFormat(platform::Formatter& f, const OSConfig& c, const platform::FormatSpec& fspec);

// The system's DNS settings were found overwritten. Published by nothing in
// this system; the manager applies its configuration again.
struct TrampleDNS {
  platform::Time LastTrample;
  int64_t TramplesInTimeout = 0;
};

// Registers VD_DEBUG_VELD_DNS_DUAL_STACK and the manager's other knobs.
void RegisterKnobs();

}  // namespace vd::dns
