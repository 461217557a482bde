/*
 * Converts disco messages between their records and plaintext bytes. Encoding runs in two passes
 * over the same variant: BodyLen sizes the body, the buffer grows by that much in zeros, then
 * PutBody fills it at fixed offsets. Decoding goes the other way: Parse strips the header, picks a
 * decoder by type byte, and that decoder checks the length before reading. The two passes and the
 * decoder each hold the layout separately, so a changed field must be changed in all of them. Log
 * and capture helpers at the end only read their input.
 */
#include "disco/disco.h"

#include <algorithm>
#include <cstring>

#include "platform/fmt/fmt.h"

namespace vd::disco {
namespace {

using platform::Error;
using platform::Result;
using platform::net::Addr;

constexpr size_t kTxLen = 12;
constexpr size_t kKeyLen = 32;
// 16 address bytes, then a 2-byte port.
constexpr size_t kIPPortLen = 18;
constexpr size_t kPingMinLen = kTxLen;
constexpr size_t kPingWithKeyLen = kTxLen + kKeyLen;
constexpr size_t kPongLen = kTxLen + kIPPortLen;
constexpr size_t kBindLen = 4 + 4 + kKeyLen + 32;
// 124 bytes: server key, two client keys, then LamportID (8), VNI (4) and the two lifetimes (8
// each). The addresses follow.
constexpr size_t kRelayEndpointFixedLen = 3 * kKeyLen + 8 + 4 + 8 + 8;
constexpr size_t kAllocRequestLen = 2 * kKeyLen + 4;

// The DERP pseudo address: a message received over a relay region has
// 127.3.3.40 with the region ID as port as its source.
const Addr kDERPMagicIP = Addr::From4({127, 3, 3, 40});

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t Get64(const uint8_t* p) { return static_cast<uint64_t>(Get32(p)) << 32 | Get32(p + 4); }

void PutKey(uint8_t* p, const std::array<uint8_t, 32>& k) { std::memcpy(p, k.data(), kKeyLen); }
key::DiscoPublic GetDisco(const uint8_t* p) { return key::DiscoPublicFromRaw32(std::span(p, kKeyLen)); }

void PutIPPort(uint8_t* p, const AddrPort& ap) {
  const std::array<uint8_t, 16> a = ap.Address().As16();  // zeros for no address
  std::memcpy(p, a.data(), a.size());
  Put16(p + 16, ap.Port());
}
AddrPort GetIPPort(const uint8_t* p) {
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), p, a.size());
  return AddrPort(Addr::From16(a).Unmap(), Get16(p + 16));
}

size_t RelayEndpointLen(const UDPRelayEndpoint& e) { return kRelayEndpointFixedLen + kIPPortLen * e.AddrPorts.size(); }

// Needs RelayEndpointLen(e) writable bytes at p. The offsets are running sums of the field sizes
// and must stay equal to those in GetRelayEndpoint.
void PutRelayEndpoint(uint8_t* p, const UDPRelayEndpoint& e) {
  PutKey(p, e.ServerDisco.Raw32());
  PutKey(p + 32, e.ClientDisco[0].Raw32());
  PutKey(p + 64, e.ClientDisco[1].Raw32());
  Put64(p + 96, e.LamportID);
  Put32(p + 104, e.VNI);
  // Lifetimes travel as 64-bit nanosecond counts; 5 s is 00 00 00 01 2a 05 f2 00.
  Put64(p + 108, static_cast<uint64_t>(e.BindLifetime.Nanoseconds()));
  Put64(p + 116, static_cast<uint64_t>(e.SteadyStateLifetime.Nanoseconds()));
  p += kRelayEndpointFixedLen;
  for (const AddrPort& ap : e.AddrPorts) {
    PutIPPort(p, ap);
    p += kIPPortLen;
  }
}

// The relay endpoint encoding needs at least one address and whole entries.
bool GetRelayEndpoint(std::span<const uint8_t> b, UDPRelayEndpoint& e) {
  // The minimum is 124 + 18 = 142 bytes; 143 fails on the remainder and 160 holds two addresses.
  // The size test comes first so that the subtraction cannot wrap below zero. On failure e is left
  // untouched.
  if (b.size() < kRelayEndpointFixedLen + kIPPortLen || (b.size() - kRelayEndpointFixedLen) % kIPPortLen != 0) {
    return false;
  }
  const uint8_t* p = b.data();
  e.ServerDisco = GetDisco(p);
  e.ClientDisco = {GetDisco(p + 32), GetDisco(p + 64)};
  e.LamportID = Get64(p + 96);
  e.VNI = Get32(p + 104);
  e.BindLifetime = Duration(static_cast<int64_t>(Get64(p + 108)));
  e.SteadyStateLifetime = Duration(static_cast<int64_t>(Get64(p + 116)));
  // Addresses are appended, so e.AddrPorts must be empty on entry, as it is in the freshly built
  // messages of the callers.
  for (size_t off = kRelayEndpointFixedLen; off < b.size(); off += kIPPortLen) {
    e.AddrPorts.push_back(GetIPPort(p + off));
  }
  return true;
}

