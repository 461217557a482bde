/*
 * Creates the counters and ties each transport's own traffic counts to process-wide totals.
 * registerMetrics makes a connMetrics, publishes its counters as labelled families when given a
 * registry, then adds them to the aggregates; the caller owns the result and passes it to
 * deregisterMetrics to take them out again. Both walk forEachRegistration, so the two stay
 * symmetrical. The client metrics and the aggregates are function-local statics, built on first
 * use and shared by the transports of the process.
 */
#include "wgengine/rozivodod/metrics.h"

#include <string>
#include <utility>
#include <vector>

namespace vd::rozivodod {

const clientMetrics& metricsOf() {
  // Initialized once even if several threads make the first call. The designated initializers must
  // follow the declaration order in clientMetrics, and a field left out would be a null pointer.
  static const clientMetrics m = [] {
    auto c = [](const char* name) { return clientmetric::NewCounter(name); };
    auto g = [](const char* name) { return clientmetric::NewGauge(name); };
    return clientMetrics{
        .numDERPConns = g("rozivodod_num_derp_conns"),
        .udpSocketsIPv4 = g("rozivodod_udp_sockets_ipv4"),
        .udpSocketsIPv6 = g("rozivodod_udp_sockets_ipv6"),
        .rebindCalls = c("rozivodod_rebind_calls"),
        .restunCalls = c("rozivodod_restun_calls"),
        .updateEndpoints = c("rozivodod_update_endpoints"),
        .sendDERPQueued = c("rozivodod_send_derp_queued"),
        .sendDERPErrorChan = c("rozivodod_send_derp_error_chan"),
        .sendDERPErrorClosed = c("rozivodod_send_derp_error_closed"),
        .sendDERPErrorQueue = c("rozivodod_send_derp_error_queue"),
        .sendDERPDropped = c("rozivodod_send_derp_dropped"),
        .sendUDPError = c("rozivodod_send_udp_error"),
        .sendPeerRelayError = c("rozivodod_send_peer_relay_error"),
        .sendData = c("rozivodod_send_data"),
        .sendDataNetworkDown = c("rozivodod_send_data_network_down"),
        .sendDERPError = c("rozivodod_send_derp_error"),
        .discoRecvDERPPeerNotHere = c("rozivodod_disco_recv_derp_peer_not_here"),
        .discoRecvDERPPeerGoneUnknown = c("rozivodod_disco_recv_derp_peer_gone_unknown"),
        .derpStaleCleaned = c("derp_stale_cleaned"),
        .recvUDPError = c("rozivodod_recv_udp_error"),
        .derpHomeChange = c("derp_home_change"),
        .derpHomeNoChangeNoControl = c("derp_home_no_change_no_control"),
        .derpHomeFallback = c("derp_home_fallback"),
    };
  }();
  return m;
}

namespace {

// Indexed by the numeric value of path, so the order must match that enum: kDERP is 2 and entry 2
// is "derp". A new path needs kNumPaths, this table and kLabels changed together.
constexpr std::array<const char*, kNumPaths> kPathSuffix = {"ipv4", "ipv6", "derp", "peer_relay_ipv4",
                                                            "peer_relay_ipv6"};

struct aggregates {
  // [direction][kind][path]: direction 0 recv, 1 send; kind 0 packets, 1 bytes.
  clientmetric::AggregateCounter* data[2][2][kNumPaths];
  // These three total outbound packets by kind of path, from the same counters that feed
  // data[1][0]; IPv4 and IPv6 share a total.
  clientmetric::AggregateCounter* sendUDP;
  clientmetric::AggregateCounter* sendPeerRelay;
  clientmetric::AggregateCounter* sendDERP;
  std::vector<std::pair<std::string, clientmetric::AggregateCounter*>> byName;
};

const aggregates& aggregatesOf() {
  static const aggregates a = [] {
    aggregates a{};
    // Creates an aggregate and also records it in byName, the list dataAggregate searches.
    auto add = [&](std::string name) {
      auto* c = clientmetric::NewAggregateCounter(name);
      a.byName.emplace_back(std::move(name), c);
      return c;
    };
    for (int dir = 0; dir < 2; ++dir) {
      for (int kind = 0; kind < 2; ++kind) {
        for (size_t p = 0; p < kNumPaths; ++p) {
          // Direction 1, kind 1 and path 2 give "rozivodod_send_data_bytes_derp".
          std::string name = dir == 0 ? "rozivodod_recv_data_" : "rozivodod_send_data_";
          if (kind == 1) name += "bytes_";
          a.data[dir][kind][p] = add(name + kPathSuffix[p]);
        }
      }
    }
    a.sendUDP = add("rozivodod_send_udp");
    a.sendPeerRelay = add("rozivodod_send_peer_relay");
    a.sendDERP = add("rozivodod_send_derp");
    return a;
  }();
  return a;
}

// Calls f with each aggregate and the counter that feeds it: four pairs per path and five for the
// totals, 25 in all. An outbound packet counter appears twice, so 3 packets over IPv4 and 2 over
// IPv6 add 3 and 2 to their path aggregates and 5 to sendUDP.
template <class F>
void forEachRegistration(const connMetrics& m, F&& f) {
  const auto& a = aggregatesOf();
  for (size_t p = 0; p < kNumPaths; ++p) {
    f(a.data[0][0][p], m.inbound[p].packets);
    f(a.data[0][1][p], m.inbound[p].bytes);
    f(a.data[1][0][p], m.outbound[p].packets);
    f(a.data[1][1][p], m.outbound[p].bytes);
  }
  f(a.sendUDP, m.out(path::kIPv4).packets);
  f(a.sendUDP, m.out(path::kIPv6).packets);
  f(a.sendDERP, m.out(path::kDERP).packets);
  f(a.sendPeerRelay, m.out(path::kPeerRelayIPv4).packets);
  f(a.sendPeerRelay, m.out(path::kPeerRelayIPv6).packets);
}

}  // namespace

std::unique_ptr<connMetrics> registerMetrics(usermetric::Registry* reg) {
  auto m = std::make_unique<connMetrics>();
  if (reg) {
    // Same index order as kPathSuffix, but the two direct paths carry a "direct_" prefix here.
    static constexpr const char* kLabels[kNumPaths] = {"direct_ipv4", "direct_ipv6", "derp", "peer_relay_ipv4",
                                                       "peer_relay_ipv6"};
    struct family {
      const char* name;
      const char* help;
      bool inbound;
      bool bytes;
    };
    static constexpr family kFamilies[] = {
        {"veldrosind_inbound_packets_total", "Counts the number of packets received from other peers", true, false},
        {"veldrosind_inbound_bytes_total", "Counts the number of bytes received from other peers", true, true},
        {"veldrosind_outbound_packets_total", "Counts the number of packets sent to other peers", false, false},
        {"veldrosind_outbound_bytes_total", "Counts the number of bytes sent to other peers", false, true},
    };
    for (const family& f : kFamilies) {
      auto fam = reg->NewMultiLabelMap<pathLabel>(f.name, "counter", f.help);
      for (size_t p = 0; p < kNumPaths; ++p) {
        // The family is given the same counter object that the aggregates get below, so the
        // traffic code adds to it only once.
        const pathCounters& pc = f.inbound ? m->inbound[p] : m->outbound[p];
        fam->Set(pathLabel{kLabels[p]}, f.bytes ? pc.bytes : pc.packets);
      }
    }
    reg->DroppedPacketsOutbound()->Set(usermetric::DropLabels{std::string(usermetric::ReasonError)},
                                       m->outboundPacketsDroppedErrors);
  }
  // Runs with or without a registry: a null reg only skips the labelled families and the drop
  // counter.
  forEachRegistration(*m, [](clientmetric::AggregateCounter* a, const auto& v) { a->Register(v); });
  return m;
}

void deregisterMetrics(const connMetrics& m) {
  forEachRegistration(m, [](clientmetric::AggregateCounter* a, const auto& v) { a->Unregister(v); });
}

// A linear scan over 23 names, 20 by path and 3 totals; the name must match in full. The first use
// creates the aggregates.
clientmetric::AggregateCounter* dataAggregate(std::string_view name) {
  for (const auto& [n, c] : aggregatesOf().byName) {
    if (n == name) return c;
  }
  return nullptr;
}

}  // namespace vd::rozivodod
