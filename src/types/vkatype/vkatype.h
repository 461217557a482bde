// The small shared types of the network key authority, which the control
// protocol's records carry too.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/json/list.h"
#include "types/key/nl.h"

namespace vd::vkatype {

// Names a trusted key; for an Ed25519 key, its 32-byte public key.
using KeyID = platform::json::Bytes;
// The digest that the signers of an authority update sign.
using AUMSigHash = key::AUMSigHash;
// One signature of an authority update: the signing key and the 64-byte
// Ed25519 signature (CBOR keys 1 and 2, both always written).
using Signature = key::AUMSignature;
// One authority update in canonical CBOR.
using MarshaledAUM = std::vector<uint8_t>;
// One node-key signature in canonical CBOR.
using MarshaledSignature = std::vector<uint8_t>;

}  // namespace vd::vkatype