bool IsZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

// Body lengths and writers, one overload per record.
size_t BodyLen(const Ping& m) {
  // A negative Padding counts as zero. Without a key the key's 32 bytes are left out altogether,
  // so a ping with Padding 3 has a body of 15 bytes, or 47 with a key.
  return (m.NodeKey.IsZero() ? kPingMinLen : kPingWithKeyLen) + static_cast<size_t>(std::max(m.Padding, 0));
}
size_t BodyLen(const Pong&) { return kPongLen; }
size_t BodyLen(const CallMeMaybe& m) { return kIPPortLen * m.MyNumber.size(); }
// Takes the three bind records through their common base, since their bodies are identical.
size_t BodyLen(const BindUDPRelayEndpointCommon&) { return kBindLen; }
size_t BodyLen(const CallMeMaybeVia& m) { return RelayEndpointLen(m.Endpoint); }
size_t BodyLen(const AllocateUDPRelayEndpointRequest&) { return kAllocRequestLen; }
size_t BodyLen(const AllocateUDPRelayEndpointResponse& m) { return 4 + RelayEndpointLen(m.Endpoint); }

// Writers get a zero-filled body of exactly BodyLen bytes.
void PutBody(uint8_t* p, const Ping& m) {
  // Padding is not written here: the buffer is already zero after the ID and key.
  std::memcpy(p, m.TxID.data(), kTxLen);
  if (!m.NodeKey.IsZero()) PutKey(p + kTxLen, m.NodeKey.Raw32());
}
void PutBody(uint8_t* p, const Pong& m) {
  std::memcpy(p, m.TxID.data(), kTxLen);
  PutIPPort(p + kTxLen, m.Src);
}
void PutBody(uint8_t* p, const CallMeMaybe& m) {
  for (const AddrPort& ap : m.MyNumber) {
    PutIPPort(p, ap);
    p += kIPPortLen;
  }
}
void PutBody(uint8_t* p, const BindUDPRelayEndpointCommon& m) {
  Put32(p, m.VNI);
  Put32(p + 4, m.Generation);
  PutKey(p + 8, m.RemoteKey.Raw32());
  std::memcpy(p + 40, m.Challenge.data(), m.Challenge.size());
}
void PutBody(uint8_t* p, const CallMeMaybeVia& m) { PutRelayEndpoint(p, m.Endpoint); }
void PutBody(uint8_t* p, const AllocateUDPRelayEndpointRequest& m) {
  PutKey(p, m.ClientDisco[0].Raw32());
  PutKey(p + 32, m.ClientDisco[1].Raw32());
  Put32(p + 64, m.Generation);
}
void PutBody(uint8_t* p, const AllocateUDPRelayEndpointResponse& m) {
  Put32(p, m.Generation);
  PutRelayEndpoint(p + 4, m.Endpoint);
}

Result<Message> ParsePing(std::span<const uint8_t> b) {
  if (b.size() < kPingMinLen) return ErrShortMessage;
  Ping m;
  std::memcpy(m.TxID.data(), b.data(), kTxLen);
  // 32 zero bytes after the ID are padding, not a key.
  if (b.size() >= kPingWithKeyLen && !IsZero(b.subspan(kTxLen, kKeyLen))) {
    // The key is recognized only when all 32 bytes are present and not all zero. With 42 zero
    // bytes after the ID, Padding is 42 and there is no key; with 31 nonzero bytes, Padding is 31.
    // The padding's contents are not checked.
    m.NodeKey = key::NodePublicFromRaw32(b.subspan(kTxLen, kKeyLen));
    m.Padding = static_cast<int>(b.size() - kPingWithKeyLen);
  } else {
    m.Padding = static_cast<int>(b.size() - kPingMinLen);
  }
  return Message(std::move(m));
}

