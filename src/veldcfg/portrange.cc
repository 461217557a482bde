/*
 * Converts port ranges and protocol-port pairs to text and back. Parsing a pair reuses the
 * host-and-ports parser, with the protocol standing in the host position, and its result is stored
 * only after every check has passed.
 */
#include "veldcfg/portrange.h"

#include <algorithm>
#include <charconv>

#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"
#include "util/vizerror/vizerror.h"

namespace vd::veldcfg {

std::string PortRange::String() const {
  if (First == Last) return std::to_string(First);
  // The full range needs the star: the parser refuses "0-65535" because a numeric first port must
  // be above 0.
  if (*this == kPortRangeAny) return "*";
  return std::to_string(First) + "-" + std::to_string(Last);
}

std::string ProtoPortRange::String() const {
  if (Proto == 0 && Ports == kPortRangeAny) return "*";
  std::string out;
  // A named protocol keeps its prefix even with the full range, giving the protocol, a colon and a
  // star.
  if (Proto != 0) out = Proto.MarshalText() + ":";
  return out + Ports.String();
}

std::string ProtoPortRange::MarshalText() const {
  // Without this test the zero value would come out as "0".
  if (Proto == 0 && Ports == PortRange{}) return "";
  return String();
}

platform::Error ProtoPortRange::UnmarshalText(std::string_view s) {
  if (s.empty()) return platform::NewError("empty string");
  if (s == "*") {
    Proto = 0;
    Ports = kPortRangeAny;
    return platform::Error();
  }
  std::string text(s);
  // A bare port list gets the wildcard protocol, so "80-90" becomes "*:80-90" and ends as protocol
  // 0 with ports 80 to 90.
  if (text.find(':') == std::string::npos) text = "*:" + text;
  auto hpr = ParseHostPortRange(text);
  if (!hpr.ok()) return hpr.error();
  // Text such as ":80" already has a colon, so it gets no wildcard and arrives here with an empty
  // host.
  if (hpr->host.empty()) return platform::NewError("empty protocol");
  // Parsing into a local keeps Proto and Ports unchanged when the protocol is not recognised. It
  // stays at its default for the wildcard.
  ipproto::Proto p;
  if (hpr->host != "*") {
    if (platform::Error err = p.UnmarshalText(hpr->host)) return err;
  }
  Proto = p;
  Ports = PortRange{hpr->first, hpr->last};
  return platform::Error();
}

namespace {

bool ParsePort(std::string_view s, uint16_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed, which rejects "80x"; 65536 fails as out of range for
  // uint16_t. On failure the output may already have been written.
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

platform::Result<HostPortRange> ParseHostPortRange(std::string_view in) {
  std::string s = platform::strings::Lower(in);
  // Splitting at the last colon lets the host itself contain colons: "[::1]:80" gives the host
  // "[::1]".
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return vizerror::New("hostport must contain a colon (\":\")");
  HostPortRange out;
  out.host = s.substr(0, colon);
  if (out.host.find(',') != std::string::npos) return vizerror::New("host cannot contain a comma (\",\")");
  std::string_view ports = std::string_view(s).substr(colon + 1);
  // The star is the only form that yields a first port of 0.
  if (ports == "*") {
    out.first = 0;
    out.last = 65535;
    return out;
  }
  if (ports.empty()) return vizerror::Errorf("invalid port list: %#v", ports);
  if (std::count(ports.begin(), ports.end(), '-') > 1) {
    return vizerror::Errorf("port range %#v: too many dashes(-)", ports);
  }
  size_t dash = ports.find('-');
  // Without a dash, the position is npos and substr takes the whole text, so "443" sets first and
  // then last to 443.
  if (!ParsePort(ports.substr(0, dash), out.first)) {
    return vizerror::Errorf("port range %#v: invalid first integer", ports);
  }
  if (dash != std::string_view::npos) {
    // An open range such as "80-" leaves empty text here, which ParsePort refuses.
    if (!ParsePort(ports.substr(dash + 1), out.last)) {
      return vizerror::Errorf("port range %#v: invalid last integer", ports);
    }
  } else {
    out.last = out.first;
  }
  if (out.first == 0) return vizerror::Errorf("port range %#v: first port must be >0, or use '*' for wildcard", ports);
  if (out.last < out.first) return vizerror::Errorf("port range %#v: first port must be >= last port", ports);
  return out;
}

}  // namespace vd::veldcfg
