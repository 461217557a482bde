// The stack's inner state, shared by its files (netstack.cc, tcp.cc,
// udp.cc). Members marked "core" are touched on the core thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/netstack/core.h"
#include "platform/netstack/endpoint_set.h"
#include "platform/netstack/netstack.h"
#include "platform/sync/mutex.h"

struct netif;
struct tcp_pcb;
struct udp_pcb;
struct pbuf;

template <>
struct std::hash<vd::platform::netstack::EndpointID> {
  size_t operator()(const vd::platform::netstack::EndpointID& id) const noexcept {
    return std::hash<vd::platform::net::AddrPort>()(id.Local) * 31 +
           std::hash<vd::platform::net::AddrPort>()(id.Remote);
  }
};

namespace vd::platform::netstack {

class ConnState;
struct Peek;

// A listening control block shared by the accepted requests to one local
// address and port while their handshakes run.
struct Listener {
  tcp_pcb* pcb = nullptr;
  net::AddrPort local;
  int refs = 0;
};

// The end of a wait for a connection (an accepted request or a dial).
struct ConnWait {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  std::shared_ptr<ConnState> conn GUARDED_BY(mu);
  Error err GUARDED_BY(mu);

  void Finish(std::shared_ptr<ConnState> c, Error e);
};

class StackState : public std::enable_shared_from_this<StackState> {
 public:
  explicit StackState(Options opts);
  ~StackState();

