// VIP services in the backend: the service list and its hash, the
// control-to-node request that lists them, the interception test of their
// TCP ports, the dispatch of their connections, and the byte counters.

#include "ipn/ipnlocal/serve_vip.h"

#include <algorithm>

#include "ipn/ipnlocal/c2n.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/serve_tcp.h"
#include "platform/crypto/sha.h"
#include "platform/json/json.h"
#include "platform/strings/hex.h"
#include "types/netmap/netmap.h"

namespace vd::ipnlocal {

using platform::Error;
using platform::net::Addr;
using platform::net::AddrPort;

// Every address of a service shares one port test, and a service without addresses adds nothing.
// entries_ holds the tests, while sig_ holds the same facts as plain address and port values that
// can be ordered.
vipInterceptTable::vipInterceptTable(const std::map<veldcfg::ServiceName, std::vector<Addr>>& addrs,
                                     const std::map<veldcfg::ServiceName, std::vector<uint16_t>>& ports) {
  for (const auto& [name, list] : ports) {
    auto a = addrs.find(name);
    if (a == addrs.end() || a->second.empty()) continue;
    std::vector<uint16_t> sorted = list;
    // Must run before sorted is copied into sig_, since it rewrites the list in place: ports {443,
    // 80, 443} are recorded as {80, 443}.
    const interceptPortsFunc f = generateInterceptTCPPortFunc(sorted);  // sorts and de-duplicates
    for (const Addr& ip : a->second) {
      entries_.emplace_back(ip, f);
      sig_.emplace_back(ip, sorted);
    }
  }
  // Ordering by address makes sig_ independent of service names and of the order of addresses. Two
  // services that both serve only port 443 can swap addresses and still give the same sig_, which
  // fits a table asked only about address and port.
  std::sort(sig_.begin(), sig_.end());
}

// The lock makes the comparison and the replacement one step, so two concurrent callers cannot
// both decide against the same old table.
void vipInterceptCell::Store(std::shared_ptr<const vipInterceptTable> t) {
  platform::MutexLock lock(mu_);
  const std::shared_ptr<const vipInterceptTable> cur = cur_.Load();
  // An equal table leaves the present one in place. A null t skips the comparison and is stored,
  // which clears the cell.
  if (t && cur && *cur == *t) return;
  cur_.Store(std::move(t));
}

std::shared_ptr<vipInterceptCell> newVIPInterceptCell() { return std::make_shared<vipInterceptCell>(); }

std::shared_ptr<serveMetrics> newServeMetrics(usermetric::Registry& reg) {
  auto m = std::make_shared<serveMetrics>();
  m->inbound = reg.NewMultiLabelMap<serveLabels>(
      "veldrosind_serve_inbound_bytes_total", "counter",
      "Bytes received from peers on Serve connections for Veldrosin Services, labeled by Veldrosin Service name.");
  m->outbound = reg.NewMultiLabelMap<serveLabels>(
      "veldrosind_serve_outbound_bytes_total", "counter",
      "Bytes sent to peers on Serve connections for Veldrosin Services, labeled by Veldrosin Service name.");
  return m;
}

// The digest depends on the order of services, so callers need a stable order;
// vipServicesFromPrefsLocked gives one by name. An empty list and a failed encoding both yield the
// empty string.
std::string vipServiceHash(const logger::Logf& logf, const std::vector<veldcfg::VIPService>& services) {
  if (services.empty()) return "";
  std::string enc;
  if (Error err = platform::json::MarshalTo(enc, services)) {
    logf("vipServiceHashLocked: %v", err);
    return "";
  }
  // The newline is part of the hashed bytes: without it every non-empty list would hash
  // differently.
  enc += '\n';
  auto digest = platform::crypto::Sha256::Sum(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(enc.data()), enc.size()));
  return platform::strings::Hex(digest);
}

platform::io::IoResult serviceMeteredConn::Read(std::span<uint8_t> buf) {
  platform::io::IoResult r = inner().Read(buf);
  // Counts the bytes actually moved, even when the same result also carries an error. Without
  // metrics the read passes through uncounted.
  if (r.n > 0 && m_ && m_->inbound) m_->inbound->Add(key_, static_cast<int64_t>(r.n));
  return r;
}

platform::io::IoResult serviceMeteredConn::Write(std::span<const uint8_t> data) {
  platform::io::IoResult r = inner().Write(data);
  if (r.n > 0 && m_ && m_->outbound) m_->outbound->Add(key_, static_cast<int64_t>(r.n));
  return r;
}

bool LocalBackend::ShouldInterceptVIPServiceTCPPort(const Addr& ip, uint16_t port) const {
  return shouldInterceptVIPServicesTCPPortAtomic->Contains(ip, port);
}

