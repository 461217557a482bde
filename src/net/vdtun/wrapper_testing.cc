/*
 * Builds TCP and UDP test packets over IPv4 or IPv6, checks their checksums, and makes the filters
 * used by the wrapper's tests. Transport leaves the checksum field zero, adds the IP header
 * through packet::Generate, then fills the field from TransportChecksum. ChecksumsVerify runs the
 * same sum over a finished packet, where a correct field brings it to zero. Both filters take
 * NodeRanges as their local addresses.
 */
#include "net/vdtun/wrapper_testing.h"

namespace vd::vdtun::testing {

uint16_t TransportChecksum(std::span<const uint8_t> pkt) {
  const bool v4 = (pkt[0] >> 4) == 4;
  // The low four bits count 32-bit words, so a first byte of 0x45 gives 5 * 4 = 20 bytes. IPv6 is
  // taken to have no extension headers.
  const size_t hl = v4 ? static_cast<size_t>(pkt[0] & 0x0f) * 4 : 40;
  const uint8_t proto = v4 ? pkt[9] : pkt[6];
  const size_t len = pkt.size() - hl;
  std::vector<uint8_t> b;
  if (v4) {
    b.insert(b.end(), pkt.begin() + 12, pkt.begin() + 20);
    b.insert(b.end(), {0, proto, uint8_t(len >> 8), uint8_t(len)});
  } else {
    b.insert(b.end(), pkt.begin() + 8, pkt.begin() + 40);
    b.insert(b.end(), {0, 0, uint8_t(len >> 8), uint8_t(len), 0, 0, 0, proto});
  }
  b.insert(b.end(), pkt.begin() + static_cast<long>(hl), pkt.end());
  return packet::Checksum(b);
}

bool ChecksumsVerify(std::span<const uint8_t> pkt) {
  if ((pkt[0] >> 4) == 4 && packet::Checksum(pkt.first(20)) != 0) return false;
  return TransportChecksum(pkt) == 0;
}

std::vector<uint8_t> Transport(ipproto::Proto proto, Addr src, uint16_t sport, Addr dst, uint16_t dport,
                               uint8_t tcp_flags, std::vector<uint8_t> payload) {
  std::vector<uint8_t> t(proto == ipproto::TCP ? 20 : 8);
  t[0] = uint8_t(sport >> 8), t[1] = uint8_t(sport), t[2] = uint8_t(dport >> 8), t[3] = uint8_t(dport);
  if (proto == ipproto::TCP) {
    // A data offset of 5 words: a 20-byte header without options.
    t[12] = 0x50;
    t[13] = tcp_flags;
  } else {
    const size_t len = 8 + payload.size();
    t[4] = uint8_t(len >> 8), t[5] = uint8_t(len);
  }
  t.insert(t.end(), payload.begin(), payload.end());
  std::vector<uint8_t> pkt = src.Is4() ? packet::Generate(packet::IP4Header(proto, 7, src, dst), t)
                                       : packet::Generate(packet::IP6Header(proto, 7, src, dst), t);
  const size_t hl = src.Is4() ? 20 : 40;
  // For TCP over IPv6 this is 40 + 16 = 56. The sum below must be taken while these two bytes are
  // still zero.
  const size_t at = hl + (proto == ipproto::TCP ? 16 : 6);
  const uint16_t sum = TransportChecksum(pkt);
  pkt[at] = uint8_t(sum >> 8), pkt[at + 1] = uint8_t(sum);
  return pkt;
}

prefixtable::IPSet NodeRanges() {
  prefixtable::IPSetBuilder b;
  b.AddPrefix(platform::net::MustParsePrefix("100.64.0.0/10"));
  b.AddPrefix(platform::net::MustParsePrefix("fd7a:115c:a1e0::/48"));
  return *b.Build();
}

std::shared_ptr<filter::Filter> Port22Filter() {
  veldcfg::FilterRule r;
  r.SrcIPs = {"*"};
  r.DstPorts = {{"*", std::nullopt, {22, 22}}};
  const prefixtable::IPSet local = NodeRanges();
  return filter::Filter::New(*filter::MatchesFromFilterRules({r}).matches, nullptr, &local, nullptr, nullptr,
                             logger::Logf());
}

std::shared_ptr<filter::Filter> ShieldsUp() {
  const prefixtable::IPSet local = NodeRanges();
  return filter::Filter::NewShieldsUpFilter(&local, nullptr, nullptr, logger::Logf());
}

}  // namespace vd::vdtun::testing
