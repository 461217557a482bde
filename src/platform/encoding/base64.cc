/*
 * Encodes three bytes at a time into four characters and decodes by collecting six bits per
 * character until a byte is full. Decoding first sets the fill aside, then checks the characters
 * and the group length, and only then produces bytes. The test of the unused bits comes last,
 * since it needs the final accumulator, and its failure drops the bytes already decoded.
 */
#include "platform/encoding/base64.h"

#include "platform/fmt/fmt.h"

namespace vd::platform::encoding {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the index of c in the chosen alphabet, or -1. Only 62 and 63 depend on the choice, so each
// alphabet refuses the other's two characters.
int Value(Base64Alphabet a, char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (a == Base64Alphabet::kStd ? '+' : '-')) return 62;
  if (c == (a == Base64Alphabet::kStd ? '/' : '_')) return 63;
  return -1;
}

Error Illegal(size_t pos) { return Errorf("illegal base64 data at input byte %d", pos); }

}  // namespace

std::string Base64Encode(Base64Encoding enc, std::span<const uint8_t> in) {
  const char* alpha = enc.alphabet == Base64Alphabet::kStd ? kStd : kURL;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    out += {alpha[v >> 18], alpha[(v >> 12) & 63], alpha[(v >> 6) & 63], alpha[v & 63]};
  }
  const size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte fills 8 of the 12 bits in two characters. For "f", 0x66 << 16 gives 25 and 32, so Z
    // and g.
    const uint32_t v = uint32_t{in[i]} << 16;
    out += {alpha[v >> 18], alpha[(v >> 12) & 63]};
    if (enc.padded) out += "==";
  } else if (rest == 2) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
    out += {alpha[v >> 18], alpha[(v >> 12) & 63], alpha[(v >> 6) & 63]};
    if (enc.padded) out += "=";
  }
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(Base64Encoding enc, std::string_view text) {
  // The characters of data: everything before the fill.
  size_t data = text.size();
  if (enc.padded) {
    // Names the start of the incomplete group: 6 characters give 6 - 2 = 4.
    if (text.size() % 4 != 0) return Illegal(text.size() - text.size() % 4);
    while (data > 0 && text.size() - data < 2 && text[data - 1] == '=') data--;
  }
  for (size_t i = 0; i < data; i++) {
    if (Value(enc.alphabet, text[i]) < 0) return Illegal(i);
  }
  const size_t rest = data % 4;
  if (rest == 1) return Illegal(data - 1);
  // With fill, the fill must complete the last group exactly.
  if (enc.padded && rest != 0 && data + (4 - rest) != text.size()) return Illegal(data);
  if (enc.padded && rest == 0 && data != text.size()) return Illegal(data);
  std::vector<uint8_t> out;
  out.reserve(data / 4 * 3 + 2);
  // Tracing "Zh": 25 and 33 make 011001 100001, the byte 0x66 goes out, and 0001 stays behind,
  // which the check after the loop refuses at position 1.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data; i++) {
    acc = (acc << 6) | static_cast<uint32_t>(Value(enc.alphabet, text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // The bits of the last character that no byte uses must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Illegal(data - 1);
  return out;
}

}  // namespace vd::platform::encoding
