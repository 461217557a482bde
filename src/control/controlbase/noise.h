// The Noise IK handshake of the control transport, as pure functions over
// bytes: no I/O, no clock. Pattern IK with Curve25519, ChaCha20-Poly1305
// and BLAKE2s ("Noise_IK_25519_ChaChaPoly_BLAKE2s"):
//
//   <- s                     control's static key is known beforehand
//   ...
//   -> e, es, s, ss          initiation (101 bytes, built by the node)
//   <- e, ee, se             response (51 bytes, from control)
//
// The node is always the initiator. SymmetricState is public so that a test
// control server can play the responder with the same primitives.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/crypto/aead.h"
#include "platform/crypto/types.h"
#include "platform/error/error.h"
#include "types/key/machine.h"

namespace vd::controlbase {

using platform::Error;
using platform::Result;
using platform::crypto::ByteView;
using platform::crypto::Key32;
using platform::crypto::MutableByteView;

inline constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";

// Message types: the byte that opens every message.
inline constexpr uint8_t kMsgTypeInitiation = 1;
inline constexpr uint8_t kMsgTypeResponse = 2;
inline constexpr uint8_t kMsgTypeError = 3;
inline constexpr uint8_t kMsgTypeRecord = 4;

inline constexpr size_t kInitiationHeaderLen = 5;  // version (2), type, length (2)
inline constexpr size_t kInitiationPayloadLen = 96;
inline constexpr size_t kInitiationLen = kInitiationHeaderLen + kInitiationPayloadLen;  // 101
inline constexpr size_t kHeaderLen = 3;  // type, length (2): every later message
inline constexpr size_t kResponsePayloadLen = 48;
inline constexpr size_t kResponseLen = kHeaderLen + kResponsePayloadLen;  // 51
inline constexpr size_t kTagLen = platform::crypto::kAeadTagSize;

using Initiation = std::array<uint8_t, kInitiationLen>;
using Response = std::array<uint8_t, kResponseLen>;

// "Veldrosin Control Protocol v" followed by the version in decimal.
std::string ProtocolVersionPrologue(uint16_t version);

// A ChaCha20-Poly1305 key allowed exactly one Seal or Open, with the
// all-zero nonce. A second use is a programming error and stops the process.
class SingleUseCHP {
 public:
  explicit SingleUseCHP(const Key32& key) : aead_(key) {}
  void Seal(MutableByteView data, platform::crypto::Tag16& tag, ByteView ad);
  [[nodiscard]] bool Open(MutableByteView data, const platform::crypto::Tag16& tag, ByteView ad);

 private:
  void Use();
  platform::crypto::ChaCha20Poly1305 aead_;
  bool used_ = false;
};

// The two transport keys of a finished handshake and its final hash.
struct SplitKeys {
  Key32 k1;  // initiator to responder
  Key32 k2;  // responder to initiator
};

// The chaining key and handshake hash. Any use after Split (or after the
// initiator's continuation has run) is a programming error and stops the
// process.
class SymmetricState {
 public:
  // h = ck = BLAKE2s-256 of the protocol name.
  SymmetricState();

  void MixHash(ByteView data);
  // X25519 of the two keys, then HKDF over the chaining key: the new chaining
  // key and a single-use cipher. A low-order public key fails with
  // "computing X25519: %w".
  Result<SingleUseCHP> MixDH(const Key32& private_key, const Key32& public_key);
  // out must be exactly 16 bytes longer than plaintext (else the process
  // stops): seals under h, then mixes the ciphertext into h.
  void EncryptAndHash(SingleUseCHP& cipher, MutableByteView out, ByteView plaintext);
  // ciphertext must be exactly 16 bytes longer than plaintext: opens under h
  // into plaintext, then mixes the ciphertext into h.
  Error DecryptAndHash(SingleUseCHP& cipher, MutableByteView plaintext, ByteView ciphertext);
  // Marks the state finished and derives the transport keys.
  SplitKeys Split();
  // Marks the state finished without deriving keys (a handshake that failed).
  void Finish() { finished_ = true; }

  const Key32& Hash() const { return h_; }

 private:
  void CheckFinished() const;

  bool finished_ = false;
  Key32 h_;
  Key32 ck_;
};

// The error when authentication of a handshake payload or a record fails.
extern const Error ErrMessageAuthentication;

// The initiator's half of the handshake between its two messages.
class Initiator {
 public:
  // Builds the initiation message for the node's machine key, control's key
  // and the protocol version. Fails only when one of the two key agreements
  // fails ("computing es: %w", "computing ss: %w").
  static Result<Initiator> Start(const key::MachinePrivate& machine_key, const key::MachinePublic& control_key,
                                 uint16_t version);

  const Initiation& Message() const { return init_; }
  uint16_t Version() const { return version_; }
  const key::MachinePublic& ControlKey() const { return control_; }

  // Takes the 48 bytes after the response header and completes the
  // handshake: the transport keys, and the final hash through *hash. The
  // state is finished afterwards, also on failure ("computing ee: %w",
  // "computing se: %w", "decrypting payload: %w").
  Result<SplitKeys> Finish(std::span<const uint8_t, kResponsePayloadLen> response, Key32* hash);
  // Gives up on the handshake (the state is finished).
  void Abandon() { s_.Finish(); }

 private:
  Initiator() = default;
  SymmetricState s_;
  key::MachinePrivate machine_;
  key::MachinePrivate ephemeral_;
  key::MachinePublic control_;
  uint16_t version_ = 0;
  Initiation init_{};
};

}  // namespace vd::controlbase
