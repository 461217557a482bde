// The per-packet and per-handshake primitives must not allocate once warm:
// counts libcrypto's allocations (through its allocator hooks, installed
// before the library's first use) and C++ allocations around the calls. The
// C++ count replaces operator new, which clang's ThreadSanitizer runtime,
// linked statically, defines itself: that build counts libcrypto's only.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/crypto/aead.h"
#include "platform/crypto/blake2s.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/rand.h"
#include "platform/crypto/sha.h"
#include "platform/crypto/x25519.h"

namespace {

// The counts only ever grow, and frees are not subtracted, so a buffer taken and released within
// one call still shows. Relaxed order is enough, as only totals are compared.
std::atomic<long> openssl_allocs{0};
std::atomic<long> cxx_allocs{0};

void* CountedMalloc(size_t n, const char*, int) {
  openssl_allocs.fetch_add(1, std::memory_order_relaxed);
  return malloc(n);
}
// A resize counts as one allocation even if the block stays where it is.
void* CountedRealloc(void* p, size_t n, const char*, int) {
  openssl_allocs.fetch_add(1, std::memory_order_relaxed);
  return realloc(p, n);
}
void CountedFree(void* p, const char*, int) { free(p); }

// Must run before anything in the process touches libcrypto.
const bool hooks_installed = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

}  // namespace

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VD_RUNTIME_OWNS_NEW 1
#endif
#endif

#ifndef VD_RUNTIME_OWNS_NEW
void* operator new(size_t n) {
  cxx_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhausted memory here, so a request for
  // zero bytes asks for one.
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Must pair with the malloc in operator new above; the sized form ignores its size.
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
#endif

namespace vd::platform::crypto {
namespace {

// Runs f 51 times and compares the counters around the last 50. They are read after the first run,
// so what that run allocates is not held against f. Even one allocation in the 50 runs fails the
// check.
template <class F>
void ExpectNoAllocations(const char* what, F f) {
  f();  // warm up (per-thread contexts are created on first use)
  long o = openssl_allocs.load(), c = cxx_allocs.load();
  for (int i = 0; i < 50; i++) f();
  EXPECT_EQ(openssl_allocs.load() - o, 0) << what << ": libcrypto allocations";
#ifndef VD_RUNTIME_OWNS_NEW
  EXPECT_EQ(cxx_allocs.load() - c, 0) << what << ": C++ allocations";
#else
  (void)c;
#endif
}

TEST(Allocations, HotPathsAllocateNothing) {
  // Without the hooks openssl_allocs would stay at 0 and the libcrypto checks would pass without
  // measuring a thing, so the test stops here.
  ASSERT_TRUE(hooks_installed) << "libcrypto was used before the test could hook its allocator";
  ChaCha20Poly1305 aead(RandomArray<32>());
  ChaCha20Poly1305 other(RandomArray<32>());
  ChaCha20Poly1305 library(RandomArray<32>(), ChaCha20Poly1305::Impl::kLibrary);
  XChaCha20Poly1305 xaead(RandomArray<32>());
  std::array<uint8_t, 1420> packet{};
  std::array<uint8_t, 16> header{};
  Nonce12 nonce{};
  Nonce24 xnonce{};
  Tag16 tag;
  uint64_t counter = 0;
  ExpectNoAllocations("ChaCha20-Poly1305", [&] {
    counter++;
    // The counter fills nonce bytes 4 to 11 and the first four stay zero. It is raised before use:
    // the warm-up seals with 1, the measured runs with 2 to 51.
    std::copy_n(reinterpret_cast<uint8_t*>(&counter), 8, nonce.begin() + 4);
    aead.Seal(nonce, packet, tag, header);
    EXPECT_TRUE(aead.Open(nonce, packet, tag, header));
  });
  ExpectNoAllocations("ChaCha20-Poly1305 alternating keys", [&] {
    aead.Seal(nonce, packet, tag);
    other.Seal(nonce, packet, tag);
    // The second Seal encrypts over the first one's output and overwrites tag, so only the key of
    // other can open the packet at this point.
    EXPECT_TRUE(other.Open(nonce, packet, tag));
  });
  ExpectNoAllocations("ChaCha20-Poly1305 of libcrypto", [&] {
    library.Seal(nonce, packet, tag, header);
    EXPECT_TRUE(library.Open(nonce, packet, tag, header));
    // Leaving out the header must make the tag check fail, which puts the refusal path under the
    // same count.
    EXPECT_FALSE(library.Open(nonce, packet, tag));
  });
  std::array<std::array<uint8_t, 1420 + kAeadTagSize>, 8> bufs{};
  std::array<AeadPacket, 8> batch;
  bool ok[8];
  // Each entry gets a buffer of its own, 1420 bytes plus room for a tag.
  for (size_t i = 0; i < batch.size(); i++) batch[i] = {i, bufs[i]};
  for (const ChaCha20Poly1305* a : {&aead, &library}) {
    ExpectNoAllocations("ChaCha20-Poly1305 batches", [&] {
      a->SealBatch(batch);
      EXPECT_EQ(a->OpenBatch(batch, ok), batch.size());
    });
  }
  ExpectNoAllocations("XChaCha20-Poly1305", [&] {
    xaead.Seal(xnonce, packet, tag, header);
    EXPECT_TRUE(xaead.Open(xnonce, packet, tag, header));
  });
  // Both keys are made outside the lambda, so key generation is not part of the count.
  Key32 priv = NewX25519Private(), peer = X25519Public(NewX25519Private());
  ExpectNoAllocations("X25519", [&] { EXPECT_TRUE(X25519(priv, peer).ok()); });
  ExpectNoAllocations("SHA and HMAC", [&] {
    Sha256::Sum(packet);
    Sha512::Sum(packet);
    HmacSha256::Sum(header, packet);
    std::array<uint8_t, 64> okm;
    HkdfSha256(okm, packet, header, header);
  });
  Blake2sKeyed mac(header, 16);
  std::array<uint8_t, 16> mac_out;
  ExpectNoAllocations("keyed BLAKE2s", [&] {
    Blake2sKeyed::Sum(mac_out, header, packet);
    mac.Update(packet);
    // Final also puts mac back to its keyed state, so each run hashes the packet afresh. mac_out
    // has to be the 16 bytes given to the constructor.
    mac.Final(mac_out);
  });
  ExpectNoAllocations("BLAKE2s and HMAC-BLAKE2s", [&] {
    Blake2s::Sum(packet);
    Blake2s h;
    h.Update(packet);
    h.Final();
    HmacBlake2s::Sum(header, packet);
    HmacBlake2s::Sum(packet, header);  // a key longer than a block is hashed first
  });
}

}  // namespace
}  // namespace vd::platform::crypto
