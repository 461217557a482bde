// The userspace TCP/IP stack: IPv4 and IPv6 with TCP, UDP and ICMP echo, fed
// with IP packets and sending IP packets, so that the node terminates the
// traffic addressed to itself without the host's stack.
//
// A Stack is one node's stack. Its inbound side takes raw IP packets
// (InjectBatch); what it sends leaves through the Output callback in batches.
// Which addresses it answers for is set with AddAddress/RemoveAddress: a
// packet for any other destination is dropped, so an address must be added
// before its first packet, or claimed by OnUnknownDestination when a flow's
// first packet arrives.
//
// TCP: a SYN for which no connection exists is held, and OnTCPRequest decides
// what happens to it. Nothing answers the client until the request is
// accepted (then the SYN-ACK goes out) or declined (a reset, or silence). A
// retransmitted SYN of a held request is swallowed; beyond
// MaxInFlightConnectionAttempts held requests a new SYN is dropped and
// counted. Without an OnTCPRequest every SYN is answered with a reset. Dial
// opens a connection from one of the stack's addresses.
//
// UDP: a datagram for an address and port without an endpoint goes to
// OnUDPRequest, which may open the endpoint it belongs to; otherwise it is
// dropped silently (never answered with port-unreachable).
//
// Threads: the engine behind every Stack of the process runs on one core
// thread, which also runs its timers. Every callback given here (Output,
// LinkHasRoom, OnTCPRequest, OnUDPRequest, OnUnknownDestination) runs on that thread: it must not block and
// must not call Stack::Close nor the blocking operations of this file
// (Accept, DialTCP, the TCP connections' Read, Write and Close); they may
// add and remove addresses, open and close UDP endpoints, and OnUDPRequest
// may call CreateEndpoint on its request. Everything else is safe from any thread and never waits for a
// lock that the core thread holds while it runs a callback.
//
// Inbound packets wait for the core thread in a bounded queue: beyond it
// they are dropped and counted.
//
// Outbound, a link that can fill up answers LinkHasRoom: a TCP segment it
// refuses stays with its connection (nothing is lost, the window is not
// cut) and is sent once the link calls ResumeOutput.
//
// Lifetimes: Close aborts the stack's connections and endpoints and removes
// its addresses, so that a later Create starts from a clean state; requests,
// connections and endpoints may outlive their Stack object and then fail
// with net::ErrClosed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/net/conn.h"
#include "platform/net/prefix.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"

