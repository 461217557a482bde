// BLAKE2s (RFC 7693): the plain 32-byte hash and the keyed mode with outputs
// of 1 to 32 bytes (16 and 32 are the ones in use), one-shot and incremental.
// HMAC-BLAKE2s is Hmac<Blake2s> in hmac.h.
//
// Objects are used by one thread at a time; Final returns the digest and
// leaves the object reset. The state lives inside the object (no heap), so
// neither hashing nor Sum allocates.
#pragma once

#include "platform/crypto/types.h"

namespace vd::platform::crypto {

class Blake2s {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kBlockSize = 64;
  using Digest = std::array<uint8_t, kSize>;

  // The size of libb2's state, checked in blake2s.cc.
  static constexpr size_t kStateSize = 182;

  Blake2s() { Reset(); }

  void Reset();
  void Update(ByteView data);
  Digest Final();
  static Digest Sum(ByteView data);

 private:
  alignas(8) unsigned char state_[kStateSize];
};

class Blake2sKeyed {
 public:
  static constexpr size_t kMaxKeySize = 32;
  static constexpr size_t kMaxSize = 32;

  // key: 1 to 32 bytes; out_size: 1 to 32. Other lengths stop the process
  // (the callers use fixed lengths).
  Blake2sKeyed(ByteView key, size_t out_size);
  ~Blake2sKeyed();  // wipes the keyed state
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
  // The state just after keying, so Reset need not keep the key itself.
  alignas(8) unsigned char keyed_[Blake2s::kStateSize];
  alignas(8) unsigned char state_[Blake2s::kStateSize];
  size_t out_size_;
};

}  // namespace vd::platform::crypto
