// Name lookups of the server: its embedder's and the dialer's user dials,
// through the node's DNS path once the node is Running.

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/resolver.h"
#include "vdd/vdd.h"
#include "vdnet/server.h"

namespace vd::vdnet {

// Start runs first because its one-time build creates lb_, which the resolver's hooks dereference.
// A failed build returns the same error on each call, before any waiting or query.
platform::Result<std::vector<platform::net::Addr>> Server::LookupIP(const platform::Context& ctx,
                                                                    std::string_view network, std::string_view host) {
  if (platform::Error err = Start()) return err;
  if (platform::Error err = awaitRunning(ctx)) return err;
  return resolver().lookupIP(ctx, network, host);
}

// Keeps the order of LookupIP's addresses and gives each the same port: two addresses with port
// 443 become two entries ending in :443. A lookup error passes through unchanged.
platform::Result<std::vector<platform::net::AddrPort>> Server::userDialResolve(const platform::Context& ctx,
                                                                               const std::string& network,
                                                                               const std::string& host,
                                                                               uint16_t port) {
  auto ips = LookupIP(ctx, network, host);
  if (!ips.ok()) return ips.error();
  std::vector<platform::net::AddrPort> out;
  out.reserve(ips->size());
  for (const platform::net::Addr& ip : *ips) out.emplace_back(ip, port);
  return out;
}

// A missing system, DNS manager or resolver counts as no route.
bool Server::hasConfiguredDNSRoute(const dnsname::FQDN& name) {
  if (!sys_ || !sys_->DNSManager.IsSet()) return false;
  const std::shared_ptr<dns::Manager>& m = sys_->DNSManager.Get();
  return m && m->GetResolver() && m->GetResolver()->HasConfiguredRouteFor(name);
}

std::vector<dnsname::FQDN> Server::searchDomains() {
  std::shared_ptr<const netmap::NetworkMap> nm = lb_->currentNode()->NetMap();
  platform::MutexLock lock(searchMu_);
  // The cache is keyed by the map's pointer, and searchMap_ keeps that map alive so a new one
  // cannot reuse its address. searchSeen_ makes the first call compute the list even when the map
  // is null, which would otherwise equal the initial searchMap_.
  if (!searchSeen_ || nm != searchMap_) {
    searchList_ = searchDomainsFromNetmap(nm.get());
    searchMap_ = std::move(nm);
    searchSeen_ = true;
  }
  // The copy is made under the lock, so a later refresh cannot change the caller's list.
  return searchList_;
}

dnsResolver& Server::resolver() {
  // Concurrent first lookups wait here until both hooks are set.
  std::call_once(resolverOnce_, [this] {
    dnsRes_.queryDNS = [this](const platform::Context& ctx, const dnsname::FQDN& name,
                              platform::dnsmessage::Type qtype) {
      DNSAnswer ans;
      // The backend gets the name undotted: "beta.test.veldnet." is asked as "beta.test.veldnet".
      auto got = lb_->QueryDNS(ctx, name.WithoutTrailingDot(), static_cast<uint16_t>(qtype));
      if (got.ok()) {
        ans.msg = std::move(got->first);
      } else {
        ans.err = got.error();
      }
      // Filled in for failed queries too, beside err.
      ans.hasRoute = hasConfiguredDNSRoute(name);
      return ans;
    };
    dnsRes_.searchDomains = [this] { return searchDomains(); };
  });
  return dnsRes_;
}

}  // namespace vd::vdnet
