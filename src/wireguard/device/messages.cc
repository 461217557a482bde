/*
 * Converts handshake messages to and from their wire bytes, sorts received datagrams by type and
 * length, and handles the transport header and nonce. Each marshal and unmarshal pair walks the
 * fields in the same order through a Writer or Reader that checks no bounds, so the exact length
 * is tested before the first field. For initiations and responses that length also separates the
 * classical variant from the hybrid one: writing must match HasKEM, reading sets it.
 */
#include "wireguard/device/messages.h"

#include <algorithm>
#include <cstring>

namespace vd::device {

const platform::Error ErrMessageLengthMismatch = platform::NewError("message length mismatch");

namespace {

// Least significant byte first on any host: 0x01020304 is stored as 04 03 02 01.
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Sequential field writer and reader over a buffer of checked length.
struct Writer {
  // Advances past each field, so the order of the calls is the wire layout.
  uint8_t* p;
  void u32(uint32_t v) {
    Put32(p, v);
    p += 4;
  }
  template <size_t N>
  void bytes(const std::array<uint8_t, N>& a) {
    std::memcpy(p, a.data(), N);
    p += N;
  }
};
struct Reader {
  const uint8_t* p;
  uint32_t u32() {
    uint32_t v = Get32(p);
    p += 4;
    return v;
  }
  template <size_t N>
  void bytes(std::array<uint8_t, N>& a) {
    std::memcpy(a.data(), p, N);
    p += N;
  }
};

// The retry flag shares the first word with the type; unmarshal and ClassifyDatagram mask it off
// before using the type.
uint32_t TypeWord(uint32_t type, bool retry) { return type | (retry ? MessageRetryFlag : 0); }

}  // namespace

platform::Error MessageInitiation::marshal(std::span<uint8_t> b) const {
  // On a mismatch nothing has been written to the buffer.
  if (b.size() != (HasKEM ? MessageHybridInitiationSize : MessageInitiationSize)) return ErrMessageLengthMismatch;
  Writer w{b.data()};
  w.u32(TypeWord(Type, IsRetry));
  w.u32(Sender);
  w.bytes(Ephemeral);
  if (HasKEM) w.bytes(EphemeralKEM);
  w.bytes(Static);
  w.bytes(Timestamp);
  w.bytes(MAC1);
  w.bytes(MAC2);
  return {};
}

platform::Error MessageInitiation::unmarshal(std::span<const uint8_t> b) {
  if (b.size() != MessageInitiationSize && b.size() != MessageHybridInitiationSize) return ErrMessageLengthMismatch;
  Reader r{b.data()};
  uint32_t word = r.u32();
  // The type is stored as received, not compared with this message's own; pairing type with length
  // is ClassifyDatagram's part.
  Type = word & ~MessageRetryFlag;
  IsRetry = (word & MessageRetryFlag) != 0;
  Sender = r.u32();
  r.bytes(Ephemeral);
  // Set before the optional field, since it decides whether the KEM bytes are read; for a
  // classical message EphemeralKEM keeps its former contents.
  HasKEM = b.size() == MessageHybridInitiationSize;
  if (HasKEM) r.bytes(EphemeralKEM);
  r.bytes(Static);
  r.bytes(Timestamp);
  r.bytes(MAC1);
  r.bytes(MAC2);
  return {};
}

platform::Error MessageResponse::marshal(std::span<uint8_t> b) const {
  if (b.size() != (HasKEM ? MessageHybridResponseSize : MessageResponseSize)) return ErrMessageLengthMismatch;
  Writer w{b.data()};
  w.u32(TypeWord(Type, IsRetry));
  w.u32(Sender);
  w.u32(Receiver);
  w.bytes(Ephemeral);
  if (HasKEM) w.bytes(EphemeralKEM);
  w.bytes(Empty);
  w.bytes(MAC1);
  w.bytes(MAC2);
  return {};
}

platform::Error MessageResponse::unmarshal(std::span<const uint8_t> b) {
  if (b.size() != MessageResponseSize && b.size() != MessageHybridResponseSize) return ErrMessageLengthMismatch;
  Reader r{b.data()};
  uint32_t word = r.u32();
  Type = word & ~MessageRetryFlag;
  IsRetry = (word & MessageRetryFlag) != 0;
  Sender = r.u32();
  Receiver = r.u32();
  r.bytes(Ephemeral);
  HasKEM = b.size() == MessageHybridResponseSize;
  if (HasKEM) r.bytes(EphemeralKEM);
  r.bytes(Empty);
  r.bytes(MAC1);
  r.bytes(MAC2);
  return {};
}

platform::Error MessageCookieReply::marshal(std::span<uint8_t> b) const {
  if (b.size() != MessageCookieReplySize) return ErrMessageLengthMismatch;
  Writer w{b.data()};
  // Written as it stands, with no retry flag mixed in.
  w.u32(Type);
  w.u32(Receiver);
  w.bytes(Nonce);
  w.bytes(Cookie);
  return {};
}

platform::Error MessageCookieReply::unmarshal(std::span<const uint8_t> b) {
  if (b.size() != MessageCookieReplySize) return ErrMessageLengthMismatch;
  Reader r{b.data()};
  Type = r.u32();
  Receiver = r.u32();
  r.bytes(Nonce);
  r.bytes(Cookie);
  return {};
}

// Handshake types need an exact length, while transport needs only the minimum, as its payload
// varies. The type is returned even for a dropped datagram, so the caller can tell which kind had
// the wrong size.
DatagramClass ClassifyDatagram(std::span<const uint8_t> d) {
  if (d.size() < MinMessageSize) return {};
  uint32_t type = Get32(d.data()) & ~MessageRetryFlag;
  size_t n = d.size();
  switch (type) {
    case MessageInitiationType:
      if (n != MessageInitiationSize && n != MessageHybridInitiationSize) return {DatagramKind::kDrop, type};
      return {DatagramKind::kHandshake, type};
    case MessageResponseType:
      if (n != MessageResponseSize && n != MessageHybridResponseSize) return {DatagramKind::kDrop, type};
      return {DatagramKind::kHandshake, type};
    case MessageCookieReplyType:
      if (n != MessageCookieReplySize) return {DatagramKind::kDrop, type};
      return {DatagramKind::kHandshake, type};
    case MessageTransportType:
      return {DatagramKind::kTransport, type};
    default:
      return {DatagramKind::kUnknownType, type};
  }
}

// Fills 16 bytes, which the caller must provide. The counter goes low half first: 0x100000002 puts
// 2 at offset 8 and 1 at offset 12.
void WriteTransportHeader(uint8_t* at, uint32_t receiver, uint64_t counter) {
  Put32(at, MessageTransportType);
  Put32(at + 4, receiver);
  Put32(at + 8, static_cast<uint32_t>(counter));
  Put32(at + 12, static_cast<uint32_t>(counter >> 32));
}

uint32_t TransportReceiver(const uint8_t* header) { return Get32(header + 4); }

// Reads up to byte 15 without a length check, so the header must be complete.
uint64_t TransportCounter(const uint8_t* header) {
  return uint64_t{Get32(header + 8)} | uint64_t{Get32(header + 12)} << 32;
}

// The first four bytes stay zero and the counter follows, low byte first: 258 gives n[4] = 2 and
// n[5] = 1. Different counters give different nonces, which the AEAD requires under one key.
platform::crypto::Nonce12 NonceOf(uint64_t counter) {
  platform::crypto::Nonce12 n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

}  // namespace vd::device
