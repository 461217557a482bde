#include "platform/crypto/sodium_init.h"

#include <sodium.h>

#include "platform/error/error.h"

namespace vd::platform::crypto {

void EnsureSodium() {
  static const bool ok = [] { return sodium_init() >= 0; }();
  if (!ok) Fatal("crypto: libsodium failed to initialise");
}

}  // namespace vd::platform::crypto
