// The low-level digest functions of libcrypto are deprecated in OpenSSL 3.0 in
// favour of EVP, but EVP allocates a provider context on every
// initialisation; these keep the state in the caller's object and run the same
// assembly (SHA extensions, AVX2).
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "platform/crypto/sha.h"

#include <openssl/sha.h>

namespace vd::platform::crypto {

static_assert(sizeof(SHA256_CTX) == 112 && alignof(SHA256_CTX) <= 8);
static_assert(sizeof(SHA512_CTX) == 216 && alignof(SHA512_CTX) <= 8);

#define VD_SHA_IMPL(Class, Ctx, Init, Upd, Fin)                                       \
  void Class::Reset() { Init(reinterpret_cast<Ctx*>(state_)); }                        \
  void Class::Update(ByteView data) {                                                  \
    if (!data.empty()) Upd(reinterpret_cast<Ctx*>(state_), data.data(), data.size()); \
  }                                                                                    \
  Class::Digest Class::Final() {                                                       \
    Digest d;                                                                          \
    Fin(d.data(), reinterpret_cast<Ctx*>(state_));                                     \
    Reset();                                                                           \
    return d;                                                                          \
  }                                                                                    \
  Class::Digest Class::Sum(ByteView data) {                                            \
    Class h;                                                                           \
    h.Update(data);                                                                    \
    return h.Final();                                                                  \
  }

VD_SHA_IMPL(Sha256, SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final)
VD_SHA_IMPL(Sha384, SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final)
VD_SHA_IMPL(Sha512, SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final)

#undef VD_SHA_IMPL

}  // namespace vd::platform::crypto
