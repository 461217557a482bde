#include "platform/crypto/blake2s.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "platform/error/error.h"

namespace vd::platform::crypto {
namespace {

const EVP_MD* Md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (m == nullptr) Fatal("crypto: BLAKE2s is not available");
    return m;
  }();
  return md;
}

EVP_MAC* Mac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (m == nullptr) Fatal("crypto: keyed BLAKE2s is not available");
    return m;
  }();
  return mac;
}

EVP_MD_CTX* MdCtx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
EVP_MAC_CTX* MacCtx(void* p) { return static_cast<EVP_MAC_CTX*>(p); }

void CheckLengths(size_t key_size, size_t out_size) {
  if (key_size < 1 || key_size > Blake2sKeyed::kMaxKeySize) Fatal("crypto: keyed BLAKE2s key must be 1 to 32 bytes");
  if (out_size < 1 || out_size > Blake2sKeyed::kMaxSize) Fatal("crypto: keyed BLAKE2s output must be 1 to 32 bytes");
}

// Sets key and output size (key may be null to keep the key already set).
void InitMac(EVP_MAC_CTX* ctx, const uint8_t* key, size_t key_size, size_t out_size) {
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key, key_size, params) != 1) Fatal("crypto: keyed BLAKE2s initialisation failed");
}

void FinalMac(EVP_MAC_CTX* ctx, MutableByteView out) {
  size_t n = 0;
  if (EVP_MAC_final(ctx, out.data(), &n, out.size()) != 1 || n != out.size()) Fatal("crypto: keyed BLAKE2s failed");
}

}  // namespace

Blake2s::Blake2s() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) Fatal("crypto: out of memory");
  Reset();
}

Blake2s::~Blake2s() { EVP_MD_CTX_free(MdCtx(ctx_)); }

void Blake2s::Reset() {
  if (EVP_DigestInit_ex2(MdCtx(ctx_), Md(), nullptr) != 1) Fatal("crypto: BLAKE2s initialisation failed");
}

void Blake2s::Update(ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(MdCtx(ctx_), data.data(), data.size()) != 1) Fatal("crypto: BLAKE2s failed");
}

Blake2s::Digest Blake2s::Final() {
  Digest d;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(MdCtx(ctx_), d.data(), &n) != 1 || n != d.size()) Fatal("crypto: BLAKE2s failed");
  Reset();
  return d;
}

Blake2s::Digest Blake2s::Sum(ByteView data) {
  Digest d;
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, Md(), nullptr) != 1) Fatal("crypto: BLAKE2s failed");
  return d;
}

Blake2sKeyed::Blake2sKeyed(ByteView key, size_t out_size) : ctx_(nullptr), out_size_(out_size) {
  CheckLengths(key.size(), out_size);
  ctx_ = EVP_MAC_CTX_new(Mac());
  if (ctx_ == nullptr) Fatal("crypto: out of memory");
  InitMac(MacCtx(ctx_), key.data(), key.size(), out_size_);
}

Blake2sKeyed::~Blake2sKeyed() { EVP_MAC_CTX_free(MacCtx(ctx_)); }

void Blake2sKeyed::Reset() { InitMac(MacCtx(ctx_), nullptr, 0, out_size_); }

void Blake2sKeyed::Update(ByteView data) {
  if (!data.empty() && EVP_MAC_update(MacCtx(ctx_), data.data(), data.size()) != 1) {
    Fatal("crypto: keyed BLAKE2s failed");
  }
}

void Blake2sKeyed::Final(MutableByteView out) {
  if (out.size() != out_size_) Fatal("crypto: keyed BLAKE2s output has the wrong length");
  FinalMac(MacCtx(ctx_), out);
  Reset();
}

void Blake2sKeyed::Sum(MutableByteView out, ByteView key, ByteView data) {
  CheckLengths(key.size(), out.size());
  // One context per thread, re-keyed per call: no allocation after the first.
  struct ThreadMac {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Mac());
    ~ThreadMac() { EVP_MAC_CTX_free(ctx); }
  };
  thread_local ThreadMac tm;
  if (tm.ctx == nullptr) Fatal("crypto: out of memory");
  InitMac(tm.ctx, key.data(), key.size(), out.size());
  if (!data.empty() && EVP_MAC_update(tm.ctx, data.data(), data.size()) != 1) Fatal("crypto: keyed BLAKE2s failed");
  FinalMac(tm.ctx, out);
}

}  // namespace vd::platform::crypto
