/*
 * Writes and reads the node-to-node messages that follow an IP header. The Marshal methods of the
 * refusal and the pong check the buffer against Len, let the IP header fill its 20 or 40 bytes,
 * then put their own bytes behind it; the advertisement hands a finished payload to Generate
 * instead. The As functions go the other way: they test length and first byte, then copy the
 * fields out from fixed offsets.
 */
#include "net/packet/vdmp.h"

#include <cstring>

#include "net/packet/be.h"
#include "platform/fmt/fmt.h"

namespace vd::packet {

namespace {

using be::Get16;
using be::Put16;

// The pointer leads into r, so it holds only while r keeps the same alternative; null means no
// header was set.
const Header* HeaderOf(const VDMPPongReply& r) {
  if (const auto* h4 = std::get_if<IP4Header>(&r.IPHeader)) return h4;
  if (const auto* h6 = std::get_if<IP6Header>(&r.IPHeader)) return h6;
  return nullptr;
}

}  // namespace

std::string VeldrosinRejectReason::String() const {
  switch (b_) {
    case 'A': return "acl";
    case 'S': return "shields";
    case 'F': return "host-ip-forwarding-unavailable";
    case 'W': return "host-firewall";
    case 'T': return "app-connector-transit-ip-unknown";
  }
  // An unnamed byte still prints: 0x42 gives "0x42" and the zero reason "0x00".
  return platform::Sprintf("0x%02x", b_);
}

int VeldrosinRejectedHeader::Len() const {
  // Kind, protocol and reason take one byte each and the two ports two each: 3 + 4 = 7. The
  // address part is sized by IPSrc, whereas Marshal picks the family from Src, so both must be of
  // one family.
  int n = 7;
  if (IPSrc.Is4()) {
    n += 20;
  } else if (IPSrc.Is6()) {
    n += 40;
  }
  return MaybeBroken ? n + 1 : n;
}

platform::Error VeldrosinRejectedHeader::Marshal(std::span<uint8_t> buf) const {
  if (static_cast<int>(buf.size()) < Len()) return platform::NewError("buffer too small");
  // An IP length field has 16 bits, so 65535 is the most it can state.
  if (buf.size() > 65535) return platform::NewError("packet too large");
  size_t off = 0;
  if (Src.Address().Is4()) {
    if (platform::Error err = IP4Header(ipproto::VDMP, 0, IPSrc, IPDst).Marshal(buf)) return err;
    off = 20;
  } else if (!Src.Address().IsValid()) {
    return platform::NewError("bogus src IP");
  } else {
    if (platform::Error err = IP6Header(ipproto::VDMP, 0, IPSrc, IPDst).Marshal(buf)) return err;
    off = 40;
  }
  uint8_t* p = buf.data() + off;
  p[0] = kVDMPRejectedConn;
  p[1] = Proto;
  p[2] = Reason.Byte();
  Put16(p + 3, Src.Port());
  Put16(p + 5, Dst.Port());
  if (MaybeBroken) p[7] = 0x01;
  return platform::Error();
}

std::string VeldrosinRejectedHeader::String() const {
  return platform::Sprintf("VDMP-reject-flow{%s %s > %s}: %s", Proto.String(), Src.String(), Dst.String(),
                           Reason.String());
}

int VDMPPongReply::Len() const {
  const Header* h = HeaderOf(*this);
  return (h ? h->Len() : 0) + 11;
}

platform::Error VDMPPongReply::Marshal(std::span<uint8_t> buf) const {
  if (static_cast<int>(buf.size()) < Len()) return platform::NewError("buffer too small");
  const Header* h = HeaderOf(*this);
  // Without a header Len is 11, so a buffer of that size gets past the first check and is refused
  // here.
  if (!h) return platform::NewError("pong without IP header");
  if (platform::Error err = h->Marshal(buf)) return err;
  uint8_t* p = buf.data() + h->Len();
  p[0] = kVDMPPong;
  std::memcpy(p + 1, Data.data(), 8);
  Put16(p + 9, PeerAPIPort);
  return platform::Error();
}

std::vector<uint8_t> VDMPDiscoKeyAdvertisement::Marshal() const {
  uint8_t payload[33];
  payload[0] = kVDMPDiscoAdvertisement;
  std::memcpy(payload + 1, Key.Raw32().data(), 32);
  if (Src.Is4()) return Generate(IP4Header(ipproto::VDMP, 0, Src, Dst), payload);
  return Generate(IP6Header(ipproto::VDMP, 0, Src, Dst), payload);
}

std::optional<std::array<uint8_t, 8>> AsVDMPPing(const Parsed& p) {
  const auto pl = p.Payload();
  if (pl.size() < 9 || pl[0] != kVDMPPing) return std::nullopt;
  std::array<uint8_t, 8> data;
  std::memcpy(data.data(), pl.data() + 1, 8);
  return data;
}

std::optional<VDMPPongReply> AsVDMPPong(const Parsed& p) {
  if (p.IPProto != ipproto::VDMP) return std::nullopt;
  const auto pl = p.Payload();
  if (pl.size() < 9 || pl[0] != kVDMPPong) return std::nullopt;
  // IPHeader stays empty, so a pong read here cannot be marshalled again until a header is set.
  VDMPPongReply r;
  std::memcpy(r.Data.data(), pl.data() + 1, 8);
  if (pl.size() >= 11) r.PeerAPIPort = Get16(pl.data() + 9);
  return r;
}

std::optional<VDMPDiscoKeyAdvertisement> AsVDMPDiscoAdvertisement(const Parsed& p) {
  if (p.IPProto != ipproto::VDMP) return std::nullopt;
  const auto pl = p.Payload();
  if (pl.size() < 33 || pl[0] != kVDMPDiscoAdvertisement) return std::nullopt;
  VDMPDiscoKeyAdvertisement a;
  a.Src = p.Src.Address();
  a.Dst = p.Dst.Address();
  a.Key = key::DiscoPublicFromRaw32(pl.subspan(1, 32));
  return a;
}

std::optional<VeldrosinRejectedHeader> AsVeldrosinRejectedHeader(const Parsed& p) {
  const auto pl = p.Payload();
  if (pl.size() < 7 || pl[0] != kVDMPRejectedConn) return std::nullopt;
  VeldrosinRejectedHeader h;
  h.IPSrc = p.Src.Address();
  h.IPDst = p.Dst.Address();
  h.Src = AddrPort(p.Dst.Address(), Get16(pl.data() + 3));
  h.Dst = AddrPort(p.Src.Address(), Get16(pl.data() + 5));
  h.Proto = pl[1];
  h.Reason = VeldrosinRejectReason(pl[2]);
  // The flags byte is optional; the size test comes first, so a 7-byte payload gives false without
  // reading pl[7].
  h.MaybeBroken = pl.size() >= 8 && (pl[7] & 0x01);
  return h;
}

}  // namespace vd::packet
