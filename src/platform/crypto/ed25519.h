// Ed25519 signatures (RFC 8032): key generation, signing and strict
// verification. Private keys are 64 bytes, seed || public key, the layout
// libsodium and Go use.
#pragma once

#include <array>

#include "platform/crypto/types.h"
#include "platform/error/error.h"

namespace vd::platform::crypto {

using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519Public = std::array<uint8_t, 32>;
using Ed25519Private = std::array<uint8_t, 64>;
using Ed25519Signature = std::array<uint8_t, 64>;

// The private key (seed || public) for a 32-byte seed.
Ed25519Private Ed25519FromSeed(const Ed25519Seed& seed);
// A new random private key.
Ed25519Private NewEd25519Private();
// The public half of a private key (its last 32 bytes).
Ed25519Public Ed25519PublicOf(const Ed25519Private& key);
// The seed half of a private key (its first 32 bytes).
Ed25519Seed Ed25519SeedOf(const Ed25519Private& key);

Ed25519Signature Ed25519Sign(const Ed25519Private& key, ByteView message);

// Verifies with the strict rules of RFC 8032 (canonical S, canonical points,
// no small-order public key or R).
bool Ed25519Verify(const Ed25519Public& key, ByteView message, const Ed25519Signature& sig);

}  // namespace vd::platform::crypto
