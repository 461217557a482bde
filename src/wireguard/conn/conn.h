// The Bind: how the WireGuard device sends and receives datagrams without
// touching a socket, and the Endpoint through which it addresses a peer. The
// peer transport implements them; it decides whether a datagram travels over
// UDP, a relay or a peer relay.
//
// Contract the device relies on:
// - Open returns the receive functions (one receive task each) and the port
//   bound. After Close, every pending and later receive call fails with an
//   error that Is platform::net::ErrClosed, so the device's Close can wait
//   for its receive tasks.
// - A receive function fills the first entries of packets with datagrams it
//   placed in buf and returns how many.
// - Every buffer passed to Send holds one datagram at the given offset (8
//   from the device); the bytes before it are the bind's to use.
// - Methods may be called from several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/addr.h"

namespace vd::conn {

using platform::Error;
using PublicKey = std::array<uint8_t, 32>;

// The bytes a sender's address is known by (for the cookie MAC), up to 64.
struct EndpointBytes {
  std::array<uint8_t, 64> b{};
  size_t len = 0;
  std::span<const uint8_t> span() const { return {b.data(), len}; }
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Forgets the cached source address for the next send.
  virtual void ClearSrc() = 0;
  virtual platform::net::Addr DstIP() const = 0;
  virtual EndpointBytes DstToBytes() const = 0;
  virtual std::string DstToString() const = 0;
  virtual platform::net::Addr SrcIP() const = 0;
  virtual std::string SrcToString() const = 0;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// Optional: told the initiator's static key as soon as an initiation from
// this endpoint has been decrypted, before the peer is looked up.
class InitiationAwareEndpoint {
 public:
  virtual ~InitiationAwareEndpoint() = default;
  virtual void InitiationMessagePublicKey(const PublicKey& peer) = 0;
};

// Optional: told the peer's key for every transport datagram from this
// endpoint that authenticated.
class PeerAwareEndpoint {
 public:
  virtual ~PeerAwareEndpoint() = default;
  virtual void FromPeer(const PublicKey& peer) = 0;
};

struct ReceivedPacket {
  int Offset = 0;
  int Size = 0;
  EndpointPtr Endpoint;
  std::span<uint8_t> Bytes(std::span<uint8_t> buf) const {
    return buf.subspan(static_cast<size_t>(Offset), static_cast<size_t>(Size));
  }
};

struct BatchResult {
  int n = 0;
  Error err;
};

// One receive function of an open bind, with the name it is known by (a
// qualified name such as "vd::vdtest::UDPBind::receiveIPv4"; may be empty).
struct ReceiveFunc {
  std::function<BatchResult(std::span<uint8_t> buf, std::span<ReceivedPacket> packets)> fn;
  std::string name;
  BatchResult operator()(std::span<uint8_t> buf, std::span<ReceivedPacket> packets) const {
    return fn(buf, packets);
  }
};

// "v4" or "v6" for names ending in IPv4 or IPv6, else the bare name without
// its namespace, type and closure parts; the function's address when it has
// no name.
std::string PrettyName(const ReceiveFunc& f);

using Buffers = std::span<const std::span<uint8_t>>;

struct OpenResult {
  std::vector<ReceiveFunc> fns;
  uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;
  virtual int BatchSize() = 0;
  virtual Error Close() = 0;
  virtual platform::Result<OpenResult> Open(uint16_t port) = 0;
  virtual platform::Result<EndpointPtr> ParseEndpoint(const std::string& s) = 0;
  virtual Error Send(Buffers bufs, const EndpointPtr& ep, int offset) = 0;
  virtual Error SetMark(uint32_t mark) = 0;
};

// A bind that may keep one peer's datagrams on one of several sockets.
class MultiSocketBind : public virtual Bind {
 public:
  virtual Error SendTo(uint32_t flow, Buffers bufs, const EndpointPtr& ep, int offset) = 0;
};

// A bind that names its receive functions for the device's log lines.
class NamedBind : public virtual Bind {
 public:
  virtual std::vector<std::string> ReceiveNames() = 0;
};

using SendFunc = std::function<Error(uint32_t flow, Buffers bufs, const EndpointPtr& ep, int offset)>;
// The bind's SendTo when it is a MultiSocketBind, else Send ignoring the flow.
SendFunc SendToOf(Bind& bind);

// One name per receive function: the bind's own when it is a NamedBind that
// gives exactly as many, else "<index>/<PrettyName>".
std::vector<std::string> NamesOf(Bind& bind, const std::vector<ReceiveFunc>& fns);

// The bind switched UDP segmentation offload off on onLaddr and sent again
// without it; RetryErr is that second attempt's outcome (empty: it worked).
class ErrUDPGSODisabled : public platform::ErrorNode {
 public:
  ErrUDPGSODisabled(std::string onLaddr, Error retry) : onLaddr_(std::move(onLaddr)), RetryErr(std::move(retry)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override;

 private:
  std::string onLaddr_;

 public:
  Error RetryErr;
};
Error NewErrUDPGSODisabled(std::string onLaddr, Error retry);

// The outcome of a send as the device counts it: a send that failed with
// (or wrapping) ErrUDPGSODisabled is as good as its retry. *note receives
// that error's text, for a verbose log line, when there was one.
Error SendOutcome(const Error& err, std::string* note);

}  // namespace vd::conn
