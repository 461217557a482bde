/*
 * Seals and opens messages with libsodium, under either a symmetric key or a key agreed between
 * two X25519 key pairs. Each operation checks lengths first, then calls EnsureSodium before
 * libsodium does any work. The one-shot box functions derive the shared key through BoxBeforeNM,
 * pass it to the AfterNM function and wipe it before returning. Failures that input can cause come
 * back as false or an error, while a wrong output length is fatal.
 */
#include "platform/crypto/nacl.h"

#include <sodium.h>

#include "platform/crypto/sodium_init.h"
#include "platform/crypto/x25519.h"

namespace vd::platform::crypto {
namespace {

// The length checks count with kBoxOverhead but libsodium writes by its own constants, so a
// mismatch would let it run past out.
static_assert(crypto_secretbox_MACBYTES == kBoxOverhead && crypto_box_MACBYTES == kBoxOverhead);
static_assert(crypto_secretbox_NONCEBYTES == 24 && crypto_box_NONCEBYTES == 24);
static_assert(crypto_box_BEFORENMBYTES == 32);

void CheckSealSize(MutableByteView out, ByteView message) {
  if (out.size() != message.size() + kBoxOverhead) Fatal("crypto: box seal output has the wrong length");
}

// The short-box test must come first, or the subtraction would wrap around. A 15-byte box returns
// false whatever out's length; a 26-byte box needs exactly 10 bytes of out.
bool OpenSizeOK(MutableByteView out, ByteView box) {
  if (box.size() < kBoxOverhead) return false;
  if (out.size() != box.size() - kBoxOverhead) Fatal("crypto: box open output has the wrong length");
  return true;
}

}  // namespace

void SecretboxSeal(MutableByteView out, ByteView message, const Nonce24& nonce, const Key32& key) {
  CheckSealSize(out, message);
  EnsureSodium();
  // An empty message may have a null data pointer, hence NonNull; out holds at least the 16-byte
  // tag.
  crypto_secretbox_easy(out.data(), NonNull(message.data()), message.size(), nonce.data(), key.data());
}

bool SecretboxOpen(MutableByteView out, ByteView box, const Nonce24& nonce, const Key32& key) {
  if (!OpenSizeOK(out, box)) return false;
  EnsureSodium();
  return crypto_secretbox_open_easy(NonNull(out.data()), box.data(), box.size(), nonce.data(), key.data()) == 0;
}

Result<Key32> BoxBeforeNM(const Key32& peer_public, const Key32& private_key) {
  EnsureSodium();
  Key32 shared;
  if (crypto_box_beforenm(shared.data(), peer_public.data(), private_key.data()) != 0) {
    // The error path wipes the buffer too, so no partial key material stays on the stack.
    sodium_memzero(shared.data(), shared.size());
    return ErrLowOrderPoint;
  }
  return shared;
}

void BoxSealAfterNM(MutableByteView out, ByteView message, const Nonce24& nonce, const Key32& shared) {
  CheckSealSize(out, message);
  EnsureSodium();
  crypto_box_easy_afternm(out.data(), NonNull(message.data()), message.size(), nonce.data(), shared.data());
}

bool BoxOpenAfterNM(MutableByteView out, ByteView box, const Nonce24& nonce, const Key32& shared) {
  if (!OpenSizeOK(out, box)) return false;
  EnsureSodium();
  return crypto_box_open_easy_afternm(NonNull(out.data()), box.data(), box.size(), nonce.data(), shared.data()) == 0;
}

Error BoxSeal(MutableByteView out, ByteView message, const Nonce24& nonce, const Key32& peer_public,
              const Key32& private_key) {
  CheckSealSize(out, message);
  Result<Key32> shared = BoxBeforeNM(peer_public, private_key);
  if (!shared) return shared.error();
  BoxSealAfterNM(out, message, nonce, *shared);
  sodium_memzero(shared->data(), shared->size());
  return {};
}

bool BoxOpen(MutableByteView out, ByteView box, const Nonce24& nonce, const Key32& peer_public,
             const Key32& private_key) {
  if (!OpenSizeOK(out, box)) return false;
  Result<Key32> shared = BoxBeforeNM(peer_public, private_key);
  if (!shared) return false;
  // The result is held in ok so that the shared key is wiped whether or not the box authenticates.
  bool ok = BoxOpenAfterNM(out, box, nonce, *shared);
  sodium_memzero(shared->data(), shared->size());
  return ok;
}

}  // namespace vd::platform::crypto
