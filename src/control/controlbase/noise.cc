/*
 * Carries the initiator through the handshake on two running values, the transcript hash h_ and
 * the chaining key ck_. Each key agreement replaces ck_ and yields a cipher for one message, which
 * is sealed or opened with h_ as associated data. Both sides therefore have to mix the same bytes
 * in the same order, or the next tag fails. Start builds the first message and keeps the state
 * that Finish needs for the response, and Split turns the last ck_ into the transport keys. Misuse
 * by the caller mostly stops the process, while failed key agreements and tags come back as
 * errors.
 */
#include "control/controlbase/noise.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/blake2s.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/x25519.h"
#include "platform/fmt/fmt.h"

namespace vd::controlbase {

using platform::Errorf;
using platform::Fatal;
using platform::crypto::Blake2s;
using platform::crypto::HmacBlake2s;
using platform::crypto::Nonce12;
using platform::crypto::Tag16;

const Error ErrMessageAuthentication = platform::NewError("chacha20poly1305: message authentication failed");

namespace {

ByteView Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// HKDF with HMAC-BLAKE2s as the Noise framework defines it (RFC 5869 with an
// empty info): two 32-byte outputs from the chaining key and the input.
void Hkdf2(const Key32& ck, ByteView ikm, Key32& out1, Key32& out2) {
  // The only read of ck, and it comes before out1 is written: MixDH passes ck_ as both.
  HmacBlake2s::Digest prk = HmacBlake2s::Sum(ck, ikm);
  HmacBlake2s h(prk);
  const uint8_t one = 1;
  h.Update(ByteView(&one, 1));
  out1 = h.Final();
  const uint8_t two = 2;
  // The second block is HMAC(prk, out1 || 2), so Final must leave h ready for a new message under
  // the same key.
  h.Update(out1);
  h.Update(ByteView(&two, 1));
  out2 = h.Final();
}

}  // namespace

std::string ProtocolVersionPrologue(uint16_t version) {
  return "Veldrosin Control Protocol v" + std::to_string(version);
}

// The nonce is fixed, so a second message under the same key would repeat the keystream. The key
// counts as used even when Open then fails.
void SingleUseCHP::Use() {
  if (used_) Fatal("Attempted reuse of singleUseAEAD");
  used_ = true;
}

void SingleUseCHP::Seal(MutableByteView data, Tag16& tag, ByteView ad) {
  Use();
  aead_.Seal(Nonce12{}, data, tag, ad);
}

bool SingleUseCHP::Open(MutableByteView data, const Tag16& tag, ByteView ad) {
  Use();
  return aead_.Open(Nonce12{}, data, tag, ad);
}

SymmetricState::SymmetricState() {
  // Noise pads a name of up to 32 bytes with zeros and hashes a longer one. This name has 33
  // bytes, so it is hashed.
  h_ = Blake2s::Sum(Bytes(kProtocolName));
  ck_ = h_;
}

void SymmetricState::CheckFinished() const {
  if (finished_) Fatal("attempted to use symmetricState after Split was called");
}

// h becomes BLAKE2s(h || data), which makes the order of calls part of the result.
void SymmetricState::MixHash(ByteView data) {
  CheckFinished();
  Blake2s b;
  b.Update(h_);
  b.Update(data);
  h_ = b.Final();
}

Result<SingleUseCHP> SymmetricState::MixDH(const Key32& private_key, const Key32& public_key) {
  CheckFinished();
  Result<Key32> shared = platform::crypto::X25519(private_key, public_key);
  if (!shared) return Errorf("computing X25519: %w", shared.error());
  Key32 k;
  Hkdf2(ck_, *shared, ck_, k);
  return SingleUseCHP(k);
}

void SymmetricState::EncryptAndHash(SingleUseCHP& cipher, MutableByteView out, ByteView plaintext) {
  CheckFinished();
  if (out.size() != plaintext.size() + kTagLen) Fatal("ciphertext is wrong size for given plaintext");
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  Tag16 tag;
  // The associated data is h_ as it was before this ciphertext. The receiver has the same value at
  // this point, so mixing first would make its check fail.
  cipher.Seal(out.first(plaintext.size()), tag, h_);
  std::memcpy(out.data() + plaintext.size(), tag.data(), tag.size());
  MixHash(out);
}

Error SymmetricState::DecryptAndHash(SingleUseCHP& cipher, MutableByteView plaintext, ByteView ciphertext) {
  CheckFinished();
  if (ciphertext.size() != plaintext.size() + kTagLen) {
    return platform::NewError("plaintext is wrong size for given ciphertext");
  }
  std::copy(ciphertext.begin(), ciphertext.end() - kTagLen, plaintext.begin());
  Tag16 tag;
  std::memcpy(tag.data(), ciphertext.data() + plaintext.size(), tag.size());
  // On failure h_ stays as it was, but the cipher is spent, so the call can't be repeated with it.
  if (!cipher.Open(plaintext, tag, h_)) return ErrMessageAuthentication;
  MixHash(ciphertext);
  return {};
}

SplitKeys SymmetricState::Split() {
  CheckFinished();
  finished_ = true;
  SplitKeys keys;
  // ck_ already depends on every key agreement, so the input is empty here.
  Hkdf2(ck_, {}, keys.k1, keys.k2);
  return keys;
}

Result<Initiator> Initiator::Start(const key::MachinePrivate& machine_key, const key::MachinePublic& control_key,
                                   uint16_t version) {
  Initiator in;
  in.machine_ = machine_key;
  in.control_ = control_key;
  in.version_ = version;
  SymmetricState& s = in.s_;
  // The prologue comes first, then control's static key, which the pattern treats as known
  // beforehand.
  s.MixHash(Bytes(ProtocolVersionPrologue(version)));
  s.MixHash(control_key.UntypedBytes());

  Initiation& m = in.init_;
  // Big-endian: version 152 gives the bytes 0 and 152.
  m[0] = static_cast<uint8_t>(version >> 8);
  m[1] = static_cast<uint8_t>(version);
  m[2] = kMsgTypeInitiation;
  m[3] = 0;
  m[4] = kInitiationPayloadLen;
  in.ephemeral_ = key::NewMachine();
  const key::MachinePublic ephemeral_pub = in.ephemeral_.Public();
  // The ephemeral key fills bytes 5 to 36, the sealed machine key 37 to 84 and the tag of the
  // empty payload 85 to 100.
  std::copy_n(ephemeral_pub.UntypedBytes().begin(), 32, m.begin() + 5);
  s.MixHash(ephemeral_pub.UntypedBytes());

  Result<SingleUseCHP> es = s.MixDH(in.ephemeral_.UntypedBytes(), control_key.UntypedBytes());
  if (!es) return Errorf("computing es: %w", es.error());
  s.EncryptAndHash(*es, std::span(m).subspan(37, 48), machine_key.Public().UntypedBytes());

  Result<SingleUseCHP> ss = s.MixDH(machine_key.UntypedBytes(), control_key.UntypedBytes());
  if (!ss) return Errorf("computing ss: %w", ss.error());
  s.EncryptAndHash(*ss, std::span(m).subspan(85, 16), {});
  return in;
}

Result<SplitKeys> Initiator::Finish(std::span<const uint8_t, kResponsePayloadLen> response, Key32* hash) {
  auto control_ephemeral = response.first<32>();
  Key32 re;
  std::copy(control_ephemeral.begin(), control_ephemeral.end(), re.begin());
  s_.MixHash(re);
  auto fail = [this](Error err) -> Result<SplitKeys> {
    s_.Finish();
    return err;
  };
  // The cipher from ee seals nothing, but the call must stay: it moves ck_ on, and both the se
  // cipher and the transport keys derive from that.
  Result<SingleUseCHP> ee = s_.MixDH(ephemeral_.UntypedBytes(), re);
  if (!ee) return fail(Errorf("computing ee: %w", ee.error()));
  Result<SingleUseCHP> se = s_.MixDH(machine_.UntypedBytes(), re);
  if (!se) return fail(Errorf("computing se: %w", se.error()));
  // Bytes 32 to 47 of the response are the tag of an empty payload, so there is no plaintext to
  // receive.
  if (Error err = s_.DecryptAndHash(*se, {}, response.subspan<32, kTagLen>())) {
    return fail(Errorf("decrypting payload: %w", err));
  }
  *hash = s_.Hash();
  return s_.Split();
}

}  // namespace vd::controlbase
