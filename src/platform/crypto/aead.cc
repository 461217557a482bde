#include "platform/crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "platform/crypto/chacha20_avx2.h"
#include "platform/crypto/chacha20_avx512.h"
#include "platform/crypto/cpu.h"
#include "platform/crypto/sodium_init.h"
#include "platform/error/error.h"

namespace vd::platform::crypto {

static_assert(std::endian::native == std::endian::little, "the key and nonce words are read in host order");

namespace {

// RFC 8439 bounds a message by the 32-bit block counter: 2^32 - 1 blocks of
// 64 bytes after the Poly1305 key's block 0.
constexpr uint64_t kMaxMessage = (uint64_t{1} << 32) * 64 - 64;

// ---- The AVX-512 path: our ChaCha20 (chacha20_avx512.cc), libcrypto's Poly1305.

// One Poly1305 context per thread, keyed afresh for each message (the one-time
// key is block 0 of the message's keystream); EVP_MAC_init with a key
// allocates nothing.
class ThreadPoly {
 public:
  ThreadPoly() {
    mac_ = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    ctx_ = mac_ == nullptr ? nullptr : EVP_MAC_CTX_new(mac_);
    if (ctx_ == nullptr) Fatal("crypto: Poly1305 is not available");
  }
  ~ThreadPoly() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  ThreadPoly(const ThreadPoly&) = delete;
  ThreadPoly& operator=(const ThreadPoly&) = delete;

  // The tag over ad and ciphertext as RFC 8439 lays them out: each padded to
  // 16 bytes, then both lengths as 64-bit little-endian numbers.
  void Tag(const uint8_t* poly_key, ByteView ad, const uint8_t* ct, size_t len, uint8_t* tag) {
    static constexpr uint8_t kZeros[16] = {};
    bool ok = EVP_MAC_init(ctx_, poly_key, 32, nullptr) == 1;
    if (!ad.empty()) {
      ok = ok && EVP_MAC_update(ctx_, ad.data(), ad.size()) == 1;
      if (ad.size() % 16 != 0) ok = ok && EVP_MAC_update(ctx_, kZeros, 16 - ad.size() % 16) == 1;
    }
    if (len > 0) ok = ok && EVP_MAC_update(ctx_, ct, len) == 1;
    // The ciphertext's padding and the lengths in one update.
    uint8_t tail[32] = {};
    size_t pad = (16 - len % 16) % 16;
    uint64_t lengths[2] = {ad.size(), len};
    std::memcpy(tail + pad, lengths, 16);
    ok = ok && EVP_MAC_update(ctx_, tail, pad + 16) == 1;
    size_t n = 0;
    ok = ok && EVP_MAC_final(ctx_, tag, &n, kAeadTagSize) == 1 && n == kAeadTagSize;
    if (!ok) Fatal("crypto: Poly1305 failed");
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
};

ThreadPoly& LocalPoly() {
  thread_local ThreadPoly poly;
  return poly;
}

// The first pass of a message's keystream: block 0 (the Poly1305 key) and the
// message's first blocks, computed side by side (a packet of up to 1,984
// bytes is covered by this pass alone).
struct FirstPass {
  alignas(64) uint8_t ks[internal::kMaxChaCha20Blocks * 64];
  size_t blocks;  // keystream blocks in ks
  size_t head;    // message bytes the pass covers

  FirstPass(const uint32_t key[8], const uint32_t nonce[3], size_t len) {
    blocks = std::min<uint64_t>(internal::kMaxChaCha20Blocks, 1 + (uint64_t{len} + 63) / 64);
    internal::ChaCha20Pass(key, nonce, 0, ks, blocks);
    head = std::min<size_t>(len, (blocks - 1) * 64);
  }
  // The one-time key and the keystream (which with the ciphertext gives the
  // plaintext) do not stay on the stack. explicit_bzero is memset that the
  // compiler keeps: a byte loop would cost a third of a packet's sealing.
  ~FirstPass() { explicit_bzero(ks, blocks * 64); }
  FirstPass(const FirstPass&) = delete;
  FirstPass& operator=(const FirstPass&) = delete;

