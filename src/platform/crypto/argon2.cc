/*
 * Derives the key with a single libargon2 call that writes raw bytes straight into a vector of
 * params.out_len bytes. Any return code but ARGON2_OK becomes an error carrying the library's
 * text, and the vector is dropped.
 */
#include "platform/crypto/argon2.h"

#include <argon2.h>

#include <string>

namespace vd::platform::crypto {

Result<std::vector<uint8_t>> Argon2i(ByteView password, ByteView salt, const Argon2Params& params) {
  std::vector<uint8_t> out(params.out_len);
  static const uint8_t kEmpty = 0;  // libargon2 wants non-null pointers even for empty inputs
  const int rc = argon2i_hash_raw(params.passes, params.memory_kib, params.lanes,
                                  password.empty() ? &kEmpty : password.data(), password.size(),
                                  salt.empty() ? &kEmpty : salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return NewError(std::string("argon2i: ") + argon2_error_message(rc));
  return out;
}

}  // namespace vd::platform::crypto
