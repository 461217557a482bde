#include "vka/aum.h"

#include <set>

#include "platform/crypto/blake2s.h"
#include "platform/encoding/base32.h"
#include "vka/codec.h"

namespace vd::vka {

using platform::Error;
using platform::Errorf;
using platform::NewError;

// ---- AUMHash ----

std::string AUMHash::String() const { return platform::encoding::Base32Encode(b_); }

void AUMHash::AppendText(std::string& out) const { platform::encoding::Base32AppendEncode(out, b_); }

Error AUMHash::UnmarshalText(std::string_view text) {
  const size_t n = platform::encoding::Base32DecodedLen(text.size());
  if (n != kSize) return Errorf("vka.AUMHash.UnmarshalText: text wrong length: %d, want %d", n, kSize);
  if (Error err = platform::encoding::Base32DecodeTo(text, b_)) return Errorf("vka.AUMHash.UnmarshalText: %w", err);
  return {};
}

bool AUMHash::IsZero() const {
  uint8_t acc = 0;
  for (uint8_t b : b_) acc |= b;
  return acc == 0;
}

// ---- AUMKind ----

std::string AUMKindString(AUMKind k) {
  switch (k) {
    case AUMKind::AUMInvalid: return "invalid";
    case AUMKind::AUMAddKey: return "add-key";
    case AUMKind::AUMRemoveKey: return "remove-key";
    case AUMKind::AUMNoOp: return "no-op";
    case AUMKind::AUMUpdateKey: return "update-key";
    case AUMKind::AUMCheckpoint: return "checkpoint";
  }
  return platform::Sprintf("AUM?<%d>", static_cast<int>(k));
}

void VdFormat(platform::Formatter& f, AUMKind k, const platform::FormatSpec& fspec) {
  if (fspec.verb == 'd') {
    f.FormatUint(static_cast<uint8_t>(k), fspec);
  } else {
    f.FormatString(AUMKindString(k), fspec);
  }
}

std::string PrevAUMHashString(const json::Bytes& prev) {
  if (prev.IsNil()) return "";
  return platform::encoding::Base32Encode(prev.vec());
}

// ---- AUM ----

std::pair<AUMHash, bool> AUM::Parent() const {
  if (PrevAUMHash.empty()) return {AUMHash(), false};
  AUMHash h;
  std::memcpy(h.mutable_bytes().data(), PrevAUMHash.data(), std::min(PrevAUMHash.size(), AUMHash::kSize));
  return {h, true};
}

MarshaledAUM AUM::Serialize() const {
  MarshaledAUM out;
  out.reserve(128);
  platform::cbor::Writer w(out);
  codec::EncodeAUM(w, *this);
  return out;
}

Error AUM::Unserialize(std::span<const uint8_t> data) {
  platform::Result<platform::cbor::Value> v = platform::cbor::Decode(data);
  if (!v.ok()) return v.error();
  return codec::DecodeAUM(*v, *this);
}

AUMHash AUM::Hash() const { return AUMHash(platform::crypto::Blake2s::Sum(Serialize())); }

AUMSigHash AUM::SigHash() const {
  std::vector<uint8_t> out;
  out.reserve(128);
  platform::cbor::Writer w(out);
  codec::EncodeAUM(w, *this, /*sigs=*/false);
  return platform::crypto::Blake2s::Sum(out);
}

Error AUM::StaticValidate() const {
  if (Key) {
    if (Error err = Key->StaticValidate()) return err;
  }
  if (!PrevAUMHash.IsNil() && PrevAUMHash.empty()) return NewError("absent parent must be represented by a nil slice");
  for (size_t i = 0; i < Signatures.size(); i++) {
    if (Signatures[i].KeyID.size() != 32 || Signatures[i].Signature.size() != 64) {
      return Errorf("signature %d has missing keyID or malformed signature", i);
    }
  }
  if (State) {
    if (Error err = State->staticValidateCheckpoint()) return Errorf("checkpoint state: %v", err);
  }
  const bool has_key_id = !KeyID.IsNil();
  const bool has_meta = !Meta.IsNil();
  switch (MessageKind) {
    case AUMKind::AUMAddKey:
      if (!Key) return NewError("AddKey AUMs must contain a key");
      if (has_key_id || State || Votes || has_meta) return NewError("AddKey AUMs may only specify a Key");
      break;
    case AUMKind::AUMRemoveKey:
      if (KeyID.empty()) return NewError("RemoveKey AUMs must specify a key ID");
      if (Key || State || Votes || has_meta) return NewError("RemoveKey AUMs may only specify a KeyID");
      break;
    case AUMKind::AUMUpdateKey:
      if (KeyID.empty()) return NewError("UpdateKey AUMs must specify a key ID");
      if (!Votes && !has_meta) return NewError("UpdateKey AUMs must contain an update to votes or key metadata");
      if (Key || State) return NewError("UpdateKey AUMs may only specify KeyID, Votes, and Meta");
      break;
    case AUMKind::AUMCheckpoint:
      if (!State) return NewError("Checkpoint AUMs must specify the state");
      if (has_key_id || Key || Votes || has_meta) return NewError("Checkpoint AUMs may only specify State");
      break;
    default:
      break;
  }
  return {};
}

uint64_t AUM::Weight(const vka::State& state) const {
  std::set<std::vector<uint8_t>> seen;
  uint64_t weight = 0;
  for (const Signature& sig : Signatures) {
    // Storage holds only verified updates, whose key IDs are 32 bytes.
    if (sig.KeyID.size() != 32) platform::Fatal("unexpected: keyIDs are 32 bytes");
    platform::Result<vka::Key> key = state.GetKey(vkatype::KeyID(sig.KeyID));
    if (!key.ok()) {
      if (key.error() == ErrKeyAbsent) continue;
      platform::Fatal(key.error().Message());
    }
    if (seen.insert(sig.KeyID).second) weight += key->Votes;
  }
  return weight;
}

void VdFormat(platform::Formatter& f, const AUM& a, const platform::FormatSpec& fspec) {
  std::string s = "{MessageKind:" + AUMKindString(a.MessageKind) + " PrevAUMHash:" + PrevAUMHashString(a.PrevAUMHash);
  s += a.Key ? platform::Sprintf(" Key:{Kind:%v Votes:%d Public:%x Meta:%v}", a.Key->Kind, a.Key->Votes,
                                 a.Key->Public.vec(), a.Key->Meta.map())
             : std::string(" Key:<nil>");
  s += platform::Sprintf(" KeyID:%x", a.KeyID.vec());
  if (a.State) {
    s += platform::Sprintf(" State:{LastAUMHash:%v DisablementValues:%d Keys:%d StateID1:%d StateID2:%d}",
                           a.State->LastAUMHash ? a.State->LastAUMHash->String() : std::string("<nil>"),
                           a.State->DisablementValues.size(), a.State->Keys.size(), a.State->StateID1,
                           a.State->StateID2);
  } else {
    s += " State:<nil>";
  }
  s += a.Votes ? platform::Sprintf(" Votes:%d", *a.Votes) : std::string(" Votes:<nil>");
  s += platform::Sprintf(" Meta:%v Signatures:%d}", a.Meta.map(), a.Signatures.size());
  f.FormatString(s, fspec);
}

}  // namespace vd::vka