  const uint8_t* PolyKey() const { return ks; }
  void Xor(const uint32_t key[8], const uint32_t nonce[3], uint8_t* data, size_t len) const {
    internal::XorBytes(data, ks + 64, head);
    if (len > head) internal::ChaCha20Xor(key, nonce, static_cast<uint32_t>(head / 64 + 1), data + head, len - head);
  }
};

void Avx512Seal(ThreadPoly& poly, const uint32_t key[8], const uint32_t nonce[3], uint8_t* data, size_t len,
                ByteView ad, uint8_t* tag) {
  FirstPass pass(key, nonce, len);
  pass.Xor(key, nonce, data, len);
  poly.Tag(pass.PolyKey(), ad, data, len, tag);
}

bool Avx512Open(ThreadPoly& poly, const uint32_t key[8], const uint32_t nonce[3], uint8_t* data, size_t len,
                ByteView ad, const uint8_t* tag) {
  FirstPass pass(key, nonce, len);
  uint8_t want[kAeadTagSize];
  poly.Tag(pass.PolyKey(), ad, data, len, want);
  if (CRYPTO_memcmp(want, tag, kAeadTagSize) != 0) return false;
  pass.Xor(key, nonce, data, len);
  return true;
}

// ---- The library path: libcrypto's ChaCha20-Poly1305.

// The context is reused: fetching the cipher and allocating a context per
// packet would cost more than the encryption. Re-initialising only the nonce
// (and the key when it changed) allocates nothing.
class ThreadCipher {
 public:
  ThreadCipher() {
    cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    ctx_ = EVP_CIPHER_CTX_new();
    if (cipher_ == nullptr || ctx_ == nullptr) Fatal("crypto: ChaCha20-Poly1305 is not available");
  }
  ~ThreadCipher() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }
  ThreadCipher(const ThreadCipher&) = delete;
  ThreadCipher& operator=(const ThreadCipher&) = delete;

  // Prepares the context for one operation under key (identified by id).
  // The key stays set across a change of direction.
  EVP_CIPHER_CTX* Begin(uint64_t id, const uint32_t key[8], const uint32_t nonce[3], int enc) {
    int ok;
    const auto* iv = reinterpret_cast<const uint8_t*>(nonce);
    if (id != key_id_) {
      // The first use also selects the cipher.
      ok = EVP_CipherInit_ex2(ctx_, key_id_ == 0 ? cipher_ : nullptr, reinterpret_cast<const uint8_t*>(key), iv,
                              enc, nullptr);
      key_id_ = id;
    } else {
      ok = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv, enc, nullptr);
    }
    if (ok != 1) Fatal("crypto: ChaCha20-Poly1305 initialisation failed");
    return ctx_;
  }
 private:
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  uint64_t key_id_ = 0;
};

ThreadCipher& LocalCipher() {
  thread_local ThreadCipher cipher;
  return cipher;
}

std::atomic<uint64_t> next_key_id{1};

// One call of the cipher on in (AAD when out is null). EVP_Cipher is the
// provider's one-shot entry: it skips the buffering layer of
// EVP_CipherUpdate. Lengths are int, so longer inputs go in pieces.
bool Cipher(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t len) {
  if (len == 0) return true;
  constexpr size_t kChunk = size_t{1} << 30;
  do {
    size_t n = len < kChunk ? len : kChunk;
    if (EVP_Cipher(ctx, out, in, static_cast<unsigned int>(n)) < 0) return false;
    if (out != nullptr) out += n;
    in += n;
    len -= n;
  } while (len > 0);
  return true;
}

// The final step computes the tag (sealing) or checks it (opening). The
// one-shot entry treats an empty call as a no-op, so this goes through
// EVP_CipherFinal_ex, which writes no bytes for a stream cipher.
bool Final(EVP_CIPHER_CTX* ctx) {
  uint8_t none[16];
  int outl = 0;
  return EVP_CipherFinal_ex(ctx, none, &outl) == 1;
}

void LibrarySeal(uint64_t id, const uint32_t key[8], const uint32_t nonce[3], uint8_t* data, size_t len, ByteView ad,
                 uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = LocalCipher().Begin(id, key, nonce, 1);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize),
                         OSSL_PARAM_construct_end()};
  bool ok = Cipher(ctx, nullptr, ad.data(), ad.size()) && Cipher(ctx, data, data, len) && Final(ctx) &&
            EVP_CIPHER_CTX_get_params(ctx, params) == 1;
  if (!ok) Fatal("crypto: ChaCha20-Poly1305 seal failed");
}

