/*
 * Wraps libb2's blake2s_state, held as raw bytes inside each object, as a plain and a keyed hash.
 * Both feed data through the same two helpers, and a library failure ends in Fatal, not in a
 * return value. The keyed class holds two states: one saved right after keying and a working one,
 * which every reset overwrites with the saved one.
 */
#include "platform/crypto/blake2s.h"

#include <blake2.h>
#include <openssl/crypto.h>

#include <cstring>

#include "platform/error/error.h"

namespace vd::platform::crypto {
namespace {

static_assert(sizeof(blake2s_state) == Blake2s::kStateSize && alignof(blake2s_state) <= 8);

blake2s_state* State(unsigned char* p) { return reinterpret_cast<blake2s_state*>(p); }

void CheckLengths(size_t key_size, size_t out_size) {
  if (key_size < 1 || key_size > Blake2sKeyed::kMaxKeySize) Fatal("crypto: keyed BLAKE2s key must be 1 to 32 bytes");
  if (out_size < 1 || out_size > Blake2sKeyed::kMaxSize) Fatal("crypto: keyed BLAKE2s output must be 1 to 32 bytes");
}

void Update(blake2s_state* s, ByteView data) {
  // An empty view may have a null pointer; skipping it leaves the hash unchanged.
  if (!data.empty() && blake2s_update(s, data.data(), data.size()) != 0) Fatal("crypto: BLAKE2s failed");
}

void Final(blake2s_state* s, MutableByteView out) {
  if (blake2s_final(s, out.data(), out.size()) != 0) Fatal("crypto: BLAKE2s failed");
}

}  // namespace

void Blake2s::Reset() {
  if (blake2s_init(State(state_), kSize) != 0) Fatal("crypto: BLAKE2s initialisation failed");
}

void Blake2s::Update(ByteView data) { crypto::Update(State(state_), data); }

Blake2s::Digest Blake2s::Final() {
  Digest d;
  crypto::Final(State(state_), d);
  // A finished state takes no more input, so it is initialised again before returning.
  Reset();
  return d;
}

Blake2s::Digest Blake2s::Sum(ByteView data) {
  Blake2s h;
  h.Update(data);
  return h.Final();
}

Blake2sKeyed::Blake2sKeyed(ByteView key, size_t out_size) : out_size_(out_size) {
  CheckLengths(key.size(), out_size);
  // Keys the saved state only; the Reset below makes the working copy.
  if (blake2s_init_key(State(keyed_), out_size, key.data(), key.size()) != 0) {
    Fatal("crypto: keyed BLAKE2s initialisation failed");
  }
  Reset();
}

Blake2sKeyed::~Blake2sKeyed() {
  OPENSSL_cleanse(keyed_, sizeof keyed_);
  OPENSSL_cleanse(state_, sizeof state_);
}

void Blake2sKeyed::Reset() { std::memcpy(state_, keyed_, sizeof state_); }

void Blake2sKeyed::Update(ByteView data) { crypto::Update(State(state_), data); }

void Blake2sKeyed::Final(MutableByteView out) {
  if (out.size() != out_size_) Fatal("crypto: keyed BLAKE2s output has the wrong length");
  crypto::Final(State(state_), out);
  Reset();
}

void Blake2sKeyed::Sum(MutableByteView out, ByteView key, ByteView data) {
  CheckLengths(key.size(), out.size());
  blake2s_state s;
  if (blake2s_init_key(&s, out.size(), key.data(), key.size()) != 0) {
    Fatal("crypto: keyed BLAKE2s initialisation failed");
  }
  crypto::Update(&s, data);
  crypto::Final(&s, out);
  // The local state derives from the key, so it is wiped before the stack is reused.
  OPENSSL_cleanse(&s, sizeof s);
}

}  // namespace vd::platform::crypto
