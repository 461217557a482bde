/*
 * Turns NAT-PMP and PCP messages into bytes and back, and gives mappings up again. The builders
 * start from zeroed arrays of fixed size and write at fixed offsets through the put helpers; the
 * parsers check length and version before they read through the get helpers. A MAP reply goes
 * through the common header parser first, then its own fields are read. Release builds a delete
 * from the mapping's own fields with the same request builders and sends it through the mapping's
 * client, which must be set by then.
 */
#include "net/portmapper/pxp.h"

#include <cstring>

#include "net/portmapper/portmapper.h"
#include "platform/fmt/fmt.h"

namespace vd::portmapper {

using platform::Errorf;
using platform::NewError;
using platform::Sprintf;

namespace {

// High byte first, whatever the host's own order: 5351 is 0x14E7 and becomes 0x14, 0xE7.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  // Without the casts a byte would be promoted to a signed int, and a first byte of 0x80 or more
  // shifted by 24 would reach the sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// An address in PCP's 16-byte form: IPv4 as IPv4-mapped IPv6.
void putAddr16(uint8_t* p, const Addr& ip) {
  const std::array<uint8_t, 16> b = ip.Is4() ? Addr::From4(ip.As4()).As16() : ip.As16();
  std::memcpy(p, b.data(), b.size());
}

Addr getAddr16(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, b.size());
  // Undoes the mapped form, so an IPv4 address comes back as plain IPv4 and Is4 and Is6 answer by
  // its real family.
  return Addr::From16(b).Unmap();
}

}  // namespace

std::string pmpResultCode::String() const {
  switch (v) {
    case 0: return "OK";
    case 1: return "UnsupportedVersion";
    case 2: return "NotAuthorized";
    case 3: return "NetworkFailure";
    case 4: return "OutOfResources";
    case 5: return "UnsupportedOpcode";
    // An unnamed code keeps its number, so the log still shows what the gateway sent.
    default: return Sprintf("pmpResultCode(%d)", v);
  }
}

std::string pcpResultCode::String() const {
  switch (v) {
    case 0: return "OK";
    case 2: return "NotAuthorized";
    case 12: return "AddressMismatch";
    default: return Sprintf("pcpResultCode(%d)", v);
  }
}

std::array<uint8_t, 2> buildPMPRequestPublicAddr() { return {kPMPVersion, kPMPOpPublicAddr}; }

std::array<uint8_t, 12> buildPMPRequestMapping(uint16_t localPort, uint16_t prevPort, uint32_t lifetimeSec) {
  // Bytes 2 and 3 are reserved and keep the zero from here.
  std::array<uint8_t, 12> b{};
  b[0] = kPMPVersion;
  b[1] = kPMPOpMapUDP;
  put16(&b[4], localPort);
  put16(&b[6], prevPort);
  put32(&b[8], lifetimeSec);
  return b;
}

std::array<uint8_t, 12> buildPMPRequestDelete(uint16_t internalPort, uint16_t externalPort) {
  // A lifetime of 0 turns a mapping request into a delete; the external port takes the place of
  // the suggested one.
  return buildPMPRequestMapping(internalPort, externalPort, 0);
}

std::array<uint8_t, kPCPHeaderLen> buildPCPAnnounceRequest(const Addr& myIP) {
  std::array<uint8_t, kPCPHeaderLen> b{};
  b[0] = kPCPVersion;
  b[1] = kPCPOpAnnounce;
  // The address fills bytes 8 to 23, the end of the 24-byte header. The lifetime in bytes 4 to 7
  // stays 0.
  putAddr16(&b[8], myIP);
  return b;
}

std::array<uint8_t, kPCPMapLen> buildPCPRequestMappingPacket(const Addr& myIP, uint16_t localPort, uint16_t prevPort,
                                                             uint32_t lifetimeSec, const Addr& prevExternalIP,
                                                             const pcpNonce& nonce) {
  // The header takes bytes 0 to 23, the nonce 24 to 35, the protocol 36, the ports 40 to 43 and
  // the external address 44 to 59. The reserved bytes between them stay zero.
  std::array<uint8_t, kPCPMapLen> b{};
  b[0] = kPCPVersion;
  b[1] = kPCPOpMap;
  put32(&b[4], lifetimeSec);
  putAddr16(&b[8], myIP);
  std::memcpy(&b[24], nonce.data(), nonce.size());
  b[36] = kPCPProtoUDP;
  put16(&b[40], localPort);
  put16(&b[42], prevPort);
  putAddr16(&b[44], prevExternalIP);
  return b;
}

std::pair<pmpResponse, bool> parsePMPResponse(std::span<const uint8_t> pkt) {
  pmpResponse res;
  // Twelve bytes cover the header and the address, so the reads up to pkt[11] stay inside the
  // datagram.
  if (pkt.size() < 12 || pkt[0] != kPMPVersion) return {pmpResponse(), false};
  res.OpCode = pkt[1];
  res.ResultCode = pmpResultCode{get16(&pkt[2])};
  res.SecondsSinceEpoch = get32(&pkt[4]);
  if (res.OpCode == kPMPOpReply + kPMPOpMapUDP) {
    // The lifetime ends at byte 15, beyond what the first check guarantees.
    if (pkt.size() != 16) return {res, false};
    res.InternalPort = get16(&pkt[8]);
    res.ExternalPort = get16(&pkt[10]);
    res.MappingValidSeconds = get32(&pkt[12]);
  }
  if (res.OpCode == kPMPOpReply + kPMPOpPublicAddr) {
    if (pkt.size() != 12) return {res, false};
    const Addr ip = Addr::From4({pkt[8], pkt[9], pkt[10], pkt[11]});
    if (!ip.IsUnspecified()) res.PublicAddr = ip;
  }
  return {res, true};
}

