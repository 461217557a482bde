// Reading the question of a query: the header and the first question, and
// the service-discovery browse names that are never answered or forwarded.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/dnsmessage/parser.h"

namespace vd::dns::resolver {

namespace dm = platform::dnsmessage;

// A query's header and first question as far as they were read. A value on
// the caller's stack: nothing to pool, and it keeps no reference to the
// packet once parseQuery returns.
struct dnsParser {
  dm::Header Header;
  dm::Question Question;
};

// "not a DNS query": the packet is a response.
extern const platform::Error ErrNotQuery;

// Reads the header and the first question of packet into p. Fails with the
// parser's error, ErrNotQuery, or dm::ErrSectionDone when there is no
// question; later questions are ignored.
platform::Error parseQuery(dnsParser& p, std::span<const uint8_t> packet);

// Whether name is a DNS-SD browse name: a first label of "b", "db", "r",
// "dr" or "lb" followed by "_dns-sd._udp.".
bool hasRDNSBonjourPrefix(std::string_view name);

}  // namespace vd::dns::resolver
