// Building the answers the node composes itself (local names, reverse
// lookups, the exit-node service): one `response` record in, the message
// bytes out. A pure function of the record and the time (the SOA serial).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dnsmessage/dnsmessage.h"
#include "platform/net/addr.h"
#include "platform/time/time.h"
#include "util/dnsname/dnsname.h"

namespace vd::dns::resolver {

namespace dm = platform::dnsmessage;

struct SRVRecord {
  std::string Target;
  uint16_t Port = 0, Priority = 0, Weight = 0;
};
struct NSRecord {
  std::string Host;
};

// One answer in the making, filled by its caller.
struct response {
  dm::Header Header;       // the query's header, with the RCODE wanted
  dm::Question Question;   // the first question; type 0: none was read
  dnsname::FQDN Name;      // the target of a PTR answer
  platform::net::Addr IP;  // the one address of an A, AAAA or ANY answer
  std::vector<platform::net::Addr> IPs;
  std::vector<std::string> TXT;
  std::string CNAME;
  std::vector<std::shared_ptr<SRVRecord>> SRVs;
  std::vector<std::shared_ptr<NSRecord>> NSs;
  dnsname::FQDN SOAZone;  // when set, an SOA of this zone in the authority section
};

// The message for resp: QR and AA set, RA = RD when RD is set, the rest of
// the header as given; the question when its type is not 0 or the RCODE is
// success; for success the records the question's type asks for (TTL 5 s);
// the SOA (TTL 10 s, serial = now in Unix seconds) when SOAZone is set.
// Names are compressed only when IPs holds more than one address. The first
// error (a name too long or not fully qualified) is returned, without bytes.
platform::Result<std::vector<uint8_t>> marshalResponse(const response& resp, platform::Time now);
// The same into out, whose contents are replaced and whose storage is kept:
// once out has grown to an answer's size, building one allocates nothing.
// After an error out is empty.
platform::Error marshalResponseInto(const response& resp, platform::Time now, std::vector<uint8_t>& out);

}  // namespace vd::dns::resolver
