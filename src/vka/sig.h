// Node-key signatures of the network key authority, as records: a peer's
// key-authority standing in the status carries one, and the status and its
// copies hold whole chains of them.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/json/json.h"

namespace vd::vka {

namespace json = platform::json;

enum class SigKind : uint8_t {
  SigInvalid = 0,     // no kind
  SigDirect = 1,      // a trusted key signs a node key
  SigRotation = 2,    // the wrapping key's holder signs a new node key over the previous signature
  SigCredential = 3,  // a trusted key signs a wrapping key only
};

struct NodeKeySignature {
  vka::SigKind SigKind = vka::SigKind::SigInvalid;
  // The node key signed: "np" and the 32-byte key; absent in a credential.
  json::Bytes Pubkey;
  // The trusted key that made a direct or credential signature.
  json::Bytes KeyID;
  // Ed25519 over the record's digest.
  json::Bytes Signature;
  // In a rotation, the signature it replaces.
  std::shared_ptr<NodeKeySignature> Nested;
  // The key allowed to sign rotations above this signature.
  json::Bytes WrappingPubkey;

  // Clone copies every byte list and the whole nested chain.
  VD_JSON_RECORD(NodeKeySignature, (SigKind), (Pubkey), (KeyID), (Signature), (Nested), (WrappingPubkey))
};

}  // namespace vd::vka
