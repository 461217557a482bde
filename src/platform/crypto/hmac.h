// HMAC (RFC 2104) over any hash of this package: HmacSha256, HmacSha512 and
// HmacBlake2s (HMAC with BLAKE2s-256 and its 64-byte block, as the Noise
// handshakes use it).
//
//   HmacSha256::Digest mac = HmacSha256::Sum(key, message);
//   HmacSha256 h(key); h.Update(part1); h.Update(part2); mac = h.Final();
//
// Keys of any length (longer than a block are hashed first). An object is used
// by one thread at a time; Final leaves it reset for the next message under
// the same key. Compare MACs with ConstantTimeCompare.
#pragma once

#include <algorithm>

#include "platform/crypto/blake2s.h"
#include "platform/crypto/sha.h"
#include "platform/crypto/types.h"

namespace vd::platform::crypto {

template <class Hash>
class Hmac {
 public:
  static constexpr size_t kSize = Hash::kSize;
  using Digest = typename Hash::Digest;

  explicit Hmac(ByteView key) {
    std::array<uint8_t, Hash::kBlockSize> k{};
    if (key.size() > k.size()) {
      Digest d = Hash::Sum(key);
      std::copy(d.begin(), d.end(), k.begin());
    } else {
      std::copy(key.begin(), key.end(), k.begin());
    }
    for (size_t i = 0; i < k.size(); i++) {
      ipad_[i] = k[i] ^ 0x36;
      opad_[i] = k[i] ^ 0x5c;
    }
    inner_.Update(ipad_);
  }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  void Reset() {
    inner_.Reset();
    inner_.Update(ipad_);
  }
  void Update(ByteView data) { inner_.Update(data); }
  Digest Final() {
    Digest in = inner_.Final();
    outer_.Update(opad_);
    outer_.Update(in);
    Digest out = outer_.Final();
    inner_.Update(ipad_);
    return out;
  }

  static Digest Sum(ByteView key, ByteView data) {
    Hmac h(key);
    h.Update(data);
    return h.Final();
  }

 private:
  std::array<uint8_t, Hash::kBlockSize> ipad_;
  std::array<uint8_t, Hash::kBlockSize> opad_;
  Hash inner_;
  Hash outer_;
};

using HmacSha256 = Hmac<Sha256>;
using HmacSha512 = Hmac<Sha512>;
using HmacBlake2s = Hmac<Blake2s>;

}  // namespace vd::platform::crypto
