// The glue between the node and its userspace stack: creates the stack,
// joins it to the TUN wrapper (two packet hooks in; out, three outbound
// queues: the one toward peers read by the WireGuard device's own reader,
// the other two by injector tasks), decides which packets the stack takes and
// where the stack's packets go, and admits and serves the TCP connections
// that peers open to the node.
//
// Threads: the wrapper's hooks run on its packet paths and read only atomics
// and the backend's predicates (an echo request answered by proxy also takes
// the proxy pings' small lock); the stack's callbacks run on its core
// thread; each accepted connection and each proxy ping is served on a task
// of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "net/packet/packet.h"
#include "net/vdtun/wrapper.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/net/conn.h"
#include "platform/netstack/netstack.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "syncs/atomic_value.h"
#include "types/logger/logger.h"
#include "util/usermetric/usermetric.h"
#include "vdtime/clock.h"
#include "wgengine/filter/filter.h"
#include "wgengine/netstack/addresses.h"
#include "wgengine/netstack/buffer_pool.h"
#include "wgengine/netstack/link_endpoint.h"
#include "wgengine/netstack/userping.h"

namespace vd::wgengine {
class Engine;
}
namespace vd::rozivodod {
class Conn;
}
namespace vd::vddial {
class Dialer;
}
namespace vd::proxymap {
class Mapper;
}