std::string pmpResponse::String() const {
  return Sprintf(
      "{OpCode:%d ResultCode:%s SecondsSinceEpoch:%d MappingValidSeconds:%d InternalPort:%d ExternalPort:%d "
      "PublicAddr:%s}",
      OpCode, ResultCode.String(), SecondsSinceEpoch, MappingValidSeconds, InternalPort, ExternalPort,
      PublicAddr.IsValid() ? PublicAddr.String() : std::string("invalid IP"));
}

std::pair<pcpResponse, bool> parsePCPResponse(std::span<const uint8_t> pkt) {
  if (pkt.size() < kPCPHeaderLen || pkt[0] != kPCPVersion) return {pcpResponse(), false};
  pcpResponse res;
  res.OpCode = pkt[1];
  // PCP's result is one byte at offset 3, unlike NAT-PMP's two bytes at offset 2. The opcode is
  // not judged here; the probe compares it itself.
  res.ResultCode = pcpResultCode{pkt[3]};
  res.Lifetime = get32(&pkt[4]);
  res.Epoch = get32(&pkt[8]);
  return {res, true};
}

std::string pcpResponse::String() const {
  return Sprintf("{OpCode:%d ResultCode:%s Lifetime:%d Epoch:%d}", OpCode, ResultCode.String(), Lifetime, Epoch);
}

Result<pcpMapping> parsePCPMapResponse(std::span<const uint8_t> pkt, Time now) {
  // This check comes first because the fixed offsets below reach byte 59 and pkt.first needs 24
  // bytes.
  if (pkt.size() < kPCPMapLen) return NewError("Does not appear to be PCP MAP response");
  auto [res, ok] = parsePCPResponse(pkt.first(kPCPHeaderLen));
  if (!ok) return NewError("Invalid PCP common header");
  // Tested ahead of the general case so that a refusal gets its own message instead of a bare
  // code.
  if (res.ResultCode.v == kPCPResultNotAuthorized) return NewError("PCP is implemented but not enabled in the router");
  if (res.ResultCode.v != kPCPResultOK) return Errorf("PCP response not ok, code %d", res.ResultCode.v);
  pcpMapping m;
  m.external = AddrPort(getAddr16(&pkt[44]), get16(&pkt[42]));
  const Duration lifetime = platform::Second * static_cast<int64_t>(res.Lifetime);
  m.goodUntil = now.Add(lifetime);
  // Renewal is due at half the lifetime: a grant of 7200 seconds is renewed after 3600 and ends at
  // 7200.
  m.renewAfter = now.Add(lifetime / 2);
  m.epoch = res.Epoch;
  std::memcpy(m.nonce.data(), &pkt[24], m.nonce.size());
  return m;
}

std::string pmpMapping::MappingDebug() const {
  return Sprintf("pmpMapping{gw:%v, external:%v, internal:%v, renewAfter:%d, goodUntil:%d, epoch:%v}", gw, external,
                 internal, renewAfter.Unix(), goodUntil.Unix(), epoch);
}

std::string pcpMapping::MappingDebug() const {
  return Sprintf("pcpMapping{gw:%v, external:%v, internal:%v, renewAfter:%d, goodUntil:%d, nonce:%x}", gw, external,
                 internal, renewAfter.Unix(), goodUntil.Unix(), nonce);
}

std::array<uint8_t, 12> pmpMapping::deleteRequest() const {
  return buildPMPRequestDelete(internal.Port(), external.Port());
}

std::array<uint8_t, kPCPMapLen> pcpMapping::deleteRequest() const {
  const Addr unspecified = external.Address().Is6() ? Addr::From16({}) : Addr::From4({});
  // The nonce must be the one the mapping was made with, as a PCP server checks it before it
  // deletes.
  return buildPCPRequestMappingPacket(internal.Address(), internal.Port(), 0, 0, unspecified, nonce);
}

void pmpMapping::Release(const Context& ctx) const {
  // Port 0 lets the system choose a free local port; the delete names the mapped port in its body.
  auto uc = c->listenPacket(ctx, "udp4", ":0");
  if (!uc) return;  // a release never fails: the gateway lets the mapping lapse
  (void)(*uc)->WriteTo(deleteRequest(), gw);  // no answer is awaited, so a failed send changes nothing
  (void)(*uc)->Close();
}

void pcpMapping::Release(const Context& ctx) const {
  auto uc = c->listenPacket(ctx, "udp4", ":0");
  // As with NAT-PMP, giving up here leaves the mapping to run out by itself.
  if (!uc) return;
  (void)(*uc)->WriteTo(deleteRequest(), gw);
  (void)(*uc)->Close();
}

}  // namespace vd::portmapper
