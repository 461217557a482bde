// VIP services hosted by the node: the interception test the TCP/IP stack
// asks for every TCP packet to a service address, the hash of the service
// list the host record carries, and the byte counters of service
// connections.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipn/ipnlocal/intercept.h"
#include "metrics/multilabelmap.h"
#include "platform/net/addr.h"
#include "platform/net/conn.h"
#include "platform/net/forwarding_conn.h"
#include "platform/sync/mutex.h"
#include "syncs/atomic_value.h"
#include "types/logger/logger.h"
#include "util/usermetric/usermetric.h"
#include "veldcfg/capmap.h"

namespace vd::ipnlocal {

// Which ports of which service addresses are taken: a table of addresses,
// each with the port test of its service. Immutable.
class vipInterceptTable {
 public:
  // addrs: each service's addresses; ports: each service's TCP ports. A
  // service without addresses is left out.
  vipInterceptTable(const std::map<veldcfg::ServiceName, std::vector<platform::net::Addr>>& addrs,
                    const std::map<veldcfg::ServiceName, std::vector<uint16_t>>& ports);
  bool Contains(const platform::net::Addr& ip, uint16_t port) const {
    // A node hosts few services: a scan of a handful of entries beats a
    // search tree's pointer chasing.
    for (const auto& [a, f] : entries_) {
      if (a == ip) return f(port);
    }
    return false;
  }
  // The same addresses with the same ports.
  bool operator==(const vipInterceptTable& o) const { return sig_ == o.sig_; }

 private:
  std::vector<std::pair<platform::net::Addr, interceptPortsFunc>> entries_;
  std::vector<std::pair<platform::net::Addr, std::vector<uint16_t>>> sig_;  // sorted
};

// The published interception test, read on the packet path in place
// under a hazard pointer (no reference count is touched); a replaced table
// is freed once no reader holds it.
class vipInterceptCell {
 public:
  bool Contains(const platform::net::Addr& ip, uint16_t port) const {
    return cur_.With([&](const std::shared_ptr<const vipInterceptTable>& t) { return t && t->Contains(ip, port); });
  }
  // null: nothing is taken. An equal table is not stored again.
  void Store(std::shared_ptr<const vipInterceptTable> t) EXCLUDES(mu_);

 private:
  syncs::AtomicValue<std::shared_ptr<const vipInterceptTable>> cur_;
  platform::Mutex mu_;  // one writer at a time, so the equality test holds
};

// The label of the service byte counters: "service".
struct serveLabels {
  std::string Service;
  bool operator==(const serveLabels&) const = default;
};
constexpr auto LabelFieldsOf(const serveLabels*) {
  return std::tuple{metrics::LabelField("Service", &serveLabels::Service)};
}

struct serveMetrics {
  std::shared_ptr<metrics::MultiLabelMap<serveLabels>> inbound;
  std::shared_ptr<metrics::MultiLabelMap<serveLabels>> outbound;
};

// Registers "veldrosind_serve_inbound_bytes_total" and
// "veldrosind_serve_outbound_bytes_total".
std::shared_ptr<serveMetrics> newServeMetrics(usermetric::Registry& reg);

// The lower-case hex SHA-256 of the list's JSON and a newline; empty for an
// empty list.
std::string vipServiceHash(const logger::Logf& logf, const std::vector<veldcfg::VIPService>& services);

// A service connection that counts the bytes it reads (inbound) and writes
// (outbound) under its service's label.
class serviceMeteredConn final : public platform::net::ForwardingConn<> {
 public:
  serviceMeteredConn(std::unique_ptr<platform::net::Conn> c, std::shared_ptr<serveMetrics> m,
                     veldcfg::ServiceName svc)
      : ForwardingConn(std::move(c)), m_(std::move(m)), key_{svc.String()} {}

  platform::io::IoResult Read(std::span<uint8_t> buf) override;
  platform::io::IoResult Write(std::span<const uint8_t> data) override;

 private:
  const std::shared_ptr<serveMetrics> m_;
  const serveLabels key_;
};

}  // namespace vd::ipnlocal
