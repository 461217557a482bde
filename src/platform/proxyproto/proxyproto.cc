/*
 * Builds the PROXY protocol header for one TCP connection as a string of text or raw bytes.
 * FormatTCP checks its input first, then settles on one address family for both ends, and only
 * then writes the version 1 line or the version 2 binary form. It keeps no state.
 */
#include "platform/proxyproto/proxyproto.h"

#include <array>

namespace vd::platform::proxyproto {
namespace {

constexpr std::array<uint8_t, 12> kV2Signature = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                                  0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
constexpr uint8_t kV2ProxyCommand = 0x21;  // version 2, PROXY
constexpr uint8_t kTCP4 = 0x11;            // AF_INET, STREAM
constexpr uint8_t kTCP6 = 0x21;            // AF_INET6, STREAM

void Put16(std::string& out, uint16_t v) {
  // High byte first, whatever the host's byte order: 8080 goes out as 1f 90.
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

}  // namespace

Result<std::string> FormatTCP(int version, const net::AddrPort& source, const net::AddrPort& destination) {
  if (version != 1 && version != 2) return NewError("unknown PROXY protocol version " + std::to_string(version));
  if (!source.IsValid() || !destination.IsValid()) return NewError("PROXY protocol: invalid address");
  const net::Addr src = source.Address().Unmap();
  net::Addr dst = destination.Address().Unmap();
  const bool v4 = src.Is4();
  if (v4 && !dst.Is4()) return NewError("PROXY protocol: IPv6 destination for an IPv4 source");
  if (!v4 && dst.Is4()) dst = net::Addr::From16(dst.As16());  // the mapped form

  if (version == 1) {
    std::string out = v4 ? "PROXY TCP4 " : "PROXY TCP6 ";
    out += src.String() + " " + dst.String() + " " + std::to_string(source.Port()) + " " +
           std::to_string(destination.Port()) + "\r\n";
    return out;
  }
  std::string out(kV2Signature.begin(), kV2Signature.end());
  out += static_cast<char>(kV2ProxyCommand);
  out += static_cast<char>(v4 ? kTCP4 : kTCP6);
  // The length covers what follows it: two addresses and two 2-byte ports, so 2*4 + 4 = 12 or 2*16
  // + 4 = 36.
  Put16(out, v4 ? 12 : 36);
  auto put_addr = [&](const net::Addr& a) {
    if (v4) {
      for (uint8_t b : a.As4()) out += static_cast<char>(b);
    } else {
      for (uint8_t b : a.As16()) out += static_cast<char>(b);
    }
  };
  put_addr(src);
  put_addr(dst);
  Put16(out, source.Port());
  Put16(out, destination.Port());
  return out;
}

}  // namespace vd::platform::proxyproto
