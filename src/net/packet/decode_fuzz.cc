// Decodes arbitrary bytes, reads every accessor and recogniser, and
// rewrites the addresses of whatever decoded as IPv4 or IPv6.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/packet/checksum/checksum.h"
#include "net/packet/packet.h"
#include "net/packet/vdmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd;
  // The fuzzer's input is const and must stay unchanged, while the rewrites below write into the
  // packet's bytes, so decoding works on a copy.
  std::vector<uint8_t> b(data, data + size);
  packet::Parsed p;
  p.Decode(b);
  (void)p.String();
  (void)p.Payload();
  (void)p.Transport();
  (void)p.IsEchoRequest();
  (void)p.IsEchoResponse();
  (void)packet::AsVDMPPing(p);
  (void)packet::AsVDMPPong(p);
  (void)packet::AsVDMPDiscoAdvertisement(p);
  if (auto r = packet::AsVeldrosinRejectedHeader(p)) (void)r->String();
  // The new address has to match the decoded family, because a rewrite stops the process on a
  // mismatch.
  if (p.IPVersion == 4) {
    (void)p.ICMP4Header();
    checksum::UpdateSrcAddr(p, platform::net::Addr::From4({10, 0, 0, 1}));
    checksum::UpdateDstAddr(p, platform::net::Addr::From4({10, 0, 0, 2}));
  } else if (p.IPVersion == 6) {
    (void)p.ICMP6Header();
    std::array<uint8_t, 16> a{0xfd};
    checksum::UpdateSrcAddr(p, platform::net::Addr::From16(a));
  }
  // Dumping only short inputs bounds the text built per run.
  if (size <= 64) (void)packet::Hexdump(b);
  return 0;
}
