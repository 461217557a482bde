// The canonical CBOR of the key authority's records, shared by the updates,
// the node-key signatures and the on-disk store's files. Internal to vka.
#pragma once

#include "platform/cbor/cbor.h"
#include "vka/aum.h"

namespace vd::vka::codec {

namespace cbor = platform::cbor;

void EncodeKey(cbor::Writer& w, const Key& k);
void EncodeState(cbor::Writer& w, const State& s);
// sigs: whether the Signatures field is written (SigHash leaves it out).
void EncodeAUM(cbor::Writer& w, const AUM& a, bool sigs = true);

// Null leaves the record as it is (absent); another kind than a map fails.
platform::Error DecodeKey(const cbor::Value& v, Key& out);
platform::Error DecodeState(const cbor::Value& v, State& out);
platform::Error DecodeAUM(const cbor::Value& v, AUM& out);

// A byte string as a present list (empty included); null as absent.
platform::Error DecodeBytes(const cbor::Value& v, json::Bytes& out, std::string_view into);
void EncodeBytes(cbor::Writer& w, const json::Bytes& b);

}  // namespace vd::vka::codec
