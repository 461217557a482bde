// TXT records from the machine's resolvers, for dns-01: whether the record
// an issuance wants is published already.
#pragma once

#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/addr_port.h"

namespace vd::feature::acme {

// The TXT records of name (each record's strings joined), asked of servers
// (one UDP question to each in turn until one answers); no such name is an
// empty list. Ends by ctx's deadline, at most 5 s per server.
platform::Result<std::vector<std::string>> lookupTXT(const platform::Context& ctx, const std::string& name,
                                                     const std::vector<platform::net::AddrPort>& servers);

// The servers the backend's look-ups ask: those of /etc/resolv.conf unless
// set (tests name a DNS server of their own; empty: the machine's again).
void SetACMEDNSServers(std::vector<platform::net::AddrPort> servers);
std::vector<platform::net::AddrPort> acmeDNSServers();

}  // namespace vd::feature::acme