// Null or empty svc_ports clears the table. Without a network map, or with no service addresses in
// it, the table stored earlier stays in use.
void LocalBackend::setVIPServicesTCPPortsInterceptedLocked(
    const std::map<veldcfg::ServiceName, std::vector<uint16_t>>* svc_ports) {
  if (!svc_ports || svc_ports->empty()) {
    shouldInterceptVIPServicesTCPPortAtomic->Store(nullptr);
    return;
  }
  std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  if (!nm) {
    logf("can't set intercept function for Service TCP Ports, netMap is nil");
    return;
  }
  const std::optional<veldcfg::ServiceIPMappings> mapped = nm->GetVIPServiceIPMap();
  if (!mapped || mapped->empty()) return;
  std::map<veldcfg::ServiceName, std::vector<Addr>> addrs;
  for (const auto& [name, list] : *mapped) addrs[name] = list.vec();
  shouldInterceptVIPServicesTCPPortAtomic->Store(std::make_shared<const vipInterceptTable>(addrs, *svc_ports));
}

// Merges two sources by name: the serve configuration gives the ports, the preferences give
// Active. A service only configured is listed with its ports but not marked active; one only
// advertised is active without ports.
std::vector<veldcfg::VIPService> LocalBackend::vipServicesFromPrefsLocked(const ipn::PrefsView& prefs) {
  std::map<veldcfg::ServiceName, veldcfg::VIPService> by_name;
  if (serveConfig.valid()) {
    for (const auto& [name, svc] : serveConfig.get()->Services) {
      veldcfg::VIPService& s = by_name[name];
      s.Name = name;
      // A null configuration still lists the service, just without ports.
      if (svc) s.Ports = svc->ServicePortRange();
    }
  }
  if (prefs.valid()) {
    for (const std::string& name : prefs.get()->AdvertiseServices) {
      veldcfg::VIPService& s = by_name[veldcfg::ServiceName(name)];
      s.Name = veldcfg::ServiceName(name);
      s.Active = true;
    }
  }
  std::vector<veldcfg::VIPService> out;
  out.reserve(by_name.size());
  // The map yields names in sorted order, so equal input gives an equal list and hence an equal
  // hash.
  for (auto& [name, s] : by_name) out.push_back(std::move(s));
  return out;
}

std::vector<veldcfg::VIPService> LocalBackend::VIPServices() {
  backendLock lock(mu);
  return vipServicesFromPrefsLocked(pm->CurrentPrefs());
}

// Returns true only if hi was changed. Losing the last service counts as a change, from a digest
// to the empty string.
bool LocalBackend::maybeUpdateHostinfoServicesHashLocked(veldcfg::Hostinfo& hi, const ipn::PrefsView& prefs) {
  std::string hash = vipServiceHash(logf, vipServicesFromPrefsLocked(prefs));
  if (hash == hi.ServicesHash) return false;
  hi.ServicesHash = std::move(hash);
  return true;
}

// Copies the configuration and network map under mu, then does the look-ups after releasing it. An
// empty handler means no service takes this connection.
LocalBackend::ConnHandler LocalBackend::tcpHandlerForVIPService(const AddrPort& dst, const AddrPort& src) {
  ipn::ServeConfigView sc;
  std::shared_ptr<const netmap::NetworkMap> nm;
  {
    backendLock lock(mu);
    sc = serveConfig;
    nm = currentNode()->NetMap();
  }
  // Most connections are to the node's own addresses of a node that hosts
  // no service: they cost no look-up of the map's service addresses.
  if (!sc.valid() || sc.get()->Services.empty() || !nm) return {};
  const std::optional<netmap::IPServiceMappings> services = nm->GetIPVIPServiceMap();
  if (!services) return {};
  auto it = services->find(dst.Address());
  if (it == services->end()) return {};
  const veldcfg::ServiceName& name = it->second;
  // h points into the configuration that sc holds, so it is used only while sc is in scope.
  const ipn::TCPPortHandler* h = sc.get()->FindServiceTCP(name, dst.Port());
  if (!h) {
    logf("The destination service doesn't have a TCP handler set.");
    return {};
  }
  serveHTTPContext sctx;
  sctx.SrcAddr = src;
  sctx.ForVIPService = name;
  sctx.DestPort = dst.Port();
  ConnHandler inner = tcpHandlerForServeTCP(*h, sctx.DestPort, src, sctx, name);
  // Checked before wrapping: the metering lambda around an empty handler would look usable to the
  // caller.
  if (!inner) return {};
  std::shared_ptr<serveMetrics> m = serveMetricsPtr;
  if (!m) return inner;
  // name is a reference into the local services map; capturing it by value gives the handler its
  // own copy, which outlives this call.
  return [inner = std::move(inner), m, name](std::unique_ptr<platform::net::Conn> c) -> Error {
    return inner(std::make_unique<serviceMeteredConn>(std::move(c), m, name));
  };
}

void LocalBackend::handleC2NVIPServicesGet(LocalBackend& b, platform::http::ResponseWriter& w, platform::http::Request&) {
  b.logf("c2n: GET /vip-services received");
  veldcfg::C2NVIPServicesResponse res;
  std::vector<veldcfg::VIPService> services = b.VIPServices();
  // Hashed before the loop below moves the services out, and from the same list, so hash and list
  // in one answer agree.
  res.ServicesHash = vipServiceHash(b.logf, services);
  for (veldcfg::VIPService& s : services) res.VIPServices.push_back(std::make_shared<veldcfg::VIPService>(std::move(s)));
  writeJSON(w, res);
}

}  // namespace vd::ipnlocal
