/*
 * Turns updates, keys, states and signatures into CBOR maps with small unsigned keys, and reads
 * them back from already parsed values. The encoders nest as the records do: EncodeAUM calls
 * EncodeKey and EncodeState, and EncodeState calls EncodeKey. The decoders mirror this: ForFields
 * walks the pairs and a switch in each decoder picks the member. An encoder announces its number
 * of pairs first and then writes them with rising keys, so a new field needs a change to the
 * count, a place in the order and a case in the decoder. A failed decode may leave its output
 * partly filled.
 */
#include "vka/codec.h"

namespace vd::vka::codec {

using platform::Error;

void EncodeBytes(cbor::Writer& w, const json::Bytes& b) {
  // A nil list becomes null and an empty one a byte string of length 0, so DecodeBytes can tell
  // the two apart again.
  if (b.IsNil()) {
    w.Null();
  } else {
    w.Bytes(b.vec());
  }
}

Error DecodeBytes(const cbor::Value& v, json::Bytes& out, std::string_view into) {
  if (v.IsNull()) {
    out.SetNil();
    return {};
  }
  // The into text only names the target type in the error; it has no effect on what is accepted.
  if (v.kind != cbor::Value::Kind::kBytes) return cbor::TypeError(v, into);
  const cbor::ByteView b = v.AsBytes();
  out = json::Bytes(b.begin(), b.end());
  return {};
}

namespace {

void EncodeMeta(cbor::Writer& w, const json::Map<std::string, std::string>& m) { w.WriteTextMap(m.map()); }

Error DecodeMeta(const cbor::Value& v, json::Map<std::string, std::string>& out) {
  if (v.IsNull()) {
    out.SetNil();
    return {};
  }
  if (v.kind != cbor::Value::Kind::kMap) return cbor::TypeError(v, "map[string]string");
  // Starting from a present, empty map drops old entries and keeps an empty CBOR map distinct from
  // null.
  out = json::Map<std::string, std::string>::Empty();
  // Keys and values alternate in items: for i = 2 the key is items[4] and the value items[5]. A
  // repeated key overwrites the value stored before it.
  for (size_t i = 0; i < v.MapSize(); i++) {
    const cbor::Value& k = v.items[2 * i];
    const cbor::Value& val = v.items[2 * i + 1];
    if (k.kind != cbor::Value::Kind::kText) return cbor::TypeError(k, "string");
    // Null is accepted as a value, though not as a key, and is stored as an empty string.
    if (!val.IsNull() && val.kind != cbor::Value::Kind::kText) return cbor::TypeError(val, "string");
    out[std::string(k.s)] = val.IsNull() ? std::string() : std::string(val.s);
  }
  return {};
}

// Calls field(key, value) for every pair whose key is an unsigned number;
// other keys name no field and are passed over.
template <class F>
Error ForFields(const cbor::Value& v, std::string_view into, F field) {
  if (v.kind != cbor::Value::Kind::kMap) return cbor::TypeError(v, into);
  for (size_t i = 0; i < v.MapSize(); i++) {
    const cbor::Value& k = v.items[2 * i];
    if (k.kind != cbor::Value::Kind::kUint) continue;
    // A key that occurs twice reaches field twice, and since the decoders below assign or reset
    // their member, the last occurrence wins. The first error ends the walk.
    if (Error err = field(k.u, v.items[2 * i + 1])) return err;
  }
  return {};
}

Error DecodeSignature(const cbor::Value& v, Signature& out) {
  if (v.IsNull()) return {};
  return ForFields(v, "vkatype.Signature", [&](uint64_t key, const cbor::Value& f) -> Error {
    // DecodeBytes needs a json::Bytes, of which only the vector is kept. Null and an empty string
    // are not told apart afterwards: EncodeAUM writes both members as byte strings.
    json::Bytes b;
    switch (key) {
      case 1:
        if (Error err = DecodeBytes(f, b, "vkatype.KeyID")) return err;
        out.KeyID = b.vec();
        return {};
      case 2:
        if (Error err = DecodeBytes(f, b, "[]uint8")) return err;
        out.Signature = b.vec();
        return {};
    }
    // An unsigned key without a case is ignored, here and in the other decoders, so a record with
    // additional fields still decodes but loses them when it is encoded again.
    return {};
  });
}

}  // namespace

void EncodeKey(cbor::Writer& w, const Key& k) {
  const bool meta = !k.Meta.empty();
  // The count must equal the pairs written below, or a reader would take what follows the map for
  // part of it, or the reverse. Meta is left out when empty, so nil and empty give the same bytes.
  w.MapHeader(meta ? 4 : 3);
  w.Uint(1);
  w.Uint(static_cast<uint8_t>(k.Kind));
  w.Uint(2);
  w.Uint(k.Votes);
  w.Uint(3);
  EncodeBytes(w, k.Public);
  if (meta) {
    w.Uint(12);
    EncodeMeta(w, k.Meta);
  }
}

Error DecodeKey(const cbor::Value& v, Key& out) {
  if (v.IsNull()) return {};
  return ForFields(v, "vka.Key", [&](uint64_t key, const cbor::Value& f) -> Error {
    switch (key) {
      case 1: {
        // The limit matters because the kind is written back as a uint8_t: without it, 257 would
        // return as 1.
        platform::Result<uint64_t> n = cbor::ReadUint(f, UINT8_MAX, "vka.KeyKind");
        if (!n.ok()) return n.error();
        out.Kind = static_cast<KeyKind>(*n);
        return {};
      }
      case 2: {
        platform::Result<uint64_t> n = cbor::ReadUint(f, UINT64_MAX, "uint");
        if (!n.ok()) return n.error();
        out.Votes = *n;
        return {};
      }
      case 3: return DecodeBytes(f, out.Public, "[]uint8");
      case 12: return DecodeMeta(f, out.Meta);
    }
    return {};
  });
}

void EncodeState(cbor::Writer& w, const State& s) {
  // Each comparison adds 0 or 1: with StateID1 = 7 and StateID2 = 0 the header says 4, and keys 1,
  // 2, 3 and 4 follow. The first three are written even when their value is null.
  w.MapHeader(3 + (s.StateID1 != 0) + (s.StateID2 != 0));
  w.Uint(1);
  if (s.LastAUMHash) {
    w.Bytes(s.LastAUMHash->span());
  } else {
    w.Null();
  }
  w.Uint(2);
  // Nil and empty lists have different encodings, null and an array of length 0, and DecodeState
  // restores the same distinction.
  if (s.DisablementValues.IsNil()) {
    w.Null();
  } else {
    w.ArrayHeader(s.DisablementValues.size());
    for (const json::Bytes& b : s.DisablementValues) EncodeBytes(w, b);
  }
  w.Uint(3);
  if (s.Keys.IsNil()) {
    w.Null();
  } else {
    w.ArrayHeader(s.Keys.size());
    for (const Key& k : s.Keys) EncodeKey(w, k);
  }
  if (s.StateID1 != 0) {
    w.Uint(4);
    w.Uint(s.StateID1);
  }
  if (s.StateID2 != 0) {
    w.Uint(5);
    w.Uint(s.StateID2);
  }
}

Error DecodeState(const cbor::Value& v, State& out) {
  if (v.IsNull()) return {};
  return ForFields(v, "vka.State", [&](uint64_t key, const cbor::Value& f) -> Error {
    switch (key) {
      case 1: {
        if (f.IsNull()) {
          out.LastAUMHash.reset();
          return {};
        }
        if (f.kind != cbor::Value::Kind::kBytes) return cbor::TypeError(f, "vka.AUMHash");
        // The copy below reads exactly kSize bytes, so any other length has to be turned away
        // first.
        if (f.s.size() != AUMHash::kSize) {
          return platform::Errorf("cbor: cannot unmarshal byte string of length %d into vka.AUMHash", f.s.size());
        }
        AUMHash h;
        std::memcpy(h.mutable_bytes().data(), f.s.data(), AUMHash::kSize);
        out.LastAUMHash = h;
        return {};
      }
      case 2: {
        if (f.IsNull()) {
          out.DisablementValues.SetNil();
          return {};
        }
        if (f.kind != cbor::Value::Kind::kArray) return cbor::TypeError(f, "[][]uint8");
        out.DisablementValues = json::List<json::Bytes>::Empty();
        for (const cbor::Value& e : f.items) {
          json::Bytes b;
          if (Error err = DecodeBytes(e, b, "[]uint8")) return err;
          out.DisablementValues.push_back(std::move(b));
        }
        return {};
      }
      case 3: {
        if (f.IsNull()) {
          out.Keys.SetNil();
          return {};
        }
        if (f.kind != cbor::Value::Kind::kArray) return cbor::TypeError(f, "[]vka.Key");
        out.Keys = json::List<Key>::Empty();
        for (const cbor::Value& e : f.items) {
          // A fresh Key for each element keeps fields from leaking between them. A null element
          // leaves k untouched and is still appended, so the list keeps its length.
          Key k;
          if (Error err = DecodeKey(e, k)) return err;
          out.Keys.push_back(std::move(k));
        }
        return {};
      }
      case 4:
      // Both identifiers share this case. An explicit 0 is accepted, but EncodeState then omits
      // the key.
      case 5: {
        platform::Result<uint64_t> n = cbor::ReadUint(f, UINT64_MAX, "uint64");
        if (!n.ok()) return n.error();
        (key == 4 ? out.StateID1 : out.StateID2) = *n;
        return {};
      }
    }
    return {};
  });
}

void EncodeAUM(cbor::Writer& w, const AUM& a, bool sigs) {
  const bool with_sigs = sigs && !a.Signatures.empty();
  // Has to agree with the conditions below one by one. An update with only a Key and signatures
  // announces 2 + 1 + 1 = 4 pairs, or 3 when sigs is false.
  w.MapHeader(2 + a.Key.has_value() + !a.KeyID.empty() + a.State.has_value() + a.Votes.has_value() + !a.Meta.empty() +
              with_sigs);
  w.Uint(1);
  w.Uint(static_cast<uint8_t>(a.MessageKind));
  w.Uint(2);
  EncodeBytes(w, a.PrevAUMHash);
  if (a.Key) {
    w.Uint(3);
    EncodeKey(w, *a.Key);
  }
  if (!a.KeyID.empty()) {
    w.Uint(4);
    w.Bytes(a.KeyID.vec());
  }
  if (a.State) {
    w.Uint(5);
    EncodeState(w, *a.State);
  }
  // Presence decides here, not the value: Votes set to 0 is written, unlike a zero StateID1, and
  // decodes to a present 0.
  if (a.Votes) {
    w.Uint(6);
    w.Uint(*a.Votes);
  }
  if (!a.Meta.empty()) {
    w.Uint(7);
    EncodeMeta(w, a.Meta);
  }
  if (with_sigs) {
    w.Uint(23);
    w.ArrayHeader(a.Signatures.size());
    for (const Signature& s : a.Signatures) {
      w.MapHeader(2);
      w.Uint(1);
      w.Bytes(s.KeyID);
      w.Uint(2);
      w.Bytes(s.Signature);
    }
  }
}

Error DecodeAUM(const cbor::Value& v, AUM& out) {
  if (v.IsNull()) return {};
  return ForFields(v, "vka.AUM", [&](uint64_t key, const cbor::Value& f) -> Error {
    switch (key) {
      case 1: {
        platform::Result<uint64_t> n = cbor::ReadUint(f, UINT8_MAX, "vka.AUMKind");
        if (!n.ok()) return n.error();
        out.MessageKind = static_cast<AUMKind>(*n);
        return {};
      }
      case 2: return DecodeBytes(f, out.PrevAUMHash, "vka.AUMHash");
      case 3: {
        if (f.IsNull()) {
          out.Key.reset();
          return {};
        }
        // Builds a new Key first, so that fields missing from the map hold their defaults and not
        // values from an earlier occurrence of this key.
        out.Key.emplace();
        return DecodeKey(f, *out.Key);
      }
      case 4: return DecodeBytes(f, out.KeyID, "vkatype.KeyID");
      case 5: {
        if (f.IsNull()) {
          out.State.reset();
          return {};
        }
        out.State.emplace();
        return DecodeState(f, *out.State);
      }
      case 6: {
        if (f.IsNull()) {
          out.Votes.reset();
          return {};
        }
        platform::Result<uint64_t> n = cbor::ReadUint(f, UINT64_MAX, "uint");
        if (!n.ok()) return n.error();
        out.Votes = *n;
        return {};
      }
      case 7: return DecodeMeta(f, out.Meta);
      case 23: {
        // Clearing before the null check makes null and an empty array end alike, and keeps a
        // repeated key from appending to the earlier list.
        out.Signatures.clear();
        if (f.IsNull()) return {};
        if (f.kind != cbor::Value::Kind::kArray) return cbor::TypeError(f, "[]vkatype.Signature");
        for (const cbor::Value& e : f.items) {
          Signature s;
          if (Error err = DecodeSignature(e, s)) return err;
          out.Signatures.push_back(std::move(s));
        }
        return {};
      }
    }
    return {};
  });
}

}  // namespace vd::vka::codec
