// BLAKE2s (RFC 7693): the plain 32-byte hash and the keyed mode with outputs
// of 1 to 32 bytes (16 and 32 are the ones in use), one-shot and incremental.
// HMAC-BLAKE2s is Hmac<Blake2s> in hmac.h.
//
// Objects are used by one thread at a time; Final returns the digest and
// leaves the object reset. Reusing a Blake2sKeyed object or calling its Sum
// allocates nothing; the plain hash's context is re-created by the library on
// each Reset.
#pragma once

#include "platform/crypto/types.h"

namespace vd::platform::crypto {

class Blake2s {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kBlockSize = 64;
  using Digest = std::array<uint8_t, kSize>;

  Blake2s();
  ~Blake2s();
  Blake2s(const Blake2s&) = delete;
  Blake2s& operator=(const Blake2s&) = delete;

  void Reset();
  void Update(ByteView data);
  Digest Final();
  static Digest Sum(ByteView data);

 private:
  void* ctx_;  // EVP_MD_CTX
};

class Blake2sKeyed {
 public:
  static constexpr size_t kMaxKeySize = 32;
  static constexpr size_t kMaxSize = 32;

  // key: 1 to 32 bytes; out_size: 1 to 32. Other lengths stop the process
  // (the callers use fixed lengths).
  Blake2sKeyed(ByteView key, size_t out_size);
  ~Blake2sKeyed();
  Blake2sKeyed(const Blake2sKeyed&) = delete;
  Blake2sKeyed& operator=(const Blake2sKeyed&) = delete;

  size_t size() const { return out_size_; }
  void Reset();
  void Update(ByteView data);
  // out must be exactly size() bytes.
  void Final(MutableByteView out);

  // The keyed hash of data, out.size() bytes long (1 to 32).
  static void Sum(MutableByteView out, ByteView key, ByteView data);

 private:
  void* ctx_;  // EVP_MAC_CTX
  size_t out_size_;
};

}  // namespace vd::platform::crypto
