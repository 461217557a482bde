#include "platform/crypto/rand.h"

#include <sodium.h>

#include "platform/crypto/sodium_init.h"

namespace vd::platform::crypto {

void RandomBytes(MutableByteView out) {
  if (out.empty()) return;
  EnsureSodium();
  randombytes_buf(out.data(), out.size());
}

bool ConstantTimeCompare(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vd::platform::crypto