namespace vd::platform::netstack {

using net::IoResult;

// A transport endpoint as the stack sees it: the stack's own end (Local) and
// the peer's (Remote).
struct EndpointID {
  net::AddrPort Local;
  net::AddrPort Remote;
  friend bool operator==(const EndpointID&, const EndpointID&) = default;
};

class StackState;
class TCPRequest;
class UDPRequest;
class UDPEndpoint;

// One batch of outbound IP packets; the spans are valid during the call.
using OutputFunc = std::function<void(std::span<const std::span<const uint8_t>> packets)>;

struct Options {
  // The link's MTU: the largest packet the stack sends.
  uint32_t MTU = 1280;
  // Held TCP connection attempts at most; a SYN beyond is dropped.
  int MaxInFlightConnectionAttempts = 2048;
  // Where the stack's packets go: Output, or OutputBuffers (which wins
  // when both are set); one of them is required.
  OutputFunc Output;
  // The batch as the stack's own buffers, on the core thread: the callee
  // may take a packet's bytes by swapping its vector for another (empty or
  // holding room, which the stack reuses for later packets), so that a
  // packet leaves the stack without a copy. What it leaves is reused.
  std::function<void(std::span<std::vector<uint8_t>> packets)> OutputBuffers;
  // Optional: whether the link takes one more packet now, asked on the core
  // thread for each TCP segment that carries data, a SYN or a FIN (ip is the
  // whole packet) before it joins the batch for the next Output (so the
  // link counts what it allowed since its last Output). A refused segment
  // stays queued on its connection, and the stack waits for ResumeOutput: a
  // link that refuses must call it once it has room again. Acknowledgements,
  // resets, UDP and ICMP are not asked about: the link takes or drops them
  // as it does any packet.
  std::function<bool(std::span<const uint8_t> ip)> LinkHasRoom;
  // A SYN without a connection. The request is shared: whoever holds it last
  // without deciding declines it with a reset.
  std::function<void(std::shared_ptr<TCPRequest>)> OnTCPRequest;
  // A UDP datagram without an endpoint.
  std::function<void(UDPRequest&)> OnUDPRequest;
  // A packet that would start a flow (a TCP SYN, a UDP datagram) to an
  // address the stack does not hold. Returning true claims the address:
  // the callee has queued its registration (AddAddressLater), the packet is
  // delivered again behind it, and OnUnknownDestinationDone follows that
  // delivery (a flow the packet started holds the address by then, if it
  // wants it), unless the stack closed in between. Returning false drops
  // the packet.
  std::function<bool(const net::Addr& dst)> OnUnknownDestination;
  std::function<void(const net::Addr& dst)> OnUnknownDestinationDone;
};

// Counts kept by a stack.
struct Stats {
  // TCP connection attempts held for a decision.
  int64_t HeldConnectionAttempts = 0;
  // SYNs dropped because MaxInFlightConnectionAttempts were held.
  int64_t DroppedConnectionAttempts = 0;
  // UDP datagrams for no endpoint, dropped.
  int64_t DroppedUDPNoEndpoint = 0;
  // Packets for an address the stack does not hold, or not IP, dropped.
  int64_t DroppedNotLocal = 0;
  // Packets dropped because the core thread had too many waiting.
  int64_t DroppedInboundQueueFull = 0;
  // Live TCP connections (any state up to their release) and UDP endpoints.
  int64_t TCPConnections = 0;
  int64_t UDPEndpoints = 0;
  // TCP segments sent that carry data (or SYN or FIN), retransmissions
  // included, and of them the retransmissions, whatever their cause.
  int64_t TCPSegmentsSent = 0;
  int64_t TCPSegmentsRetransmitted = 0;
  // Recoveries from a loss: started by acknowledgements (selective or
  // duplicate ones showing a segment lost; the window shrinks in step with
  // what arrives), or by the retransmission timer (the window falls to one
  // segment).
  int64_t TCPFastRetransmits = 0;
  int64_t TCPRetransmissionTimeouts = 0;
  // Tail loss probes: segments sent (new, or the last one again) because
  // acknowledgements stopped while data was in flight, before the
  // retransmission timer would have expired.
  int64_t TCPLossProbes = 0;
};

// The engine's own objects across every stack of the process: what a Close
// must leave at zero (tests and leak checks read it).
struct EngineObjects {
  int64_t TCPControlBlocks = 0;  // listening, active and time-wait
  int64_t UDPControlBlocks = 0;
  int64_t Interfaces = 0;
};
EngineObjects CountEngineObjects();

// Where an IP packet's transport header starts and which protocol it is,
// past any IPv6 extension headers, as the stack reads it. Offset is 0 for a
// later fragment (no transport header); nullopt for a packet too short or
// malformed to say.
struct TransportInfo {
  uint8_t Proto = 0;
  size_t Offset = 0;
  bool Fragment = false;
};
std::optional<TransportInfo> FindTransport(std::span<const uint8_t> ip);

class Stack {
 public:
  static Result<std::unique_ptr<Stack>> Create(Options opts);
  // Closes the stack.
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Aborts every connection (their peers get resets) and endpoint, declines
  // the held requests silently, removes the addresses, and waits until the
  // core thread has done so. No callback runs after it returns. Later calls
  // do nothing.
  Error Close();

  // Queues IP packets for the stack (copied; the spans may be reused at
  // once). Their checksums must have been verified: the stack does not check
  // them again. Fails once the stack is closed.
  Error InjectBatch(std::span<const std::span<const uint8_t>> packets);
  Error Inject(std::span<const uint8_t> packet) { return InjectBatch({&packet, 1}); }

  // The addresses the stack answers for. An IPv4 prefix's length is its
  // on-link netmask; a prefix whose address is already held fails.
  Error AddAddress(const net::Prefix& p);
  Error RemoveAddress(const net::Addr& a);
  std::vector<net::Prefix> Addresses() const;
  // As AddAddress and RemoveAddress, without waiting, for callers that hold
  // a lock the core thread's callbacks take: the change is queued behind
  // everything queued before it (packets included) and made on the core
  // thread, which then calls done (when given) with the result.
  void AddAddressLater(const net::Prefix& p, std::function<void(const Error&)> done = {});
  void RemoveAddressLater(const net::Addr& a, std::function<void(const Error&)> done = {});