Result<Message> ParsePong(std::span<const uint8_t> b) {
  if (b.size() < kPongLen) return ErrShortMessage;
  Pong m;
  std::memcpy(m.TxID.data(), b.data(), kTxLen);
  m.Src = GetIPPort(b.data() + kTxLen);
  return Message(std::move(m));
}

// A malformed or newer list is an empty one, which the receiver ignores.
Result<Message> ParseCallMeMaybe(uint8_t ver, std::span<const uint8_t> b) {
  CallMeMaybe m;
  // The version is tested along with the length, so neither a different version nor a partial
  // entry is an error: 17 bytes give an empty list, 36 give two entries.
  if (ver != kVersion || b.empty() || b.size() % kIPPortLen != 0) return Message(std::move(m));
  m.MyNumber.reserve(b.size() / kIPPortLen);
  for (size_t off = 0; off < b.size(); off += kIPPortLen) m.MyNumber.push_back(GetIPPort(b.data() + off));
  return Message(std::move(m));
}

// T changes only which variant alternative is returned, and with it the type byte when the message
// is encoded again.
template <class T>
Result<Message> ParseBind(std::span<const uint8_t> b) {
  if (b.size() < kBindLen) return ErrShortMessage;
  T m;
  m.VNI = Get32(b.data());
  m.Generation = Get32(b.data() + 4);
  m.RemoteKey = GetDisco(b.data() + 8);
  std::memcpy(m.Challenge.data(), b.data() + 40, m.Challenge.size());
  return Message(std::move(m));
}

Result<Message> ParseCallMeMaybeVia(uint8_t ver, std::span<const uint8_t> b) {
  CallMeMaybeVia m;
  // The version is tested before the length, so a bare header with version 1 decodes to an empty
  // message instead of failing as short.
  if (ver != kVersion) return Message(std::move(m));
  if (!GetRelayEndpoint(b, m.Endpoint)) return ErrShortMessage;
  return Message(std::move(m));
}

Result<Message> ParseAllocRequest(uint8_t ver, std::span<const uint8_t> b) {
  AllocateUDPRelayEndpointRequest m;
  if (ver != kVersion) return Message(std::move(m));
  if (b.size() < kAllocRequestLen) return ErrShortMessage;
  m.ClientDisco = {GetDisco(b.data()), GetDisco(b.data() + 32)};
  m.Generation = Get32(b.data() + 64);
  return Message(std::move(m));
}

// With version 0 the smallest body is 4 + 142 = 146 bytes. With another version even a complete
// body is left unread and Generation stays 0.
Result<Message> ParseAllocResponse(uint8_t ver, std::span<const uint8_t> b) {
  AllocateUDPRelayEndpointResponse m;
  if (ver != kVersion) return Message(std::move(m));
  if (b.size() < 4) return ErrShortMessage;
  m.Generation = Get32(b.data());
  if (!GetRelayEndpoint(b.subspan(4), m.Endpoint)) return ErrShortMessage;
  return Message(std::move(m));
}

// Merges several lambdas into one callable by inheriting each call operator, so std::visit can
// pick the lambda by record type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

const platform::Error ErrShortMessage = platform::NewError("short message");

// Relies on the variant's alternatives and the MessageType values being in the same order: Ping
// has index 0 and type 1. Inserting a record in the middle would change the type byte of the ones
// after it.
MessageType TypeOf(const Message& m) { return static_cast<MessageType>(m.index() + 1); }

std::string_view TypeName(const Message& m) {
  // Indexed by the variant's index, so the names must follow the order of the alternatives.
  static constexpr std::string_view kNames[] = {
      "Ping",
      "Pong",
      "CallMeMaybe",
      "BindUDPRelayEndpoint",
      "BindUDPRelayEndpointChallenge",
      "BindUDPRelayEndpointAnswer",
      "CallMeMaybeVia",
      "AllocateUDPRelayEndpointRequest",
      "AllocateUDPRelayEndpointResponse",
  };
  return kNames[m.index()];
}

size_t MarshalledLen(const Message& m) {
  // The overload is chosen at compile time; a record that no BodyLen accepts does not compile.
  return kMessageHeaderLen + std::visit([](const auto& v) { return BodyLen(v); }, m);
}

void AppendMarshal(std::vector<uint8_t>& b, const Message& m) {
  // b may already hold bytes, so every write is relative to this offset.
  const size_t start = b.size();
  b.resize(start + MarshalledLen(m), 0);
  b[start] = static_cast<uint8_t>(TypeOf(m));
  b[start + 1] = kVersion;
  // The body pointer is taken after the resize, which may move the vector's storage. PutBody
  // relies on the zeros the resize added.
  std::visit([p = b.data() + start + kMessageHeaderLen](const auto& v) { PutBody(p, v); }, m);
}

