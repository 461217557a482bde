// The TCP segment an IPv4 packet carries, as a test watching a link reads
// it: where it starts, how much data it carries, its flags and the blocks of
// its SACK option. Hostile or cut packets give nullopt.
//
//   if (auto s = vdtest::ParseTCPSegment(pkt); s && s->len > 0) sent[s->seq]++;
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vd::vdtest {

struct TCPSegment {
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint16_t len = 0;  // payload bytes
  uint8_t flags = 0;
  std::vector<std::pair<uint32_t, uint32_t>> sacks;  // left and right edges
};

inline std::optional<TCPSegment> ParseTCPSegment(std::span<const uint8_t> p) {
  auto get16 = [](const uint8_t* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); };
  auto get32 = [&](const uint8_t* b) { return static_cast<uint32_t>(get16(b)) << 16 | get16(b + 2); };
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != 6) return std::nullopt;
  const size_t ihl = (p[0] & 0x0f) * 4u;
  const size_t total = get16(&p[2]);
  if (ihl < 20 || total > p.size() || total < ihl + 20) return std::nullopt;
  const uint8_t* t = p.data() + ihl;
  const size_t off = (t[12] >> 4) * 4u;
  if (off < 20 || ihl + off > total) return std::nullopt;
  TCPSegment s;
  s.seq = get32(t + 4);
  s.ack = get32(t + 8);
  s.flags = t[13];
  s.len = static_cast<uint16_t>(total - ihl - off);
  for (size_t i = 20; i < off;) {
    const uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    if (i + 1 >= off || t[i + 1] < 2 || i + t[i + 1] > off) break;
    if (kind == 5) {
      for (size_t b = i + 2; b + 8 <= i + t[i + 1]; b += 8) s.sacks.emplace_back(get32(t + b), get32(t + b + 4));
    }
    i += t[i + 1];
  }
  return s;
}

}  // namespace vd::vdtest