// libcrypto decrypts while it authenticates, so a forged message has been
// changed by the time its tag is found wrong: running the same keystream over
// it once more puts the ciphertext back, as the other path leaves it.
bool LibraryOpen(uint64_t id, const uint32_t key[8], const uint32_t nonce[3], uint8_t* data, size_t len, ByteView ad,
                 const uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = LocalCipher().Begin(id, key, nonce, 0);
  // The expected tag is set before the final step, which compares it in
  // constant time.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(tag), kAeadTagSize),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_CIPHER_CTX_set_params(ctx, params) == 1 && Cipher(ctx, nullptr, ad.data(), ad.size()) &&
            Cipher(ctx, data, data, len) && Final(ctx);
  if (!ok) {
    // A forged message is no fault of the context: the next message's nonce
    // re-initialises it as usual.
    ERR_clear_error();
    uint8_t scratch[kAeadTagSize];
    LibrarySeal(id, key, nonce, data, len, {}, scratch);
  }
  return ok;
}

}  // namespace

bool ChaCha20Poly1305::Supported(Impl impl) {
  switch (impl) {
    case Impl::kAvx512:
      return internal::HaveAvx512();
    case Impl::kAvx2:
      return internal::HaveAvx2();
    case Impl::kFastest:
    case Impl::kLibrary:
      return true;
  }
  return false;
}

namespace {

ChaCha20Poly1305::Impl Resolve(ChaCha20Poly1305::Impl impl) {
  using Impl = ChaCha20Poly1305::Impl;
  if (impl == Impl::kFastest) {
    if (internal::HaveAvx512()) return Impl::kAvx512;
    return internal::HaveAvx2() ? Impl::kAvx2 : Impl::kLibrary;
  }
  if (!ChaCha20Poly1305::Supported(impl)) {
    Fatal("crypto: this processor cannot run the ChaCha20-Poly1305 path asked for");
  }
  return impl;
}

}  // namespace

ChaCha20Poly1305::ChaCha20Poly1305(const Key32& key, Impl impl) : id_(next_key_id.fetch_add(1)), impl_(Resolve(impl)) {
  std::memcpy(key_, key.data(), sizeof key_);
}

ChaCha20Poly1305::~ChaCha20Poly1305() { OPENSSL_cleanse(key_, sizeof key_); }

namespace {

// The paths other than AVX2, which take the nonce's words. Out of line, so
// that the AVX2 path, which Seal and Open reach with a jump, does not pay
// for their frame.
[[gnu::noinline]] void SealOther(ChaCha20Poly1305::Impl impl, uint64_t id, const uint32_t key[8],
                                 const uint8_t nonce[12], uint8_t* data, size_t len, uint8_t* tag, ByteView ad) {
  uint32_t n[3];
  std::memcpy(n, nonce, sizeof n);
  if (impl == ChaCha20Poly1305::Impl::kAvx512) return Avx512Seal(LocalPoly(), key, n, data, len, ad, tag);
  LibrarySeal(id, key, n, data, len, ad, tag);
}

[[gnu::noinline]] bool OpenOther(ChaCha20Poly1305::Impl impl, uint64_t id, const uint32_t key[8],
                                 const uint8_t nonce[12], uint8_t* data, size_t len, const uint8_t* tag, ByteView ad) {
  uint32_t n[3];
  std::memcpy(n, nonce, sizeof n);
  if (impl == ChaCha20Poly1305::Impl::kAvx512) return Avx512Open(LocalPoly(), key, n, data, len, ad, tag);
  return LibraryOpen(id, key, n, data, len, ad, tag);
}

}  // namespace