Result<Message> Parse(std::span<const uint8_t> p) {
  if (p.size() < kMessageHeaderLen) return ErrShortMessage;
  const uint8_t type = p[0];
  const uint8_t ver = p[1];
  const std::span<const uint8_t> b = p.subspan(kMessageHeaderLen);
  // Any byte value can be cast to the enum because its underlying type is fixed. Values outside
  // the list match no case and reach the error after the switch. Ping, pong and the bind messages
  // are decoded without looking at the version.
  switch (static_cast<MessageType>(type)) {
    case MessageType::Ping:
      return ParsePing(b);
    case MessageType::Pong:
      return ParsePong(b);
    case MessageType::CallMeMaybe:
      return ParseCallMeMaybe(ver, b);
    case MessageType::BindUDPRelayEndpoint:
      return ParseBind<BindUDPRelayEndpoint>(b);
    case MessageType::BindUDPRelayEndpointChallenge:
      return ParseBind<BindUDPRelayEndpointChallenge>(b);
    case MessageType::BindUDPRelayEndpointAnswer:
      return ParseBind<BindUDPRelayEndpointAnswer>(b);
    case MessageType::CallMeMaybeVia:
      return ParseCallMeMaybeVia(ver, b);
    case MessageType::AllocateUDPRelayEndpointRequest:
      return ParseAllocRequest(ver, b);
    case MessageType::AllocateUDPRelayEndpointResponse:
      return ParseAllocResponse(ver, b);
  }
  return platform::Errorf("unknown message type 0x%02x", static_cast<int>(type));
}

std::string MessageSummary(const Message& m) {
  return std::visit(
      Overloaded{
          [](const Ping& v) {
            // Only the first 6 of the ID's 12 bytes are printed, for pongs too, so a ping and its
            // answer show the same text.
            return platform::Sprintf("ping tx=%x padding=%v", std::span<const uint8_t>(v.TxID.data(), 6), v.Padding);
          },
          [](const Pong& v) { return platform::Sprintf("pong tx=%x", std::span<const uint8_t>(v.TxID.data(), 6)); },
          [](const CallMeMaybe&) { return std::string("call-me-maybe"); },
          [](const BindUDPRelayEndpoint&) { return std::string("bind-udp-relay-endpoint"); },
          [](const BindUDPRelayEndpointChallenge&) { return std::string("bind-udp-relay-endpoint-challenge"); },
          [](const BindUDPRelayEndpointAnswer&) { return std::string("bind-udp-relay-endpoint-answer"); },
          [](const CallMeMaybeVia&) { return std::string("call-me-maybe-via"); },
          [](const AllocateUDPRelayEndpointRequest&) { return std::string("allocate-udp-relay-endpoint-request"); },
          [](const AllocateUDPRelayEndpointResponse&) { return std::string("allocate-udp-relay-endpoint-response"); },
      },
      m);
}

std::vector<uint8_t> ToPCAPFrame(const AddrPort& src, const key::NodePublic& derpNodeSrc,
                                 std::span<const uint8_t> payload) {
  const Addr& ip = src.Address();
  // The packed address: 4 bytes for IPv4, 16 plus the zone's bytes for IPv6.
  std::vector<uint8_t> addr = ip.AsSlice();
  if (ip.HasZone()) addr.insert(addr.end(), ip.Zone().begin(), ip.Zone().end());

  std::vector<uint8_t> b;
  // 39 is the fixed part: flag (1), key (32), port (2), address length (2) and payload length (2).
  // The reservation only avoids regrowth.
  b.reserve(std::max<size_t>(128, 39 + addr.size() + payload.size()));
  // Low byte first, unlike Put16 for message bodies: 14 is written as 0e 00.
  auto putLE16 = [&b](size_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  // The flag depends on the address alone; for a relayed message the port field then carries the
  // region ID.
  b.push_back(ip == kDERPMagicIP ? 0x01 : 0x00);
  b.insert(b.end(), derpNodeSrc.Raw32().begin(), derpNodeSrc.Raw32().end());
  putLE16(src.Port());
  putLE16(addr.size());
  b.insert(b.end(), addr.begin(), addr.end());
  putLE16(payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace vd::disco