  // Opens a TCP connection from local (one of the stack's addresses; port 0
  // picks a free port) to remote, waiting for the handshake until deadline
  // (zero: no deadline).
  Result<std::unique_ptr<net::Conn>> DialTCP(const net::AddrPort& local, const net::AddrPort& remote,
                                             Time deadline = Time());
  // Opens a UDP endpoint bound to local (one of the stack's addresses; port
  // 0 picks a free port); with a valid remote, it takes only that peer's
  // datagrams.
  Result<std::unique_ptr<UDPEndpoint>> ListenUDP(const net::AddrPort& local,
                                                 const net::AddrPort& remote = net::AddrPort());

  // Whether a TCP connection (proto 6) or UDP endpoint (17) of the stack
  // has the identity id; a UDP endpoint bound to id.Local alone matches any
  // remote. Lock-free, from any thread (the packet path asks it); false
  // once the stack is closed.
  bool HasEndpoint(uint8_t proto, const EndpointID& id) const;

  Stats GetStats() const;

  // The link has room again after LinkHasRoom refused: the connections it
  // held back send on, on the core thread. Any thread; never waits.
  void ResumeOutput();

 private:
  explicit Stack(std::shared_ptr<StackState> s) : s_(std::move(s)) {}
  std::shared_ptr<StackState> s_;
};

// How an accepted connection probes an idle peer.
struct AcceptOptions {
  bool KeepAlive = false;
  // With KeepAlive, the idle time before the first probe and the time
  // between probes; zero keeps the engine's defaults (2 h and 75 s).
  Duration KeepAliveIdle;
  Duration KeepAliveInterval;
};

// A held SYN. Thread-safe; the first of Accept and Decline decides.
class TCPRequest {
 public:
  ~TCPRequest();
  TCPRequest(const TCPRequest&) = delete;
  TCPRequest& operator=(const TCPRequest&) = delete;

  const EndpointID& ID() const { return id_; }
  // Lets the SYN in with a server side: the stack answers it and this waits
  // until the handshake completes (or fails: the client gave up or reset, the
  // stack closed). Never on the core thread.
  Result<std::unique_ptr<net::Conn>> Accept(const AcceptOptions& opts = {});
  // Declines: with reset, the client gets a reset; without, the SYN is
  // dropped and the client's retransmissions go unanswered.
  void Decline(bool reset);

  // f runs once the client hangs up (resets the attempt) while it is held:
  // on the core thread, or at once when that happened already. A later
  // call replaces f; an empty f stops the watch.
  void OnHangUp(std::function<void()> f) EXCLUDES(mu_);
  bool HungUp() const EXCLUDES(mu_);

 private:
  friend class StackState;
  TCPRequest(std::shared_ptr<StackState> s, EndpointID id, std::vector<uint8_t> syn);
  void HangUpOnCore() EXCLUDES(mu_);
  std::shared_ptr<StackState> s_;
  const EndpointID id_;
  std::vector<uint8_t> syn_;  // touched on the core thread only
  std::atomic<bool> decided_{false};
  mutable Mutex mu_;
  bool hung_up_ GUARDED_BY(mu_) = false;
  std::function<void()> on_hang_up_ GUARDED_BY(mu_);
};

// A datagram without an endpoint, during OnUDPRequest (on the core thread).
class UDPRequest {
 public:
  const EndpointID& ID() const { return id_; }
  // Opens the endpoint for this flow (bound to ID().Local, taking only
  // ID().Remote's datagrams); the datagram is delivered to it.
  Result<std::unique_ptr<UDPEndpoint>> CreateEndpoint();

 private:
  friend class StackState;
  UDPRequest(StackState& s, EndpointID id) : s_(s), id_(std::move(id)) {}
  StackState& s_;
  const EndpointID id_;
};

// A UDP endpoint: datagrams to and from one local address and port. The
// PacketConn contract; datagrams that arrive while the reader lags are
// queued up to a bound and dropped beyond it.
class UDPEndpoint final : public net::PacketConn {
 public:
  ~UDPEndpoint() override;
  Result<net::ReadFromResult> ReadFrom(std::span<uint8_t> buf) override;
  IoResult WriteTo(std::span<const uint8_t> data, const net::AddrPort& addr) override;
  Result<size_t> ReadBatch(std::span<net::Message> msgs) override;
  IoResult WriteBatch(std::span<net::Message> msgs) override;
  Error Close() override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  net::NetAddr LocalAddr() const override;

  struct Impl;
  explicit UDPEndpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vd::platform::netstack
