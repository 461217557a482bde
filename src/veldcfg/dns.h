// The DNS settings the coordination server sends.
#pragma once

#include <memory>
#include <string>

#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "types/dnstype/dnstype.h"

namespace vd::veldcfg {

namespace json = platform::json;

// An extra record for the in-node resolver to serve.
struct DNSRecord {
  std::string Name;
  std::string Type;  // "", "A" or "AAAA"
  std::string Value;

  VD_JSON_RECORD(DNSRecord, (Name), (Type, OmitZero), (Value))
};

using ResolverList = json::List<std::shared_ptr<dnstype::Resolver>>;

struct DNSConfig {
  ResolverList Resolvers;
  // Resolvers per DNS suffix; an entry may hold an empty or absent list.
  json::Map<std::string, ResolverList> Routes;
  ResolverList FallbackResolvers;
  json::List<std::string> Domains;
  bool Proxied = false;
  json::List<platform::net::Addr> Nameservers;
  json::List<std::string> CertDomains;
  json::List<DNSRecord> ExtraRecords;
  json::List<std::string> ExitNodeFilteredSet;
  std::string TempCorpIssue13969;

  VD_JSON_RECORD(DNSConfig, (Resolvers, OmitEmpty), (Routes, OmitEmpty), (FallbackResolvers, OmitEmpty),
                 (Domains, OmitEmpty), (Proxied, OmitZero), (Nameservers, OmitEmpty), (CertDomains, OmitEmpty),
                 (ExtraRecords, OmitEmpty), (ExitNodeFilteredSet, OmitEmpty), (TempCorpIssue13969, OmitZero))
};

}  // namespace vd::veldcfg
