// STUN binding messages (RFC 5389, network byte order): the one request form
// the node sends to the STUN servers of its relay regions, the check that an
// incoming binding request was made by this same software, and the parser of
// binding success responses; for the server's side, the check of any STUN
// client's binding request and the success response that answers it.
//
// Both parsers read outside input: they never throw, never read past the
// datagram and report every failure as one of the named errors below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/addr_port.h"

namespace vd::stun {

using platform::Error;
using platform::net::AddrPort;

// A STUN transaction ID: 12 random bytes chosen by the sender. The same type
// names the transactions of disco pings and pongs.
using TxID = std::array<uint8_t, 12>;

inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kRequestSize = 40;
using RequestBytes = std::array<uint8_t, kRequestSize>;

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
// The code XOR-MAPPED-ADDRESS had before RFC 5389; older servers send it.
inline constexpr uint16_t kAttrXorMappedAddressOld = 0x8020;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrFingerprint = 0x8028;
inline constexpr uint32_t kFingerprintXor = 0x5354554E;

// "response is not a STUN packet": shorter than a header, a non-zero top two
// bits, or no magic cookie.
extern const Error ErrNotSTUN;
// "STUN packet is not a response": not a binding success response.
extern const Error ErrNotSuccessResponse;
// "STUN response has malformed attributes".
extern const Error ErrMalformedAttrs;
// "STUN request not a binding request".
extern const Error ErrNotBindingRequest;
// "STUN request came from non-Veldrosin software".
extern const Error ErrWrongSoftware;
// "STUN request didn't end in fingerprint".
extern const Error ErrNoFingerprint;
// "STUN request had bogus fingerprint".
extern const Error ErrWrongFingerprint;

// The 40-byte binding request for tx: header (length 20), SOFTWARE
// "veldnode" and FINGERPRINT.
RequestBytes Request(const TxID& tx);

struct BindingRequest {
  TxID tx{};
  Error err;
};
// Accepts only binding requests as Request makes them: the SOFTWARE value
// "veldnode" and a correct FINGERPRINT as the last attribute. The attributes
// are walked to the end of the datagram; the header's length is not read.
BindingRequest ParseBindingRequest(std::span<const uint8_t> b);

// Accepts the binding request of any STUN client, as a STUN server does:
// the STUN test, the binding-request type, a message length that is a
// multiple of 4 and fits the datagram (bytes past it are ignored), well-formed
// attributes within it and, when a FINGERPRINT is present, one that is the
// last attribute and matches. SOFTWARE is not looked at.
BindingRequest ParseAnyBindingRequest(std::span<const uint8_t> b);

// The binding success response for tx carrying mapped as XOR-MAPPED-ADDRESS
// (32 bytes for IPv4, 44 for IPv6): what a STUN server sends back to the
// source address of a binding request.
std::vector<uint8_t> BindingResponse(const TxID& tx, const AddrPort& mapped);

struct Response {
  TxID tx{};
  // The XOR-mapped address when the response has one, else the plain mapped
  // address; IPv4-mapped IPv6 is given as IPv4.
  AddrPort addr;
  Error err;
};
// Parses a binding success response. The transaction ID is filled for every
// datagram that passes the STUN test, except when an attribute is malformed.
// Bytes past the header's length are ignored.
Response ParseResponse(std::span<const uint8_t> b);

// Whether b passes the STUN test (header size, top bits, magic cookie).
bool Is(std::span<const uint8_t> b);

}  // namespace vd::stun
