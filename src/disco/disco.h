// Disco: the small encrypted protocol nodes use to find and verify paths to
// each other. This header is the message codec: the nine message records,
// their plaintext encoding (type byte, version byte, body), the decoder, the
// one-line log summaries and the packet-capture record of a received message.
// It holds no state and does no I/O; sealing is packet.h.
//
// Every multi-byte integer is big-endian. An IP address in a body is always 16
// bytes: IPv6 as is, IPv4 in its mapped form; decoding turns a mapped address
// back into plain IPv4. Zones are not carried.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "net/stun/stun.h"
#include "platform/error/error.h"
#include "platform/net/addr_port.h"
#include "platform/time/time.h"
#include "types/key/disco.h"
#include "types/key/node.h"

namespace vd::disco {

using platform::Duration;
using platform::net::AddrPort;

enum class MessageType : uint8_t {
  Ping = 0x01,
  Pong = 0x02,
  CallMeMaybe = 0x03,
  BindUDPRelayEndpoint = 0x04,
  BindUDPRelayEndpointChallenge = 0x05,
  BindUDPRelayEndpointAnswer = 0x06,
  CallMeMaybeVia = 0x07,
  AllocateUDPRelayEndpointRequest = 0x08,
  AllocateUDPRelayEndpointResponse = 0x09,
};

// The version byte every message is written with.
inline constexpr uint8_t kVersion = 0;
// The two header bytes (type, version) before every body.
inline constexpr size_t kMessageHeaderLen = 2;

// A ping: the sender's transaction ID, its node key (zero: not sent), and the
// number of zero bytes appended to probe the path's MTU.
struct Ping {
  stun::TxID TxID{};
  key::NodePublic NodeKey;
  int Padding = 0;
};

// The answer to a ping: its transaction ID and the ip:port the ping came
// from, as the answerer saw it.
struct Pong {
  stun::TxID TxID{};
  AddrPort Src;
};

// The sender's own candidate endpoints, asking the receiver to ping them.
struct CallMeMaybe {
  std::vector<AddrPort> MyNumber;
};

// The body shared by the three messages of the relay bind handshake.
struct BindUDPRelayEndpointCommon {
  uint32_t VNI = 0;
  uint32_t Generation = 0;
  key::DiscoPublic RemoteKey;
  std::array<uint8_t, 32> Challenge{};
};
struct BindUDPRelayEndpoint : BindUDPRelayEndpointCommon {};
struct BindUDPRelayEndpointChallenge : BindUDPRelayEndpointCommon {};
struct BindUDPRelayEndpointAnswer : BindUDPRelayEndpointCommon {};

// One endpoint allocated on a relay server.
struct UDPRelayEndpoint {
  key::DiscoPublic ServerDisco;
  std::array<key::DiscoPublic, 2> ClientDisco;
  uint64_t LamportID = 0;
  uint32_t VNI = 0;
  Duration BindLifetime;
  Duration SteadyStateLifetime;
  std::vector<AddrPort> AddrPorts;
};

// A relay endpoint handed by the client that allocated it to the other one.
struct CallMeMaybeVia {
  UDPRelayEndpoint Endpoint;
};

struct AllocateUDPRelayEndpointRequest {
  // The requesting pair, smaller key first.
  std::array<key::DiscoPublic, 2> ClientDisco;
  uint32_t Generation = 0;
};

struct AllocateUDPRelayEndpointResponse {
  uint32_t Generation = 0;
  UDPRelayEndpoint Endpoint;
};

// One disco message. The alternatives are in type order (index + 1 is the
// type byte).
using Message = std::variant<Ping, Pong, CallMeMaybe, BindUDPRelayEndpoint, BindUDPRelayEndpointChallenge,
                             BindUDPRelayEndpointAnswer, CallMeMaybeVia, AllocateUDPRelayEndpointRequest,
                             AllocateUDPRelayEndpointResponse>;

MessageType TypeOf(const Message& m);
// The message's record name ("Ping", "CallMeMaybeVia", ...).
std::string_view TypeName(const Message& m);

// Appends the plaintext of m (type, version 0, body) to b, growing it once.
void AppendMarshal(std::vector<uint8_t>& b, const Message& m);
// The plaintext length AppendMarshal appends.
size_t MarshalledLen(const Message& m);

// The errors Parse returns (compare with Is).
extern const platform::Error ErrShortMessage;  // "short message"

// Decodes a plaintext message. Fails only with ErrShortMessage or "unknown
// message type 0x%02x"; extra bytes after a fixed-size body are ignored, and a
// message of a type that checks its version decodes as an empty message when
// the version is not 0. Never throws or aborts.
platform::Result<Message> Parse(std::span<const uint8_t> p);

// The message's one-line log text ("ping tx=0102030405 padding=0", "pong
// tx=...", "call-me-maybe", ...).
std::string MessageSummary(const Message& m);

// The capture record of a received message: flags (1 over DERP), the DERP
// sender key, the source port and address, and the plaintext, lengths
// little-endian.
std::vector<uint8_t> ToPCAPFrame(const AddrPort& src, const key::NodePublic& derpNodeSrc,
                                 std::span<const uint8_t> payload);

}  // namespace vd::disco
