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

namespace {

// The libcrypto context and functions behind each digest size.
template <size_t Size>
struct Lib;
template <>
struct Lib<32> {
  using Ctx = SHA256_CTX;
  static constexpr auto Init = &SHA256_Init;
  static constexpr auto Update = &SHA256_Update;
  static constexpr auto Final = &SHA256_Final;
};
template <>
struct Lib<48> {
  using Ctx = SHA512_CTX;
  static constexpr auto Init = &SHA384_Init;
  static constexpr auto Update = &SHA384_Update;
  static constexpr auto Final = &SHA384_Final;
};
template <>
struct Lib<64> {
  using Ctx = SHA512_CTX;
  static constexpr auto Init = &SHA512_Init;
  static constexpr auto Update = &SHA512_Update;
  static constexpr auto Final = &SHA512_Final;
};

}  // namespace

template <size_t Size, size_t BlockSize, size_t StateSize>
void ShaHash<Size, BlockSize, StateSize>::Reset() {
  using L = Lib<Size>;
  static_assert(sizeof(typename L::Ctx) == StateSize);
  L::Init(reinterpret_cast<typename L::Ctx*>(state_));
}

template <size_t Size, size_t BlockSize, size_t StateSize>
void ShaHash<Size, BlockSize, StateSize>::Update(ByteView data) {
  using L = Lib<Size>;
  if (!data.empty()) L::Update(reinterpret_cast<typename L::Ctx*>(state_), data.data(), data.size());
}

template <size_t Size, size_t BlockSize, size_t StateSize>
auto ShaHash<Size, BlockSize, StateSize>::Final() -> Digest {
  using L = Lib<Size>;
  Digest d;
  L::Final(d.data(), reinterpret_cast<typename L::Ctx*>(state_));
  Reset();
  return d;
}

template <size_t Size, size_t BlockSize, size_t StateSize>
auto ShaHash<Size, BlockSize, StateSize>::Sum(ByteView data) -> Digest {
  ShaHash h;
  h.Update(data);
  return h.Final();
}

template class ShaHash<32, 64, 112>;
template class ShaHash<48, 128, 216>;
template class ShaHash<64, 128, 216>;

}  // namespace vd::platform::crypto