  Core& core() { return core_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Any thread.
  Error InjectBatch(std::span<const std::span<const uint8_t>> packets);
  bool HasEndpoint(uint8_t proto, const EndpointID& id) const;
  std::vector<net::Prefix> Addresses() const;
  Stats GetStats() const;

  // Core thread.
  void TeardownOnCore();
  Error AddAddressOnCore(const net::Prefix& p);
  Error RemoveAddressOnCore(const net::Addr& a);
  struct netif* NetifFor(const net::Addr& a) const;
  // Copies p into the batch for Output; false when the link refused it
  // (the engine keeps such a segment and sends it again).
  bool QueueOutput(struct pbuf* p);
  // What was queued for sending, and the readers to wake, are dealt with
  // when the core thread finishes its current job.
  void MarkDirty();
  void FlushOutput();

  // TCP (tcp.cc), core thread.
  void AcceptOnCore(TCPRequest& req, const AcceptOptions& o, const std::shared_ptr<ConnWait>& w);
  void DeclineOnCore(const EndpointID& id, const std::vector<uint8_t>& syn, bool reset);
  void DialOnCore(const net::AddrPort& local, const net::AddrPort& remote, const std::shared_ptr<ConnWait>& w,
                  std::shared_ptr<ConnState>* dialing);
  void ConnGone(ConnState& c);
  void TrackConn(const EndpointID& id, std::shared_ptr<ConnState> c);
  // Wakes, after a batch of packets, the readers whose data arrived in it.
  void QueueNotify(std::shared_ptr<ConnState> c);
  void NotifyReaders();
  void HandshakeDone(const EndpointID& id);
  void ReleaseListener(Listener* l);
  // The link refused ip, a segment of one of our connections: it is sent
  // again on the next ResumeOutput. ip may be overwritten on the way (by an
  // acknowledgement sent in its place).
  void HeldBack(std::span<const uint8_t> ip);
  // Any thread: the held back connections send on, on the core thread.
  void ResumeOutput();
  void ResumeOutputOnCore();
  // A TCP segment with data, SYN or FIN about to leave, and how it came to
  // be sent (tcp.cc reads it off the engine's output). It is counted once
  // the link takes it (CountPendingTCPSend): a segment the link refuses
  // leaves later, and counts then.
  enum class TCPSend { kNew, kResend, kFastRetransmit, kTimeout, kNewProbe, kProbe };
  void NoteTCPSend(TCPSend k) { pending_send_ = k; }
  void CountPendingTCPSend(bool sent);
  // During a delivery, whether c's sending waits until the batch's end
  // (tcp.cc); FlushDeferredOutput sends for them.
  bool DeferOutput(ConnState& c);
  void FlushDeferredOutput();

  // UDP (udp.cc), core thread.
  Result<std::unique_ptr<UDPEndpoint>> ListenUDPOnCore(const net::AddrPort& local, const net::AddrPort& remote);
  void UDPGone(const net::AddrPort& local, const net::AddrPort& remote);

  const Options opts;

 private:
  struct Netif;
  enum class Verdict { kDeliver, kDrop };

  void DrainInbound();
  // retry: the packet comes back after its destination was claimed.
  void Deliver(std::vector<uint8_t>& pkt, bool retry = false);
  // Whether pkt would start a flow: a TCP SYN or a UDP datagram.
  static bool StartsFlow(const Peek& k, std::span<const uint8_t> pkt);
  Verdict HandleSyn(std::vector<uint8_t>& pkt, const EndpointID& id);
  // A reset from the client of a held attempt: it hung up.
  void HandleReset(const EndpointID& id);
  Verdict HandleUDP(const EndpointID& id);
  void SendReset(const EndpointID& id, const std::vector<uint8_t>& syn);
  // Gives the engine a copy of pkt.
  void InputOnCore(const std::vector<uint8_t>& pkt, struct netif* nif);
  // Gives the engine pkt's bytes and leaves pkt the room of an earlier
  // packet (stale bytes and all).
  void InputOwnedOnCore(std::vector<uint8_t>& pkt, struct netif* nif);

  Core& core_;
  std::atomic<bool> closed_{false};

  // Inbound packets waiting for the core thread; buffers are reused.
  Mutex in_mu_;
  std::vector<std::vector<uint8_t>> inbound_ GUARDED_BY(in_mu_);
  std::vector<std::vector<uint8_t>> spare_ GUARDED_BY(in_mu_);
  bool drain_posted_ GUARDED_BY(in_mu_) = false;
  std::vector<std::vector<uint8_t>> draining_;  // core

  // What the core thread published for readers on other threads.
  mutable Mutex pub_mu_;
  std::vector<net::Prefix> addresses_ GUARDED_BY(pub_mu_);

  std::atomic<int64_t> held_count_{0}, dropped_attempts_{0}, dropped_udp_{0}, dropped_not_local_{0}, dropped_queue_full_{0};
  std::atomic<int64_t> tcp_count_{0}, udp_count_{0};
  // Written on the core thread only.
  std::atomic<int64_t> tcp_sent_{0}, tcp_resent_{0}, tcp_fast_retransmits_{0}, tcp_timeouts_{0}, tcp_probes_{0};
  std::optional<TCPSend> pending_send_;  // core thread

  // core
  std::vector<std::unique_ptr<Netif>> netifs_;
  std::unordered_map<net::Addr, struct netif*> addr_netif_;
  // NetifFor's last answer, forgotten whenever addr_netif_ changes.
  mutable net::Addr last_dst_;
  mutable struct netif* last_netif_ = nullptr;
  std::vector<std::vector<uint8_t>> out_;
  std::vector<std::span<const uint8_t>> out_spans_;
  size_t out_used_ = 0;
  bool out_marked_ = false;

  // core: TCP. A held SYN waits for its decision (wait empty) or, accepted,
  // for its handshake.
  struct Held {
    std::shared_ptr<ConnWait> wait;
    std::weak_ptr<TCPRequest> req;
  };
  std::unordered_map<EndpointID, Held> held_;
  std::unordered_map<EndpointID, std::shared_ptr<ConnState>> conns_;
  std::unordered_map<net::AddrPort, Listener*> listeners_;
  std::vector<std::shared_ptr<ConnState>> notify_;
  // Connections the link refused a segment of, to be sent again when it has
  // room; sweep_held_back_ when one of them is no longer ours to find (a
  // closed connection still sending its last bytes).
  std::vector<std::shared_ptr<ConnState>> held_back_, resuming_;
  bool sweep_held_back_ = false;
  std::atomic<bool> resume_posted_{false};
  // While a batch of inbound packets is delivered, the connections whose
  // sending waits for the batch's end (tcp.cc, DeferOutput).
  bool delivering_ = false;
  std::vector<std::shared_ptr<ConnState>> deferred_output_;

 public:
  // core, kept by udp.cc: UDP endpoints by local end (unconnected) and by
  // both ends, and every open one.
  std::unordered_set<net::AddrPort> udp_bound_;
  std::unordered_set<EndpointID> udp_connected_;
  std::unordered_set<UDPEndpoint::Impl*> udp_endpoints_;
  // Every TCP connection and UDP endpoint, for lookups off the core thread;
  // changed on the core thread.
  EndpointSet endpoints_;
};

// What the stack needs to know of an inbound packet before the engine sees
// it; ok is false for a packet too short or malformed for that.
struct Peek {
  bool ok = false;
  net::Addr src, dst;
  uint8_t proto = 0;
  // Offset of the transport header; 0 when the packet holds none (a later
  // fragment).
  size_t transport = 0;
  bool fragment = false;
};
Peek PeekPacket(std::span<const uint8_t> b);

// udp.cc: the stack closed under the endpoint (core thread).
void UDPEndpointClosedByStack(UDPEndpoint::Impl* e);

// Conversions between our addresses and the engine's.
void ToEngine(const net::Addr& a, void* ip_addr_t_out);
net::Addr FromEngine(const void* ip_addr_t_in);

}  // namespace vd::platform::netstack
