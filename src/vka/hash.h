// AUMHash: the identity of an authority update, the BLAKE2s-256 digest of its
// canonical encoding, written as 52 characters of unpadded base32.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vd::vka {

class AUMHash {
 public:
  static constexpr size_t kSize = 32;

  constexpr AUMHash() = default;
  explicit AUMHash(const std::array<uint8_t, kSize>& b) : b_(b) {}

  // The base32 text; %v, %s, %x and %X print it (the last two as the hex of
  // its characters).
  std::string String() const;
  std::string MarshalText() const { return String(); }
  void AppendText(std::string& out) const;
  // "vka.AUMHash.UnmarshalText: text wrong length: %d, want %d" for any text
  // that does not decode to 32 bytes, else the wrapped base32 error.
  platform::Error UnmarshalText(std::string_view text);

  bool IsZero() const;
  const std::array<uint8_t, kSize>& bytes() const { return b_; }
  std::array<uint8_t, kSize>& mutable_bytes() { return b_; }
  std::span<const uint8_t> span() const { return b_; }

  friend bool operator==(const AUMHash&, const AUMHash&) = default;
  // Bytewise, as unsigned bytes from the first.
  friend auto operator<=>(const AUMHash&, const AUMHash&) = default;

 private:
  std::array<uint8_t, kSize> b_{};
};

struct AUMHashHasher {
  size_t operator()(const AUMHash& h) const {
    size_t v;
    std::memcpy(&v, h.bytes().data(), sizeof v);
    return v;
  }
};

}  // namespace vd::vka
