#include "platform/strings/hex.h"

#include <array>
#include <cstring>

namespace vd::platform::strings {

namespace {

// The two digits of every byte value, so the loop copies a pair per byte
// (key texts are written on hot paths: logs and JSON of every peer).
constexpr std::array<char, 512> kPairs = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 512> t{};
  for (int i = 0; i < 256; ++i) {
    t[2 * i] = kDigits[i >> 4];
    t[2 * i + 1] = kDigits[i & 15];
  }
  return t;
}();

}  // namespace

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  const size_t start = out.size();
  out.resize(start + 2 * bytes.size());
  char* p = out.data() + start;
  for (uint8_t b : bytes) {
    std::memcpy(p, &kPairs[2 * b], 2);
    p += 2;
  }
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

std::string Hex(std::string_view bytes) {
  return Hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vd::platform::strings
