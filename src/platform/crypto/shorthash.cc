#include "platform/crypto/shorthash.h"

#include <sodium.h>

#include <cstring>

#include "platform/crypto/rand.h"

namespace vd::platform::crypto {

static_assert(crypto_shorthash_siphash24_KEYBYTES == sizeof(ShortHashKey));
static_assert(crypto_shorthash_siphash24_BYTES == sizeof(uint64_t));

uint64_t ShortHash(const ShortHashKey& k, ByteView data) {
  unsigned char out[crypto_shorthash_siphash24_BYTES];
  crypto_shorthash_siphash24(out, data.data(), data.size(), k.data());
  uint64_t v;
  std::memcpy(&v, out, sizeof v);  // little-endian, as the function's output is defined
  return v;
}

const ShortHashKey& ProcessShortHashKey() {
  static const ShortHashKey key = RandomArray<16>();
  return key;
}

}  // namespace vd::platform::crypto
