// Ed25519 verification under the ZIP 215 rules, beside the strict RFC 8032
// verification of ed25519.h.
//
// The ZIP 215 rules make every verifier agree on every signature: the public
// key A and the commitment R are accepted in any encoding of a curve point
// (a y coordinate of p or more is taken mod p, and a set sign bit with x = 0
// is ignored), points of small order are allowed, S must be below the group
// order, and the check is the cofactored equation [8][S]B = [8]R + [8][k]A
// with k = SHA-512(R || A || message) over the bytes as given.
//
// Our own code over its own field arithmetic: no library in Debian 12 offers
// these rules. It runs in variable time, which verification of public values
// allows. Thread-safe; nothing is allocated.
#pragma once

#include "platform/crypto/ed25519.h"
#include "platform/crypto/types.h"

namespace vd::platform::crypto {

bool Ed25519VerifyZIP215(const Ed25519Public& key, ByteView message, const Ed25519Signature& sig);

}  // namespace vd::platform::crypto
