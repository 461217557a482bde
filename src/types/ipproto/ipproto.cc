/*
 * Converts protocol numbers to display names and to text, and reads them back from text or JSON.
 * Display names and text names come from separate switches that differ on purpose of use: 4 is
 * "IPProto-4" in one and "ipv4" in the other. JSON input is reduced to plain text and handed to
 * the text parser, so both share its rules and errors.
 */
#include "types/ipproto/ipproto.h"

#include <charconv>

#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"
#include "util/vizerror/vizerror.h"

namespace vd::ipproto {

std::string Proto::String() const {
  switch (v_) {
    case 0: return "Unknown";
    case 1: return "ICMPv4";
    case 2: return "IGMP";
    case 6: return "TCP";
    case 17: return "UDP";
    case 33: return "DCCP";
    case 47: return "GRE";
    case 58: return "ICMPv6";
    case 99: return "VDMP";
    case 132: return "SCTP";
    case 255: return "Frag";
  }
  return "IPProto-" + std::to_string(v_);
}

std::string Proto::MarshalText() const {
  switch (v_) {
    case 1: return "icmp";
    case 2: return "igmp";
    case 4: return "ipv4";
    case 6: return "tcp";
    case 8: return "egp";
    case 9: return "igp";
    case 17: return "udp";
    case 33: return "dccp";
    case 47: return "gre";
    case 50: return "esp";
    case 51: return "ah";
    case 58: return "ipv6-icmp";
    case 132: return "sctp";
  }
  return std::to_string(v_);
}

namespace {

struct NamedProto {
  std::string_view name;
  uint8_t num;
};
// Holds each name MarshalText can write, so its output reads back, plus aliases such as "icmpv4"
// and "ip-in-ip". A name added to that switch must be added here too.
constexpr NamedProto kAccepted[] = {
    {"ah", 51},     {"dccp", 33},   {"egp", 8},        {"esp", 50},  {"gre", 47},       {"icmp", 1},
    {"icmpv4", 1},  {"icmpv6", 58}, {"igmp", 2},       {"igp", 9},   {"ip-in-ip", 4},   {"ipv4", 4},
    {"ipv6-icmp", 58}, {"sctp", 132}, {"tcp", 6},      {"vdmp", 99}, {"udp", 17},
};

}  // namespace

platform::Error Proto::UnmarshalText(std::string_view s) {
  if (s.empty()) {
    v_ = 0;
    return platform::Error();
  }
  // The 8-bit type makes from_chars reject 256 as out of range. It also takes no leading space or
  // plus sign, while "006" gives 6.
  uint8_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check rejects a partial number: "6x" parses as 6 but leaves "x", so it goes on to the
  // name search and v_ stays as it was.
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
    v_ = n;
    return platform::Error();
  }
  for (const NamedProto& p : kAccepted) {
    if (platform::strings::EqualFold(p.name, s)) {
      v_ = p.num;
      return platform::Error();
    }
  }
  return vizerror::Errorf("proto name %q not known; use protocol number 0-255", s);
}

platform::Error Proto::UnmarshalJSON(const platform::json::Node& n) {
  std::string_view raw = n.Raw();
  if (raw.empty()) return UnmarshalText("");
  if (n.kind() == platform::json::Kind::kString) {
    // The text between the quotes, as written (escapes are not interpreted).
    return UnmarshalText(raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string_view());
  }
  // Other kinds arrive as their raw text, so 17 parses as a number and true fails as an unknown
  // name.
  return UnmarshalText(raw);
}

}  // namespace vd::ipproto
