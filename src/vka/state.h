// Trusted keys and the trust state of the network key authority.
//
// A State is a value: applying a verified update yields a new state and
// leaves the old one untouched. Key and State own all their bytes, lists and
// maps; Clone copies them deeply.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"
#include "platform/json/list.h"
#include "types/vkatype/vkatype.h"
#include "vka/hash.h"

namespace vd::vka {

namespace json = platform::json;
using vkatype::KeyID;

struct AUM;

enum class KeyKind : uint8_t {
  KeyInvalid = 0,
  Key25519 = 1,  // an Ed25519 signing key, the only kind in use
};
// "invalid", "25519", else "Key?<%d>".
std::string KeyKindString(KeyKind k);
void VdFormat(platform::Formatter& f, KeyKind k, const platform::FormatSpec& fspec);

// "key not found": the lookup found no key with that ID. Compared by identity.
inline const platform::Error ErrKeyAbsent = platform::NewError("key not found");

constexpr uint64_t kMaxKeyVotes = 4096;
constexpr size_t kMaxKeyMetaBytes = 512;
constexpr size_t kMaxDisablementValues = 32;
constexpr size_t kMaxKeys = 512;

// The fixed salt of DisablementKDF: every node and every client that computes
// or tests disablement values uses these 39 characters, or no secret matches.
inline constexpr std::string_view kDisablementSalt = "veldrosin network lock disablement salt";
static_assert(kDisablementSalt.size() == 39);

struct Key {
  KeyKind Kind = KeyKind::KeyInvalid;
  uint64_t Votes = 0;
  json::Bytes Public;  // 32 bytes for an Ed25519 key
  json::Map<std::string, std::string> Meta;

  // The Public bytes for an Ed25519 key; "unknown key kind: %v" otherwise.
  platform::Result<KeyID> ID() const;
  Key Clone() const { return *this; }  // every member is a value
  // Votes 1 to 4096, metadata of at most 512 bytes, the Ed25519 kind.
  platform::Error StaticValidate() const;

  friend bool operator==(const Key&, const Key&) = default;
};

struct State {
  std::optional<AUMHash> LastAUMHash;
  // One 32-byte DisablementKDF output per disablement secret.
  json::List<json::Bytes> DisablementValues;
  // In the order they were added or checkpointed.
  json::List<Key> Keys;
  uint64_t StateID1 = 0;
  uint64_t StateID2 = 0;

  // A copy of the first key whose ID is id; ErrKeyAbsent when none is; a
  // key whose ID cannot be computed ends the walk with that failure.
  platform::Result<Key> GetKey(const KeyID& id) const;
  State Clone() const { return *this; }  // every member is a value
  // Clone with LastAUMHash set to the update's hash.
  State cloneForUpdate(const AUM& update) const;
  // A state without a last hash accepts any parent; otherwise the update's
  // parent must be exactly the 32 bytes of LastAUMHash.
  bool parentMatches(const AUM& update) const;
  // The transition by one update whose form and signatures the caller has
  // verified; this state is left unchanged.
  platform::Result<State> applyVerifiedAUM(const AUM& update) const;
  // The checks on the state that a checkpoint carries.
  platform::Error staticValidateCheckpoint() const;
  // Whether the secret's DisablementKDF output is one of DisablementValues
  // (one derivation, constant-time comparisons).
  bool checkDisablement(std::span<const uint8_t> secret) const;

  friend bool operator==(const State&, const State&) = default;
};

// Argon2i (version 0x13) of the secret with kDisablementSalt: 4 passes,
// 16 MiB, 4 lanes, 32 bytes. Costs one 16 MiB derivation; its only failure,
// the memory not being had, stops the process.
std::array<uint8_t, 32> DisablementKDF(std::span<const uint8_t> secret);

}  // namespace vd::vka
