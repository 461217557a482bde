// The four WireGuard messages on the wire: the handshake initiation and
// response (each in a classical and a hybrid post-quantum form, told apart by
// length alone), the cookie reply and transport data; their in-memory
// records; and the classification of a received datagram.
//
// All integers are little-endian. Every message begins with a 32-bit type
// word whose top bit is the retry flag (set only on hybrid retransmissions
// and the responses to them); the type is read with that bit masked off.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/crypto/types.h"
#include "platform/error/error.h"
#include "wireguard/device/noise_types.h"

namespace vd::device {

inline constexpr uint32_t MessageInitiationType = 1;
inline constexpr uint32_t MessageResponseType = 2;
inline constexpr uint32_t MessageCookieReplyType = 3;
inline constexpr uint32_t MessageTransportType = 4;
// The top bit of the type word.
inline constexpr uint32_t MessageRetryFlag = 0x80000000;

inline constexpr size_t MessageInitiationSize = 148;
inline constexpr size_t MessageHybridInitiationSize = 1348;
inline constexpr size_t MessageResponseSize = 92;
inline constexpr size_t MessageHybridResponseSize = 1196;
inline constexpr size_t MessageCookieReplySize = 64;
inline constexpr size_t MessageTransportHeaderSize = 16;
// A keepalive: a transport message with an empty payload, the smallest
// valid datagram of any kind.
inline constexpr size_t MessageTransportSize = MessageTransportHeaderSize + 16;
inline constexpr size_t MessageKeepaliveSize = MessageTransportSize;
inline constexpr size_t MinMessageSize = MessageKeepaliveSize;
// Bytes in front of every message in an outgoing buffer, which belong to
// the peer transport.
inline constexpr size_t MessageHeadroom = 8;

inline constexpr size_t EphemeralKEMInitiationSize = 1184 + 16;  // sealed ML-KEM-768 encapsulation key
inline constexpr size_t EphemeralKEMResponseSize = 1088 + 16;    // sealed ML-KEM-768 ciphertext

// "message length mismatch".
extern const platform::Error ErrMessageLengthMismatch;

struct MessageInitiation {
  uint32_t Type = 0;
  bool IsRetry = false;
  uint32_t Sender = 0;
  NoisePublicKey Ephemeral{};
  bool HasKEM = false;
  std::array<uint8_t, EphemeralKEMInitiationSize> EphemeralKEM{};
  std::array<uint8_t, NoisePublicKeySize + 16> Static{};
  std::array<uint8_t, 12 + 16> Timestamp{};
  std::array<uint8_t, 16> MAC1{};
  std::array<uint8_t, 16> MAC2{};

  // Writes the record into b, which must be exactly the size of the variant
  // HasKEM selects; otherwise ErrMessageLengthMismatch and b is untouched.
  platform::Error marshal(std::span<uint8_t> b) const;
  // Reads a message of either size (HasKEM set for the hybrid one); any other
  // length is ErrMessageLengthMismatch. The type value is not checked.
  platform::Error unmarshal(std::span<const uint8_t> b);
};

struct MessageResponse {
  uint32_t Type = 0;
  bool IsRetry = false;
  uint32_t Sender = 0;
  uint32_t Receiver = 0;
  NoisePublicKey Ephemeral{};
  bool HasKEM = false;
  std::array<uint8_t, EphemeralKEMResponseSize> EphemeralKEM{};
  std::array<uint8_t, 16> Empty{};
  std::array<uint8_t, 16> MAC1{};
  std::array<uint8_t, 16> MAC2{};

  platform::Error marshal(std::span<uint8_t> b) const;
  platform::Error unmarshal(std::span<const uint8_t> b);
};

struct MessageCookieReply {
  uint32_t Type = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, 24> Nonce{};
  std::array<uint8_t, 16 + 16> Cookie{};

  // Exactly 64 bytes each way (ErrMessageLengthMismatch otherwise).
  platform::Error marshal(std::span<uint8_t> b) const;
  platform::Error unmarshal(std::span<const uint8_t> b);
};

// What the receive loop does with a datagram.
enum class DatagramKind {
  kDrop,         // too short, or a handshake type at a wrong length: no log line
  kUnknownType,  // dropped with "Received message with unknown type"
  kHandshake,    // an initiation, response or cookie reply for the handshake queue
  kTransport,    // transport data
};
struct DatagramClass {
  DatagramKind kind = DatagramKind::kDrop;
  uint32_t msgType = 0;  // the type with the retry flag cleared
};
DatagramClass ClassifyDatagram(std::span<const uint8_t> datagram);

// Transport data: the 16-byte header written and read in place.
void WriteTransportHeader(uint8_t* at, uint32_t receiver, uint64_t counter);
uint32_t TransportReceiver(const uint8_t* header);
uint64_t TransportCounter(const uint8_t* header);

// The 12-byte AEAD nonce of a 64-bit counter: four zero bytes, then the
// counter little-endian.
platform::crypto::Nonce12 NonceOf(uint64_t counter);

}  // namespace vd::device
