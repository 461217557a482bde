// Proxy building blocks shared by the HTTP client and the SOCKS dialer: the
// NO_PROXY rule and a SOCKS5 client (RFC 1928, with the user name and
// password method of RFC 1929).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/net/conn.h"

namespace vd::platform::net {

// Whether a NO_PROXY list (comma-separated: "*", a domain with its
// subdomains, ".domain", "*.domain", an IP address, a CIDR prefix, each
// optionally with ":port") sends host:port directly. host is a name or an IP
// literal without brackets; port is decimal. Case does not matter.
bool NoProxyMatch(std::string_view no_proxy, std::string_view host, std::string_view port);

// A NO_PROXY list parsed once, so that each match parses nothing (and
// allocates nothing for a lower-case host). Immutable; safe to share.
class NoProxyList {
 public:
  NoProxyList() = default;
  explicit NoProxyList(std::string_view no_proxy);
  // As NoProxyMatch with the list this was made from.
  bool Match(std::string_view host, std::string_view port) const;
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry;
  std::vector<std::shared_ptr<const Entry>> entries_;
  bool needs_ip_ = false;  // an address or prefix entry is present
};

struct Socks5Auth {
  std::string user, password;  // empty user: no authentication offered
};

// Asks the SOCKS5 proxy at the other end of conn to connect to address
// ("host:port"; names are resolved by the proxy) and returns conn, now a
// stream to that address. ctx bounds the exchange. Failures read "socks
// connect tcp <proxy>-><address>: <why>" and close conn.
Result<std::unique_ptr<Conn>> Socks5Connect(const Context& ctx, std::unique_ptr<Conn> conn,
                                            std::string_view address, const Socks5Auth& auth);

}  // namespace vd::platform::net
