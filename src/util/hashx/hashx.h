// Block512: the buffered front end through which integers and byte strings
// reach a SHA-256 hash in whole 64-byte blocks. The stream the hash sees is
// exactly the concatenation of everything appended; the buffer only changes
// how often the hash is called.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/crypto/sha.h"

namespace vd::hashx {

class Block512 {
 public:
  static constexpr size_t kSize = platform::crypto::Sha256::kSize;
  static constexpr size_t kBlockSize = platform::crypto::Sha256::kBlockSize;
  using Digest = platform::crypto::Sha256::Digest;

  // Integers are appended little-endian.
  void HashUint8(uint8_t v) { HashUint(v, 1); }
  void HashUint16(uint16_t v) { HashUint(v, 2); }
  void HashUint32(uint32_t v) { HashUint(v, 4); }
  void HashUint64(uint64_t v) { HashUint(v, 8); }
  // Bytes as they are, without a length.
  void HashBytes(std::span<const uint8_t> b);
  void HashString(std::string_view s) { HashBytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  // HashBytes; returns the whole length.
  size_t Write(std::span<const uint8_t> b) {
    HashBytes(b);
    return b.size();
  }
  // The digest of everything appended so far; the state stays usable.
  Digest Sum() const;
  void Reset();

 private:
  void HashUint(uint64_t v, size_t width);
  void Flush();

  platform::crypto::Sha256 h_;
  std::array<uint8_t, kBlockSize> x_{};
  size_t nx_ = 0;
};

}  // namespace vd::hashx
