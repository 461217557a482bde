/*
 * Checks trusted keys and checkpoint states, and computes the trust state that follows from one
 * update. applyVerifiedAUM first tests that the update names the current head as its parent, then
 * builds the successor on a copy from cloneForUpdate, so a refused update leaves nothing half
 * changed. Key lookups compare the IDs that Key::ID gives, and a kind other than Key25519 has
 * none. The state lists derived disablement values, not secrets: checkDisablement derives a value
 * from the offered secret and looks for it in that list.
 */
#include "vka/state.h"

#include "platform/crypto/argon2.h"
#include "platform/crypto/rand.h"
#include "vka/aum.h"

namespace vd::vka {

using platform::Error;
using platform::Errorf;
using platform::NewError;
using platform::Result;

std::string KeyKindString(KeyKind k) {
  switch (k) {
    case KeyKind::KeyInvalid: return "invalid";
    case KeyKind::Key25519: return "25519";
  }
  // A KeyKind can hold any uint8_t, so a number outside the enumerators still gets a text: 2 gives
  // Key?<2>.
  return platform::Sprintf("Key?<%d>", static_cast<int>(k));
}

void VdFormat(platform::Formatter& f, KeyKind k, const platform::FormatSpec& fspec) {
  // The verb d prints the number and other verbs print the name, so %v in the errors below shows
  // "invalid" rather than 0.
  if (fspec.verb == 'd') {
    f.FormatUint(static_cast<uint8_t>(k), fspec);
  } else {
    f.FormatString(KeyKindString(k), fspec);
  }
}

Result<KeyID> Key::ID() const {
  if (Kind != KeyKind::Key25519) return Errorf("unknown key kind: %v", Kind);
  return Public;
}

Error Key::StaticValidate() const {
  if (Votes > kMaxKeyVotes) return Errorf("excessive key weight: %d > %d", Votes, kMaxKeyVotes);
  if (Votes == 0) return NewError("key votes must be non-zero");
  size_t meta = 0;
  // Names and values both count: the name "k" with a 511-byte value makes 512, which still passes.
  for (const auto& [k, v] : Meta) meta += k.size() + v.size();
  if (meta > kMaxKeyMetaBytes) return Errorf("key metadata too big (%d > %d)", meta, kMaxKeyMetaBytes);
  if (Kind != KeyKind::Key25519) return Errorf("unrecognized key kind: %v", Kind);
  return {};
}

Result<Key> State::GetKey(const KeyID& id) const {
  for (const Key& k : Keys) {
    Result<KeyID> kid = k.ID();
    if (!kid.ok()) return kid.error();
    if (kid->vec() == id.vec()) return k;
  }
  return ErrKeyAbsent;
}

State State::cloneForUpdate(const AUM& update) const {
  State s = Clone();
  // The new head is the update's own hash, so the next update has to name this one as its parent.
  s.LastAUMHash = update.Hash();
  return s;
}

bool State::parentMatches(const AUM& update) const {
  if (!LastAUMHash) return true;
  // The size test must come first: memcmp reads 32 bytes and would run past the end of a shorter
  // parent hash.
  return update.PrevAUMHash.size() == AUMHash::kSize &&
         std::memcmp(update.PrevAUMHash.data(), LastAUMHash->bytes().data(), AUMHash::kSize) == 0;
}

Result<State> State::applyVerifiedAUM(const AUM& update) const {
  // This holds for every kind, so even a no-op has to extend the current head.
  if (!parentMatches(update)) return NewError("parent AUMHash mismatch");
  switch (update.MessageKind) {
    case AUMKind::AUMAddKey: {
      if (!update.Key) return NewError("no key to add provided");
      Result<KeyID> id = update.Key->ID();
      if (!id.ok()) return id.error();
      // Here a successful lookup is the failure: a key already in the list is refused even if its
      // votes differ. Votes change through AUMUpdateKey.
      if (GetKey(*id).ok()) return NewError("key already exists");
      State s = cloneForUpdate(update);
      s.Keys.push_back(update.Key->Clone());
      return s;
    }
    case AUMKind::AUMRemoveKey: {
      for (size_t i = 0; i < Keys.size(); i++) {
        Result<KeyID> id = Keys[i].ID();
        if (!id.ok()) return id.error();
        if (id->vec() == update.KeyID.vec()) {
          State s = cloneForUpdate(update);
          // s is a copy of this state, so the index found in Keys names the same key in s.Keys.
          s.Keys.erase(s.Keys.begin() + static_cast<std::ptrdiff_t>(i));
          return s;
        }
      }
      return ErrKeyAbsent;
    }
    case AUMKind::AUMUpdateKey: {
      Result<Key> k = GetKey(update.KeyID);
      if (!k.ok()) return k.error();
      Key updated = *k;
      // Votes is optional, so a present 0 counts as a change; StaticValidate then refuses it.
      if (update.Votes) updated.Votes = *update.Votes;
      if (!update.Meta.IsNil()) updated.Meta = update.Meta;
      if (Error err = updated.StaticValidate()) return Errorf("updated key fails validation: %v", err);
      State s = cloneForUpdate(update);
      for (Key& key : s.Keys) {
        Result<KeyID> id = key.ID();
        if (id.ok() && id->vec() == update.KeyID.vec()) key = updated;
      }
      return s;
    }
    case AUMKind::AUMCheckpoint: {
      if (!update.State) return NewError("missing checkpoint state");
      if (update.State->StateID1 != StateID1 || update.State->StateID2 != StateID2) {
        return NewError("checkpointed state has an incorrect stateID");
      }
      // The successor is built from the checkpoint's state, not from this one: keys and
      // disablement values that the checkpoint does not list are gone.
      return update.State->cloneForUpdate(update);
    }
    default:
      // No-op, invalid and unknown kinds move only the head.
      return cloneForUpdate(update);
  }
}

Error State::staticValidateCheckpoint() const {
  // A checkpoint's state carries no last hash; cloneForUpdate fills it in when the checkpoint is
  // applied.
  if (LastAUMHash) return NewError("cannot specify a parent AUM");
  if (DisablementValues.empty()) return NewError("at least one disablement secret required");
  if (DisablementValues.size() > kMaxDisablementValues) {
    return Errorf("too many disablement values (%d, max %d)", DisablementValues.size(), kMaxDisablementValues);
  }
  for (size_t i = 0; i < DisablementValues.size(); i++) {
    const json::Bytes& v = DisablementValues[i];
    if (v.size() != 32) return Errorf("disablement[%d]: invalid length (got %d, want %d)", i, v.size(), 32);
    for (size_t j = 0; j < DisablementValues.size(); j++) {
      // Since i runs upward, an equal pair is reported from its lower index: equal values at 0 and
      // 1 give "disablement[0]: duplicates disablement[1]".
      if (i != j && DisablementValues[j].size() == 32 && DisablementValues[j].vec() == v.vec()) {
        return Errorf("disablement[%d]: duplicates disablement[%d]", i, j);
      }
    }
  }
  if (Keys.empty()) return NewError("at least one key is required");
  if (Keys.size() > kMaxKeys) return Errorf("too many keys (%d, max %d)", Keys.size(), kMaxKeys);
  for (size_t i = 0; i < Keys.size(); i++) {
    if (Error err = Keys[i].StaticValidate()) return Errorf("key[%d]: %v", i, err);
  }
  // IDs once each, then the pairs (the kinds are all valid by now).
  std::vector<KeyID> ids;
  ids.reserve(Keys.size());
  for (const Key& k : Keys) ids.push_back(k.ID().value_or(KeyID()));
  for (size_t k = 0; k < ids.size(); k++) {
    for (size_t l = 0; l < ids.size(); l++) {
      if (k != l && ids[k].vec() == ids[l].vec()) return Errorf("key[%d]: duplicates key[%d]", k, l);
    }
  }
  return {};
}

std::array<uint8_t, 32> DisablementKDF(std::span<const uint8_t> secret) {
  const auto* salt = reinterpret_cast<const uint8_t*>(kDisablementSalt.data());
  Result<std::vector<uint8_t>> out = platform::crypto::Argon2i(
      secret, platform::crypto::ByteView(salt, kDisablementSalt.size()), {4, 16 * 1024, 4, 32});
  if (!out.ok()) platform::Fatal("vka: DisablementKDF: " + out.error().Message());
  std::array<uint8_t, 32> r;
  // std::copy does not check the destination, so the output length of 32 requested above must stay
  // equal to the size of r.
  std::copy(out->begin(), out->end(), r.begin());
  return r;
}

bool State::checkDisablement(std::span<const uint8_t> secret) const {
  // The derivation runs once, before the loop, so its cost does not grow with the list; an empty
  // list pays it too and yields false.
  const std::array<uint8_t, 32> want = DisablementKDF(secret);
  for (const json::Bytes& v : DisablementValues) {
    if (v.size() == want.size() && platform::crypto::ConstantTimeCompare(v.vec(), want)) return true;
  }
  return false;
}

}  // namespace vd::vka
