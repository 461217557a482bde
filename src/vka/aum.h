// Authority update messages (AUM): one step of the key authority's
// hash-chained log, its canonical CBOR form, its two hashes and its checks
// that need no state.
//
// Canonical form: a CBOR map keyed by the field numbers below in ascending
// order, shortest heads, definite lengths, no tags. Fields marked "left out"
// are omitted when absent or empty (Votes only when absent: a present 0 is
// written); PrevAUMHash is always written, null for a genesis. Decoding
// accepts any well-formed CBOR within the limits of platform/cbor and ignores
// keys that name no field; an update's identity is always the hash of its
// canonical re-encoding, never of the bytes received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/types.h"
#include "platform/error/error.h"
#include "platform/fmt/fmt.h"
#include "types/vkatype/vkatype.h"
#include "vka/hash.h"
#include "vka/state.h"

namespace vd::vka {

using vkatype::AUMSigHash;
using vkatype::MarshaledAUM;
using vkatype::Signature;

enum class AUMKind : uint8_t {
  AUMInvalid = 0,
  AUMAddKey = 1,
  AUMRemoveKey = 2,
  AUMNoOp = 3,
  AUMUpdateKey = 4,
  AUMCheckpoint = 5,
};
// "invalid", "add-key", "remove-key", "no-op", "update-key", "checkpoint",
// else "AUM?<%d>".
std::string AUMKindString(AUMKind k);
void VdFormat(platform::Formatter& f, AUMKind k, const platform::FormatSpec& fspec);

// The base32 text of a parent hash's bytes; "" when absent.
std::string PrevAUMHashString(const json::Bytes& prev);

struct AUM {
  AUMKind MessageKind = AUMKind::AUMInvalid;            // 1, always written
  json::Bytes PrevAUMHash;                              // 2, always written (null when absent)
  std::optional<vka::Key> Key;                          // 3, left out
  vkatype::KeyID KeyID;                                 // 4, left out
  std::optional<vka::State> State;                      // 5, left out
  std::optional<uint64_t> Votes;                        // 6, left out when absent only
  json::Map<std::string, std::string> Meta;             // 7, left out
  std::vector<Signature> Signatures;                    // 23, left out

  // The parent hash and whether PrevAUMHash is non-empty (its first up to
  // 32 bytes, zero-filled).
  std::pair<AUMHash, bool> Parent() const;
  MarshaledAUM Serialize() const;
  // Fills the record; on failure it may be partly filled and must not be used.
  platform::Error Unserialize(std::span<const uint8_t> data);
  // BLAKE2s-256 of Serialize.
  AUMHash Hash() const;
  // BLAKE2s-256 of Serialize without the signatures.
  AUMSigHash SigHash() const;
  platform::Error StaticValidate() const;
  // The votes of the distinct keys of the state that signed it.
  uint64_t Weight(const vka::State& state) const;

  friend bool operator==(const AUM&, const AUM&) = default;
};

// %+v prints the record with its field names.
void VdFormat(platform::Formatter& f, const AUM& a, const platform::FormatSpec& fspec);

}  // namespace vd::vka