namespace vd::netstack {

using platform::net::Addr;
using platform::net::AddrPort;

// Serves one accepted connection on the calling task.
using TCPConnHandler = std::function<void(std::unique_ptr<platform::net::Conn>)>;

// What the stack asks of the in-node DNS service.
class DNSService {
 public:
  virtual ~DNSService() = default;
  // Serves DNS over one TCP connection from client.
  virtual void HandleTCPConn(std::unique_ptr<platform::net::Conn> c, AddrPort client) = 0;
  // The reply to one query that client sent over protocol ("udp").
  virtual platform::Result<std::vector<uint8_t>> Query(std::span<const uint8_t> msg, std::string_view protocol,
                                                       AddrPort client) = 0;
};

// Who serves a TCP flow: with a handler, the connection is accepted with
// accept and handed to it; claimed without one, the flow is reset; neither,
// and the stack forwards it as it would any other.
struct TCPFlow {
  TCPConnHandler handler;
  platform::netstack::AcceptOptions accept;
  bool claimed = false;
};

// Serves one UDP flow over its endpoint, on a task of its own.
using UDPConnHandler = std::function<void(std::unique_ptr<platform::net::PacketConn>)>;

// What the stack asks of the backend; an empty function answers false or
// none.
struct Backend {
  // The peer API port of one of the node's addresses.
  std::function<std::optional<uint16_t>(const Addr&)> PeerAPIPort;
  std::function<bool(uint16_t)> ShouldInterceptTCPPort;
  std::function<bool(const Addr&, uint16_t)> ShouldInterceptVIPServiceTCPPort;
  std::function<bool(const Addr&)> ShouldHandleViaIP;
  std::function<bool(const Addr&)> ShouldForwardToVia;
  // Who serves a TCP flow from client to dst (the DNS service's port of
  // the service address aside).
  std::function<TCPFlow(AddrPort client, AddrPort dst)> TCPHandlerForFlow;
  // Who serves a UDP flow from src to dst, and whether the flow is claimed
  // (a claimed flow without a handler is dropped); DNS to the service
  // address is never asked about.
  std::function<std::pair<UDPConnHandler, bool>(AddrPort src, AddrPort dst)> UDPHandlerForFlow;
};

// Everything Create needs; all but DNS are required. The engine, the peer
// transport and the dialer are held for the stack's flows.
struct CreateArgs {
  logger::Logf Logf;
  vdtun::Wrapper* Tundev = nullptr;
  wgengine::Engine* Engine = nullptr;
  rozivodod::Conn* MagicConn = nullptr;
  vddial::Dialer* Dialer = nullptr;
  DNSService* DNS = nullptr;
  proxymap::Mapper* ProxyMapper = nullptr;
  // Which packets to the node the stack takes: every packet to its own
  // addresses (ProcessLocalIPs), every packet to the subnets it routes
  // (ProcessSubnets); to its own addresses with ProcessLocalIPs off, only
  // those of the stack's own connections and endpoints, and only when
  // CheckLocalTransportEndpoints.
  bool ProcessLocalIPs = false;
  bool ProcessSubnets = false;
  bool CheckLocalTransportEndpoints = false;
  // The time source of the flows' idle timers and of the proxy pings'
  // durations.
  vdtime::DefaultClock Clock;
  // Runs one proxy ping for an echo request toward a subnet (userping.h).
  UserPingFunc SendOutboundUserPing = sendOutboundUserPing;
};

class Impl {
 public:
  // Errors: "nil rozivodod.Conn", "nil tundev", "nil logger", "nil Engine",
  // "nil proxymap.Mapper", "nil Dialer" (the first missing one), or the
  // stack's failure to start.
  static platform::Result<std::unique_ptr<Impl>> Create(CreateArgs args);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Starts taking packets; lb (the backend's predicates and the flows'
  // handlers) may be null. A second call stops the process ("already
  // started").
  platform::Error Start(std::shared_ptr<const Backend> lb);
  // Stops taking packets, aborts the stack's flows and waits for the tasks.
  // Later calls do nothing.
  platform::Error Close();

  // Counts the WireGuard queue's drops in reg's outbound drop metric.
  void SetMetricsRegistry(usermetric::Registry& reg);

  NodeAddresses& Addresses() { return *addrs_; }
  LinkEndpoint& Link() { return *link_; }
  platform::netstack::Stack& Stack() { return *stack_; }
  std::optional<uint16_t> LoopbackPort() const { return loopback_port_; }
  int64_t ForwardInFlightPerClientDropped() const { return per_client_dropped_.load(); }
  // The TCP attempts admitted for client and not yet served or given up.
  int64_t ConnsInFlight(const Addr& client) const EXCLUDES(mu_);
  size_t PacketsInFlight() const EXCLUDES(mu_);

  // The hooks installed in the wrapper (public for tests that feed them).
  std::pair<filter::Response, vdtun::StackBatch*> InjectInbound(packet::Parsed& p, vdtun::Wrapper& w,
                                                               vdtun::StackBatch* b);
  std::pair<filter::Response, vdtun::StackBatch*> HandleLocalPackets(packet::Parsed& p, vdtun::Wrapper& w,
                                                                    vdtun::StackBatch* b);
  // Where a packet the stack sends goes.
  OutboundQueue OutboundQueueForPacket(std::span<const uint8_t> ip) const;
  // The same as the link asks it, twice for each data segment the stack
  // sends, on the core thread only: the answer for the last two addresses
  // is kept while the node's addresses stay as they were (a packet from a
  // 4via6 address is asked about afresh, since the backend decides it).
  OutboundQueue RouteOutbound(std::span<const uint8_t> ip);
  // For an echo request the node answers by proxy: the address to ping
  // (the destination, or the IPv4 target of a 4via6 one) and true. A 4via6
  // request the backend does not forward is counted in
  // "netstack_via_host_scoped_dropped" and left to the stack.
  std::pair<Addr, bool> ShouldHandlePing(const packet::Parsed& p) const;
  // Proxy pings running now.
  int UserPingsRunning() const EXCLUDES(ping_mu_);
  // Delivers a packet the stack sent to itself back into it; false once
  // the stack is closed.
  bool DeliverLoopback(vdtun::StackPacketPtr p);

  // The node's own connections into the network through the stack, from
  // local (one of the node's addresses) to remote. ctx's deadline bounds
  // the TCP handshake; the UDP endpoint is ready at once.
  platform::Result<std::unique_ptr<platform::net::Conn>> DialContextTCPWithBind(const platform::Context& ctx,
                                                                              const Addr& local,
                                                                              const AddrPort& remote);
  platform::Result<std::unique_ptr<platform::net::PacketConn>> DialContextUDPWithBind(const platform::Context& ctx,
                                                                                    const Addr& local,
                                                                                    const AddrPort& remote);

  // How long a forwarded UDP flow lives after its last datagram.
  static platform::Duration UDPIdleTimeout(uint16_t dst_port);
  // The flows' datagram buffers (tests check that they are given back).
  const DatagramPool& Datagrams() const { return datagrams_; }
  // Whether no flow task (accepted connection, UDP flow, copy) runs.
  bool FlowTasksIdle() { return flow_wg_.WaitFor(platform::Duration()); }
  // Datagrams the forwarded UDP flows copied, both ways.
  int64_t ForwardedDatagrams() const { return udp_forwarded_.load(std::memory_order_relaxed); }

  // At most this many TCP attempts of one client are in flight.
  static constexpr int kMaxInFlightConnectionAttempts = 2048;
  // How long a DNS flow waits for its next query.
  static constexpr platform::Duration kDNSFlowIdle = 150 * platform::Millisecond;
  static constexpr int kMaxInFlightConnectionAttemptsPerClient = kMaxInFlightConnectionAttempts * 2 / 3;

  // Sums over the live instances, saturating (the two computed metrics).
  static int64_t QueueFullDroppedTotal();
  static int64_t TCPForwardDroppedAttemptsTotal();

 private:
  explicit Impl(CreateArgs args);

  bool ShouldProcessInbound(const packet::Parsed& p) const;
  bool ShouldSendToHost(std::span<const uint8_t> ip) const;
  // Whether the stack has a TCP connection or UDP endpoint for the
  // packet's flow (lock-free).
  bool HasStackEndpoint(const packet::Parsed& p) const;
  // Checks an inbound packet and adds it to the call's batch for the stack
  // (b, or the calling thread's batch when b is null); the batch to go on
  // with. The wrapper flushes the batch when its call ends, while the
  // packets' buffers are still its own.
  class InboundBatch;
  vdtun::StackBatch* Deliver(packet::Parsed& p, vdtun::StackBatch* b);
  bool Live() const { return ready_.load(std::memory_order_acquire) && !ctx_.Err(); }

  // The next packet of an outbound slot; null once the instance closes.
  vdtun::StackPacketPtr NextOutbound(OutboundQueue slot);
  void InjectToHost();
  void InjectLoopback();

  // TCP admission (on the core thread) and acceptance (on a task).
  void OnTCPRequest(std::shared_ptr<platform::netstack::TCPRequest> req);
  void AcceptTCP(std::shared_ptr<platform::netstack::TCPRequest> req, bool took_ref);
  // Relays the connection to a server dialled at dial through the host's
  // sockets; false when the dial or the identity mapping failed.
  bool ForwardTCP(const platform::Context& ctx,
                  const std::function<std::unique_ptr<platform::net::Conn>(platform::netstack::AcceptOptions)>& make,
                  const Addr& client, const AddrPort& dial, bool register_client);
  // A UDP datagram without an endpoint (on the core thread).
  void OnUDPRequest(platform::netstack::UDPRequest& req);
  // Answers the DNS queries of one flow until it falls silent.
  void HandleDNSUDP(AddrPort client, std::unique_ptr<platform::netstack::UDPEndpoint> c);
  // Relays a flow through a host socket until it falls idle.
  struct UDPFlow;
  void ForwardUDP(std::unique_ptr<platform::netstack::UDPEndpoint> client, AddrPort src, AddrPort dst);
  // Copies datagrams of one direction until the flow ends.
  void PacketCopy(UDPFlow& f, platform::net::PacketConn& from, platform::net::PacketConn& to, AddrPort to_addr);
  void DecrementInFlightTCPForward(const platform::netstack::EndpointID& id, const Addr& client) EXCLUDES(mu_);
  // Builds the reply to an echo request and starts its proxy ping on a task
  // of its own, when one of the kMaxUserPings slots is free.
  void StartUserPing(const packet::Parsed& p, const Addr& ping_ip, PingReplyTo to) EXCLUDES(ping_mu_);
  // One proxy ping; the reply is sent when the target answered.
  void UserPing(const Addr& ping_ip, std::vector<uint8_t> reply, PingReplyTo to);

  const logger::Logf logf_;
  vdtun::Wrapper* const tundev_;
  // Held for the flows that need them.
  [[maybe_unused]] wgengine::Engine* const engine_;
  [[maybe_unused]] rozivodod::Conn* const mc_;
  [[maybe_unused]] vddial::Dialer* const dialer_;
  DNSService* const dns_;
  proxymap::Mapper* const pm_;
  const bool process_local_ips_;
  const bool process_subnets_;
  const bool check_local_transport_endpoints_;
  vdtime::DefaultClock clock_;
  const UserPingFunc send_outbound_user_ping_;

  platform::Context ctx_;
  platform::CancelFunc cancel_;
  std::optional<uint16_t> loopback_port_;

  // Shared with the wrapper, which takes the packets toward peers from it
  // directly (see WireGuardSource) and may look at it after Close.
  std::shared_ptr<LinkEndpoint> link_;
  std::unique_ptr<platform::netstack::Stack> stack_;
  std::unique_ptr<NodeAddresses> addrs_;
  // The stack's outbound batch; on the core thread only.
  std::vector<vdtun::StackPacketPtr> out_;
  // RouteOutbound's last answer; on the core thread only. The key is the
  // IP version and the packet's two addresses (the first 8 bytes of addrs
  // for IPv4).
  struct RouteMemo {
    uint64_t generation = 0;  // of the node's addresses; 0: none
    uint8_t version = 0;
    std::array<uint8_t, 32> addrs{};
    OutboundQueue slot = OutboundQueue::None;
  };
  RouteMemo route_memo_;

  std::atomic<bool> ready_{false};
  std::atomic<bool> closed_{false};
  syncs::AtomicValue<std::shared_ptr<const Backend>> lb_;
  mutable std::atomic<uint32_t> peerapi_port4_{0}, peerapi_port6_{0};
  std::atomic<int64_t> per_client_dropped_{0};
  DatagramPool datagrams_;
  std::atomic<int64_t> udp_forwarded_{0};

  platform::WaitGroup inject_wg_;
  // The accepted connections' tasks.
  platform::WaitGroup flow_wg_;

  mutable platform::Mutex mu_;
  std::map<Addr, int64_t> conns_in_flight_by_client_ GUARDED_BY(mu_);
  // (local, remote) of the attempts admitted and not yet served or given up.
  std::set<std::pair<AddrPort, AddrPort>> packets_in_flight_ GUARDED_BY(mu_);

  // The proxy pings: the slots taken, whether Close has begun (no ping
  // starts after), and their tasks, which Close waits for.
  mutable platform::Mutex ping_mu_;
  int user_pings_ GUARDED_BY(ping_mu_) = 0;
  bool pings_closed_ GUARDED_BY(ping_mu_) = false;
  platform::WaitGroup ping_wg_;
};

// The text "remote -> local" of an endpoint, IPv6 addresses in brackets.
std::string StringifyTEI(const platform::netstack::EndpointID& id);

// Registers the package's knobs and metrics; Create calls it.
void RegisterKnobs();

}  // namespace vd::netstack
