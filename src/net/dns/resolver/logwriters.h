// The log forms of resolvers and route tables, written into a log argument
// (logger::ArgWriter) so that they are produced only for lines really written.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <vector>

#include "types/dnstype/dnstype.h"
#include "types/logger/logger.h"
#include "util/dnsname/dnsname.h"

namespace vd::dns::resolver {

using LogWriter = logger::ArgWriter::Writer;
using ResolverList = std::vector<std::shared_ptr<dnstype::Resolver>>;
using RouteMap = std::map<dnsname::FQDN, ResolverList>;

// Addr, then "(" and the bootstrap addresses back to back ")" when it has any.
void WriteDNSResolver(LogWriter& w, const dnstype::Resolver& r);
// "[" the resolvers separated by blanks "]" (an absent entry writes nothing).
void WriteDNSResolvers(LogWriter& w, const ResolverList& rs);
// "[a. b.]" with the names outside ".arpa.", then "+Narpa" with the number
// of reverse zones when there are any (they are counted, not listed).
void WriteDomainsCountingArpa(LogWriter& w, std::span<const dnsname::FQDN> domains);
// "{suffix:[...] ...}" for the suffixes outside ".arpa.", sorted, then
// "+Narpa" with the number of reverse zones when there are any.
void WriteRoutes(LogWriter& w, const RouteMap& routes);

}  // namespace vd::dns::resolver
