/*
 * Builds HKDF from HmacSha256: the PRK from Extract keys the one HMAC object that Expand reuses
 * for each output block.
 */
#include "platform/crypto/hkdf.h"

#include <sodium.h>

#include <algorithm>

#include "platform/crypto/hmac.h"
#include "platform/error/error.h"

namespace vd::platform::crypto {

Sha256::Digest HkdfSha256Extract(ByteView salt, ByteView ikm) {
  // HMAC pads a short key with zeros, so an empty salt already acts as
  // HashLen zero bytes.
  return HmacSha256::Sum(salt, ikm);
}

void HkdfSha256Expand(MutableByteView out, ByteView prk, ByteView info) {
  if (out.size() > kHkdfSha256MaxOutput) Fatal("crypto: HKDF output longer than 255 blocks");
  HmacSha256 h(prk);
  Sha256::Digest t{};
  size_t done = 0;
  // At 255 blocks the counter wraps to 0 only as the loop ends.
  for (uint8_t counter = 1; done < out.size(); counter++) {
    // T(0) is empty, so the first block hashes just info and the counter.
    if (counter > 1) h.Update(t);
    h.Update(info);
    h.Update(ByteView(&counter, 1));
    t = h.Final();
    // 82 bytes take 32, 32 and 18; the last block is truncated.
    size_t n = std::min(t.size(), out.size() - done);
    std::copy_n(t.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  sodium_memzero(t.data(), t.size());
}

void HkdfSha256(MutableByteView out, ByteView ikm, ByteView salt, ByteView info) {
  Sha256::Digest prk = HkdfSha256Extract(salt, ikm);
  HkdfSha256Expand(out, prk, info);
  sodium_memzero(prk.data(), prk.size());
}

}  // namespace vd::platform::crypto
