/*
 * Builds and reads ICMP echo messages as plain bytes, with no socket or shared state. MarshalEcho
 * writes the 8-byte echo header and the data; ParseMessage splits off the 4-byte head and, for
 * echo types, the identifier and sequence number behind it.
 */
#include "net/ping/icmp.h"

#include <algorithm>

namespace vd::ping {

std::vector<uint8_t> MarshalEcho(uint8_t type, uint16_t id, uint16_t seq, std::span<const uint8_t> data,
                                 bool checksum) {
  // Sized once: the header, then the data.
  std::vector<uint8_t> m(8 + data.size());
  m[0] = type;
  m[4] = static_cast<uint8_t>(id >> 8);
  m[5] = static_cast<uint8_t>(id);
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  std::copy(data.begin(), data.end(), m.begin() + 8);
  if (checksum) {
    uint32_t sum = 0;
    // Bytes pair up into big-endian words, an odd last byte counting as the high half. Type 8 with
    // id 1, seq 1 and no data sums to 0x0802, giving checksum 0xf7fd. Bytes 2 and 3 must still be
    // 0 here.
    for (size_t i = 0; i < m.size(); i += 2) {
      sum += uint32_t{m[i]} << 8;
      if (i + 1 < m.size()) sum += m[i + 1];
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t c = static_cast<uint16_t>(~sum);
    m[2] = static_cast<uint8_t>(c >> 8);
    m[3] = static_cast<uint8_t>(c);
  }
  return m;
}

platform::Result<Message> ParseMessage(std::span<const uint8_t> b) {
  if (b.size() < 4) return platform::NewError("message too short");
  Message m;
  m.type = b[0];
  m.code = b[1];
  m.body = b.subspan(4);
  const bool echo_type =
      m.type == kEchoReply4 || m.type == kEchoRequest4 || m.type == kEchoRequest6 || m.type == kEchoReply6;
  // An echo type with a body under 4 bytes still parses, only without echo, so callers must test
  // for it.
  if (echo_type && m.body.size() >= 4) {
    m.echo = Echo{static_cast<uint16_t>((uint16_t{m.body[0]} << 8) | m.body[1]),
                  static_cast<uint16_t>((uint16_t{m.body[2]} << 8) | m.body[3]), m.body.subspan(4)};
  }
  return m;
}

}  // namespace vd::ping
