// Resolver: host names to IP addresses under a context, for callers that
// must not block past their deadline (the system resolver, getaddrinfo,
// cannot be cut short).
//
// The stub resolver answers a literal address as is, then looks the name up
// in a hosts file, then asks the configured DNS servers itself: A and AAAA
// queries at once over UDP (TCP when an answer is truncated), each server in
// turn, every round limited to the configured time-out. The name is asked
// as given (no search domains). Errors read "lookup <host>: no such host",
// "lookup <host>: i/o timeout" (Timeout() true), "lookup <host>: server
// misbehaving", or the context's error after "lookup <host>: ".
//
// Resolvers are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/net/addr_port.h"
#include "platform/net/dial.h"

namespace vd::platform::net {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address of host for network "ip" (IPv4 first, then IPv6), "ip4"
  // or "ip6".
  virtual Result<std::vector<Addr>> LookupIP(const Context& ctx, std::string_view network, std::string_view host) = 0;
};

struct ResolverConfig {
  std::vector<AddrPort> servers;
  Duration timeout = 5 * Second;  // per round of queries to one server
  int attempts = 2;               // rounds over all servers
  std::string hosts_file;         // empty: none
  Dialer dialer{};                // how the queries leave
};

// The settings of a resolv.conf text: "nameserver" lines and the "timeout:"
// and "attempts:" options. Without a server, 127.0.0.1:53 and [::1]:53.
ResolverConfig ParseResolvConf(std::string_view text);

std::shared_ptr<Resolver> NewStubResolver(ResolverConfig cfg);

// The process's stub resolver over /etc/resolv.conf (read again when it
// changes, checked at most every 5 s) and /etc/hosts.
std::shared_ptr<Resolver> DefaultResolver();

// The addresses of host in a hosts file's text, in file order.
std::vector<Addr> LookupHostsText(std::string_view text, std::string_view host);

}  // namespace vd::platform::net