// Inlined into Seal and Open: as calls of their own they cost a short
// message a few percent. The AVX2 path takes its arguments in the order
// Seal and Open receive theirs, so that there the call is a jump.
[[gnu::always_inline]] inline void ChaCha20Poly1305::SealWords(const uint8_t nonce[12], uint8_t* data, size_t len,
                                                               uint8_t* tag, ByteView ad) const {
  if (len > kMaxMessage) [[unlikely]] Fatal("crypto: ChaCha20-Poly1305 message too long");
  if (impl_ == Impl::kAvx2) return internal::Avx2Seal(key_, nonce, data, len, tag, ad);
  SealOther(impl_, id_, key_, nonce, data, len, tag, ad);
}

[[gnu::always_inline]] inline bool ChaCha20Poly1305::OpenWords(const uint8_t nonce[12], uint8_t* data, size_t len,
                                                               const uint8_t* tag, ByteView ad) const {
  if (len > kMaxMessage) return false;
  if (impl_ == Impl::kAvx2) return internal::Avx2Open(key_, nonce, data, len, tag, ad);
  return OpenOther(impl_, id_, key_, nonce, data, len, tag, ad);
}

void ChaCha20Poly1305::Seal(const Nonce12& nonce, MutableByteView data, Tag16& tag, ByteView ad) const {
  SealWords(nonce.data(), data.data(), data.size(), tag.data(), ad);
}

bool ChaCha20Poly1305::Open(const Nonce12& nonce, MutableByteView data, const Tag16& tag, ByteView ad) const {
  return OpenWords(nonce.data(), data.data(), data.size(), tag.data(), ad);
}

void ChaCha20Poly1305::SealBatch(std::span<const AeadPacket> packets) const {
  for (const AeadPacket& p : packets) {
    if (p.data.size() < kAeadTagSize) Fatal("crypto: batch packet has no room for its tag");
    size_t len = p.data.size() - kAeadTagSize;
    Nonce12 n = CounterNonce(p.counter);
    SealWords(n.data(), p.data.data(), len, p.data.data() + len, {});
  }
}

size_t ChaCha20Poly1305::OpenBatch(std::span<const AeadPacket> packets, std::span<bool> ok) const {
  if (ok.size() < packets.size()) Fatal("crypto: batch open needs one result per packet");
  size_t good = 0;
  for (size_t i = 0; i < packets.size(); i++) {
    const AeadPacket& p = packets[i];
    ok[i] = false;
    if (p.data.size() < kAeadTagSize) continue;
    size_t len = p.data.size() - kAeadTagSize;
    Nonce12 n = CounterNonce(p.counter);
    ok[i] = OpenWords(n.data(), p.data.data(), len, p.data.data() + len, {});
    good += ok[i];
  }
  return good;
}

void XChaCha20Poly1305::Seal(const Nonce24& nonce, MutableByteView data, Tag16& tag, ByteView ad) const {
  EnsureSodium();
  unsigned long long tag_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(NonNull(data.data()), tag.data(), &tag_len, NonNull(data.data()),
                                                      data.size(), NonNull(ad.data()), ad.size(), nullptr,
                                                      nonce.data(), key_.data());
}

bool XChaCha20Poly1305::Open(const Nonce24& nonce, MutableByteView data, const Tag16& tag, ByteView ad) const {
  EnsureSodium();
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(NonNull(data.data()), nullptr, NonNull(data.data()),
                                                             data.size(), tag.data(), NonNull(ad.data()), ad.size(),
                                                             nonce.data(), key_.data()) == 0;
}

}  // namespace vd::platform::crypto
