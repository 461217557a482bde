// NAT-PMP (RFC 6886, version 0) and PCP (RFC 6887, version 2), the two
// datagram protocols the port mapper speaks to the gateway's port 5351:
// every request it sends, the readers of the replies it accepts, the names
// of the result codes, and the two mapping records those replies make.
//
// Every multi-byte integer is big-endian. PCP carries each address in 16
// bytes, an IPv4 address in its IPv4-mapped form. The readers take outside
// input: they never read past the datagram and report failure as a value.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "net/portmapper/mapping.h"
#include "platform/error/error.h"

namespace vd::portmapper {

using platform::Error;
using platform::Result;

inline constexpr uint16_t kPMPPort = 5351;  // NAT-PMP and PCP, on the gateway
inline constexpr uint8_t kPMPVersion = 0;
inline constexpr uint8_t kPCPVersion = 2;
inline constexpr uint8_t kPMPOpPublicAddr = 0;
inline constexpr uint8_t kPMPOpMapUDP = 1;
inline constexpr uint8_t kPMPOpReply = 0x80;  // added to a request's opcode
inline constexpr uint8_t kPCPOpAnnounce = 0;
inline constexpr uint8_t kPCPOpMap = 1;
inline constexpr uint8_t kPCPOpReply = 0x80;  // the R bit
inline constexpr uint32_t kMapLifetimeSec = 7200;
inline constexpr uint8_t kPCPProtoUDP = 17;

inline constexpr size_t kPCPHeaderLen = 24;
inline constexpr size_t kPCPMapLen = 60;
inline constexpr size_t kPMPHeaderLen = 8;

using pcpNonce = std::array<uint8_t, 12>;

// The result code of a NAT-PMP reply; String() gives its name.
struct pmpResultCode {
  uint16_t v = 0;
  std::string String() const;
  friend bool operator==(pmpResultCode, pmpResultCode) = default;
};
// The result code of a PCP reply.
struct pcpResultCode {
  uint8_t v = 0;
  std::string String() const;
  friend bool operator==(pcpResultCode, pcpResultCode) = default;
};
inline constexpr uint16_t kPMPResultOK = 0;
inline constexpr uint8_t kPCPResultOK = 0;
inline constexpr uint8_t kPCPResultNotAuthorized = 2;
inline constexpr uint8_t kPCPResultAddressMismatch = 12;

// NAT-PMP requests: the public address, a UDP mapping of localPort
// (suggesting prevPort, 0 for none) and its delete.
std::array<uint8_t, 2> buildPMPRequestPublicAddr();
std::array<uint8_t, 12> buildPMPRequestMapping(uint16_t localPort, uint16_t prevPort, uint32_t lifetimeSec);
std::array<uint8_t, 12> buildPMPRequestDelete(uint16_t internalPort, uint16_t externalPort);

// PCP requests: ANNOUNCE from myIP, and MAP (delete with lifetime 0).
std::array<uint8_t, kPCPHeaderLen> buildPCPAnnounceRequest(const Addr& myIP);
std::array<uint8_t, kPCPMapLen> buildPCPRequestMappingPacket(const Addr& myIP, uint16_t localPort, uint16_t prevPort,
                                                             uint32_t lifetimeSec, const Addr& prevExternalIP,
                                                             const pcpNonce& nonce);

// A NAT-PMP reply as read. PublicAddr is invalid when the reply carries none.
struct pmpResponse {
  uint8_t OpCode = 0;
  pmpResultCode ResultCode{};
  uint32_t SecondsSinceEpoch = 0;
  uint32_t MappingValidSeconds = 0;
  uint16_t InternalPort = 0;
  uint16_t ExternalPort = 0;
  Addr PublicAddr{};
  // "{OpCode:128 ResultCode:OK ...}", the form the log lines print.
  std::string String() const;
  friend bool operator==(const pmpResponse&, const pmpResponse&) = default;
};
// Fewer than 12 bytes or another version fail with every field empty; a
// wrong length for opcode 128 (12) or 129 (16) fails with the header's
// fields kept; other opcodes succeed with the header only.
std::pair<pmpResponse, bool> parsePMPResponse(std::span<const uint8_t> pkt);

// The common header of a PCP reply.
struct pcpResponse {
  uint8_t OpCode = 0;
  pcpResultCode ResultCode{};
  uint32_t Lifetime = 0;
  uint32_t Epoch = 0;
  std::string String() const;
  friend bool operator==(const pcpResponse&, const pcpResponse&) = default;
};
// Accepts at least 24 bytes whose first is 2.
std::pair<pcpResponse, bool> parsePCPResponse(std::span<const uint8_t> pkt);

// A NAT-PMP mapping: the public address from the opcode-128 reply (or a
// recent probe), the port from the opcode-129 reply.
class pmpMapping final : public mapping {
 public:
  AddrPort External() const override { return external; }
  Time GoodUntil() const override { return goodUntil; }
  std::string MappingDebug() const override;
  std::string_view MappingType() const override { return "pmp"; }
  // Sends deleteRequest to gw from a fresh socket; no answer is awaited.
  void Release(const Context& ctx) const override;
  Time RenewAfter() const override { return renewAfter; }
  // The mapping request with lifetime 0 for the internal and external port.
  std::array<uint8_t, 12> deleteRequest() const;

  Client* c = nullptr;  // opens the release's socket
  AddrPort gw;
  AddrPort external;
  AddrPort internal;
  Time renewAfter;
  Time goodUntil;
  uint32_t epoch = 0;
};

class pcpMapping final : public mapping {
 public:
  AddrPort External() const override { return external; }
  Time GoodUntil() const override { return goodUntil; }
  std::string MappingDebug() const override;
  std::string_view MappingType() const override { return "pcp"; }
  void Release(const Context& ctx) const override;
  Time RenewAfter() const override { return renewAfter; }
  // MAP with lifetime 0, no suggested port, the unspecified address of the
  // external address's family and the mapping's nonce.
  std::array<uint8_t, kPCPMapLen> deleteRequest() const;

  Client* c = nullptr;
  AddrPort gw;
  AddrPort internal;
  AddrPort external;
  Time renewAfter;
  Time goodUntil;
  uint32_t epoch = 0;
  pcpNonce nonce{};
};

// Reads a PCP MAP reply received at now: the external address and port, the
// lifetime's two times, the epoch and the nonce. The caller fills c, gw and
// internal. Errors: "Does not appear to be PCP MAP response", "Invalid PCP
// common header", "PCP is implemented but not enabled in the router", "PCP
// response not ok, code %d".
Result<pcpMapping> parsePCPMapResponse(std::span<const uint8_t> pkt, Time now);

}  // namespace vd::portmapper
