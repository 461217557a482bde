// The transport's counters: process-wide client metrics at its decision
// points, and per-transport traffic counters by path that the process-wide
// data aggregates sum while the transport is open.
#pragma once

#include <array>
#include <memory>

#include "platform/expvar/expvar.h"
#include "util/clientmetric/clientmetric.h"
#include "util/usermetric/usermetric.h"

namespace vd::rozivodod {

struct clientMetrics {
  clientmetric::Metric* numDERPConns;
  clientmetric::Metric* udpSocketsIPv4;
  clientmetric::Metric* udpSocketsIPv6;
  clientmetric::Metric* rebindCalls;
  clientmetric::Metric* restunCalls;
  clientmetric::Metric* updateEndpoints;
  clientmetric::Metric* sendDERPQueued;
  clientmetric::Metric* sendDERPErrorChan;
  clientmetric::Metric* sendDERPErrorClosed;
  clientmetric::Metric* sendDERPErrorQueue;
  clientmetric::Metric* sendDERPDropped;
  clientmetric::Metric* sendUDPError;
  clientmetric::Metric* sendPeerRelayError;
  clientmetric::Metric* sendData;
  clientmetric::Metric* sendDataNetworkDown;
  clientmetric::Metric* sendDERPError;
  clientmetric::Metric* discoRecvDERPPeerNotHere;
  clientmetric::Metric* discoRecvDERPPeerGoneUnknown;
  clientmetric::Metric* derpStaleCleaned;
  clientmetric::Metric* recvUDPError;
  clientmetric::Metric* derpHomeChange;
  clientmetric::Metric* derpHomeNoChangeNoControl;
  clientmetric::Metric* derpHomeFallback;
};
const clientMetrics& metricsOf();

enum class path : uint8_t { kIPv4 = 0, kIPv6, kDERP, kPeerRelayIPv4, kPeerRelayIPv6 };
inline constexpr size_t kNumPaths = 5;

struct pathCounters {
  std::shared_ptr<platform::expvar::Int> packets = std::make_shared<platform::expvar::Int>();
  std::shared_ptr<platform::expvar::Int> bytes = std::make_shared<platform::expvar::Int>();
  void Add(int64_t n, int64_t nbytes) const {
    packets->Add(n);
    bytes->Add(nbytes);
  }
};

// One transport's traffic by path.
struct connMetrics {
  std::array<pathCounters, kNumPaths> inbound;
  std::array<pathCounters, kNumPaths> outbound;
  std::shared_ptr<platform::expvar::Int> outboundPacketsDroppedErrors = std::make_shared<platform::expvar::Int>();
  const pathCounters& in(path p) const { return inbound[static_cast<size_t>(p)]; }
  const pathCounters& out(path p) const { return outbound[static_cast<size_t>(p)]; }
};

// The label of the node's traffic families: "direct_ipv4", "derp", ...
struct pathLabel {
  std::string Path;
  bool operator==(const pathLabel&) const = default;
};
constexpr auto LabelFieldsOf(const pathLabel*) { return std::tuple{metrics::LabelField("Path", &pathLabel::Path)}; }

// New counters, registered with the process-wide data aggregates and, with
// a registry, as the node's traffic families ("veldrosind_inbound_packets_total"
// ... by path) and its outbound drops for "error".
std::unique_ptr<connMetrics> registerMetrics(usermetric::Registry* reg);
// Takes m's counters out of the aggregates.
void deregisterMetrics(const connMetrics& m);

// The data aggregate of that name ("rozivodod_send_data_ipv4", ...); null
// when there is none.
clientmetric::AggregateCounter* dataAggregate(std::string_view name);

}  // namespace vd::rozivodod
