/*
 * Converts between bytes and unpadded base32 by passing bits through a small accumulator, 8 in and
 * 5 out to encode, 5 in and 8 out to decode. The decoder checks the buffer size, the characters
 * and the text length before it writes, so a refused text leaves the output untouched. The length
 * functions tie the two sides together, since the decoder demands a buffer of exactly the computed
 * size.
 */
#include "platform/encoding/base32.h"

#include "platform/fmt/fmt.h"

namespace vd::platform::encoding {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

Error Illegal(size_t pos) { return Errorf("illegal base32 data at input byte %d", pos); }

}  // namespace

size_t Base32EncodedLen(size_t n) { return (n * 8 + 4) / 5; }

size_t Base32DecodedLen(size_t n) { return (n / 8) * 5 + ((n % 8) * 5) / 8; }

void Base32AppendEncode(std::string& out, std::span<const uint8_t> in) {
  out.reserve(out.size() + Base32EncodedLen(in.size()));
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : in) {
    // Old bits fall off the top of acc, which does no harm: at most 12 of them are still needed.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  // The last 1 to 4 bits are moved up and filled with zeros. For "f" (0x66), 01100 gives M, then
  // 110 becomes 11000 = 24, which is Y.
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
}

std::string Base32Encode(std::span<const uint8_t> in) {
  std::string out;
  Base32AppendEncode(out, in);
  return out;
}

Error Base32DecodeTo(std::string_view text, std::span<uint8_t> out) {
  if (out.size() != Base32DecodedLen(text.size())) {
    return Errorf("base32: decoding %d characters into %d bytes", text.size(), out.size());
  }
  for (size_t i = 0; i < text.size(); i++) {
    if (Value(text[i]) < 0) return Illegal(i);
  }
  // A last group of 1, 3 or 6 characters holds less than one more byte.
  const size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return Illegal(text.size() - 1);
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (char c : text) {
    acc = (acc << 5) | static_cast<uint32_t>(Value(c));
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  return {};
}

Result<std::vector<uint8_t>> Base32Decode(std::string_view text) {
  std::vector<uint8_t> out(Base32DecodedLen(text.size()));
  if (Error err = Base32DecodeTo(text, out)) return err;
  return out;
}

}  // namespace vd::platform::encoding
