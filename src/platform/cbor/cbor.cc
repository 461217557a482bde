/*
 * Translates between CBOR bytes and a tree of Value nodes, and writes single items directly
 * through Writer. Decoding runs from Decode through DecodeFirst to a recursive Decoder, which
 * checks each head against the input left and the limits before it stores anything, and checks
 * each map for repeated keys once its entries are read. That check uses EncodeCanonical, so the
 * encoder also defines when two keys are equal. ReadUint and ReadInt then turn a decoded node into
 * a number with range checks.
 */
#include "platform/cbor/cbor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/fmt/fmt.h"
#include "platform/quote/quote.h"

namespace vd::platform::cbor {

// ---- encoding ----

void Writer::Head(uint8_t major, uint64_t v) {
  // The major type fills the top three bits. The low five hold the value itself below 24, or 24 to
  // 27 to announce 1, 2, 4 or 8 big-endian bytes. Uint(10) gives 0a, Uint(24) gives 18 18 and
  // Uint(500) gives 19 01 f4.
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (v < 24) {
    out_.push_back(static_cast<uint8_t>(m | v));
  } else if (v <= 0xff) {
    out_.insert(out_.end(), {static_cast<uint8_t>(m | 24), static_cast<uint8_t>(v)});
  } else if (v <= 0xffff) {
    out_.insert(out_.end(), {static_cast<uint8_t>(m | 25), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  } else if (v <= 0xffffffff) {
    out_.push_back(static_cast<uint8_t>(m | 26));
    for (int i = 3; i >= 0; i--) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  } else {
    out_.push_back(static_cast<uint8_t>(m | 27));
    for (int i = 7; i >= 0; i--) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

void Writer::Int(int64_t v) {
  if (v >= 0) {
    Head(0, static_cast<uint64_t>(v));
  } else {
    // CBOR stores a negative v as -1 - v. Adding 1 before negating keeps INT64_MIN in range: it
    // becomes INT64_MAX. For -500 the argument is 499, written 39 01 f3.
    Head(1, static_cast<uint64_t>(-(v + 1)));
  }
}

void Writer::Bytes(ByteView b) {
  Head(2, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::Text(std::string_view s) {
  Head(3, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::Float(double f) {
  uint64_t bits;
  std::memcpy(&bits, &f, 8);
  out_.push_back(0xfb);
  for (int i = 7; i >= 0; i--) out_.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void Writer::WriteTextMap(const std::map<std::string, std::string>& m) {
  // The map's own order is purely bytewise and puts "aa" before "b". The encoded keys are 62 61 61
  // and 61 62, so "b" has to come first. Sorting pointers avoids copying the strings.
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  // Encoded text keys compare as their lengths first, then their bytes.
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) {
    if (a->first.size() != b->first.size()) return a->first.size() < b->first.size();
    return a->first < b->first;
  });
  MapHeader(m.size());
  for (auto* e : entries) {
    Text(e->first);
    Text(e->second);
  }
}

// ---- decoding ----

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kUint: return "positive integer";
    case Value::Kind::kNegInt: return "negative integer";
    case Value::Kind::kBytes: return "byte string";
    case Value::Kind::kText: return "UTF-8 text string";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kMap: return "map";
    case Value::Kind::kFalse:
    case Value::Kind::kTrue: return "primitives";
    case Value::Kind::kNull: return "null";
    case Value::Kind::kUndefined: return "undefined";
    case Value::Kind::kSimple: return "simple value";
    case Value::Kind::kFloat: return "primitives";
  }
  return "unknown";
}

namespace {

class Decoder {
 public:
  Decoder(ByteView in, const Limits& limits) : in_(in), limits_(limits) {}

  // Decodes one item at pos_ into out, calling itself for the contents of arrays and maps. On an
  // error out may be partly filled, and DecodeFirst then drops it.
  Error Item(Value& out, int depth) {
    // Only empty input gives "EOF"; running out later, inside an array or map, gives "unexpected
    // EOF".
    if (pos_ >= in_.size()) return pos_ == 0 ? NewError("EOF") : NewError("unexpected EOF");
    const size_t start = pos_;
    const uint8_t ib = in_[pos_++];
    const uint8_t major = ib >> 5;
    const uint8_t info = ib & 31;
    if (major == 6) return Errorf("cbor: tags are not allowed (at offset %d)", start);
    if (info == 31) {
      if (major == 7) return Errorf("cbor: unexpected break code at offset %d", start);
      if (major == 0 || major == 1) return Errorf("cbor: invalid additional information %d for type %d", info, major);
      return Errorf("cbor: indefinite-length items are not allowed (at offset %d)", start);
    }
    if (info >= 28) return Errorf("cbor: invalid additional information %d for type %d", info, major);
    uint64_t arg = info;
    if (info >= 24) {
      // The values 24, 25, 26 and 27 give 1, 2, 4 and 8 argument bytes. Longer forms than needed
      // are accepted, so 18 01 reads as 1.
      const size_t n = size_t{1} << (info - 24);
      if (in_.size() - pos_ < n) return NewError("unexpected EOF");
      arg = 0;
      for (size_t i = 0; i < n; i++) arg = (arg << 8) | in_[pos_ + i];
      pos_ += n;
    }
    switch (major) {
      case 0:
        out.kind = Value::Kind::kUint, out.u = arg;
        return {};
      case 1:
        out.kind = Value::Kind::kNegInt, out.u = arg;
        return {};
      case 2:
      case 3: {
        // Comparing with the bytes left, not adding arg to pos_, keeps a huge 64-bit length from
        // wrapping around. The head 45 with three bytes after it fails here.
        if (in_.size() - pos_ < arg) return NewError("unexpected EOF");
        out.kind = major == 2 ? Value::Kind::kBytes : Value::Kind::kText;
        out.s = std::string_view(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<size_t>(arg));
        pos_ += static_cast<size_t>(arg);
        if (major == 3 && !quote::ValidUTF8(out.s)) return NewError("cbor: invalid UTF-8 string");
        return {};
      }
      case 4:
      case 5: {
        // The outermost container arrives with depth 0 and counts as level 1. With max_depth 1,
        // [1] is accepted and [[1]] is refused when the inner array starts. This also bounds the
        // recursion.
        if (depth + 1 > limits_.max_depth) {
          return Errorf("cbor: exceeded max nested level %d", limits_.max_depth);
        }
        const bool is_map = major == 5;
        if (is_map && arg > limits_.max_map) {
          return Errorf("cbor: exceeded max number of key-value pairs %d for CBOR map", limits_.max_map);
        }
        if (!is_map && arg > limits_.max_array) {
          return Errorf("cbor: exceeded max number of elements %d for CBOR array", limits_.max_array);
        }
        // A map of n pairs holds 2n items. The limit is checked on arg first, so with the default
        // limits a map gives at most 2048 here and the doubling cannot overflow.
        const size_t count = static_cast<size_t>(arg) * (is_map ? 2 : 1);
        // Every item takes at least one byte: a count beyond the input is
        // refused before anything is allocated for it.
        if (count > in_.size() - pos_) return NewError("unexpected EOF");
        out.kind = is_map ? Value::Kind::kMap : Value::Kind::kArray;
        // The vector gets its full size before the loop, so the references passed to the recursive
        // calls stay valid.
        out.items.resize(count);
        for (size_t i = 0; i < count; i++) {
          if (Error err = Item(out.items[i], depth + 1)) return err;
        }
        if (is_map) return CheckDuplicates(out);
        return {};
      }
      case 7:
        return Simple(out, info, arg, start);
    }
    return NewError("cbor: unreachable major type");
  }

  size_t pos() const { return pos_; }

 private:
  // Handles major type 7, where info tells simple values (below 25) from floats of 2, 4 or 8 bytes
  // (25, 26 and 27).
  Error Simple(Value& out, uint8_t info, uint64_t arg, size_t start) {
    if (info < 24 || info == 24) {
      // Values below 32 are refused in the two-byte form, so false has the single encoding f4 and
      // f8 14 is an error.
      if (info == 24 && arg < 32) return Errorf("cbor: invalid simple value %d for type 7 at offset %d", arg, start);
      switch (arg) {
        case 20: out.kind = Value::Kind::kFalse; return {};
        case 21: out.kind = Value::Kind::kTrue; return {};
        case 22: out.kind = Value::Kind::kNull; return {};
        case 23: out.kind = Value::Kind::kUndefined; return {};
        default: out.kind = Value::Kind::kSimple, out.u = arg; return {};
      }
    }
    out.kind = Value::Kind::kFloat;
    if (info == 25) {
      // IEEE 754 half precision.
      const int exp = static_cast<int>((arg >> 10) & 0x1f);
      const double mant = static_cast<double>(arg & 0x3ff);
      double v;
      if (exp == 0) {
        // Exponent 0 means zero or a subnormal with no implied leading bit: 0001 is 2^-24.
        v = std::ldexp(mant, -24);
      } else if (exp == 31) {
        v = mant == 0 ? INFINITY : NAN;
      } else {
        v = std::ldexp(mant + 1024, exp - 25);
      }
      out.f = (arg & 0x8000) ? -v : v;
    } else if (info == 26) {
      // arg was put together from big-endian bytes as a number, so copying its bits gives the
      // right float on any host byte order.
      const uint32_t bits = static_cast<uint32_t>(arg);
      float f;
      std::memcpy(&f, &bits, 4);
      out.f = f;
    } else {
      std::memcpy(&out.f, &arg, 8);
    }
    return {};
  }

  // Keys are the same when their canonical encodings are: two maps with
  // the same entries in another order, or two encodings of one float, are
  // one key, as a canonical re-encoding of the map would show.
  Error CheckDuplicates(const Value& m) {
    const size_t n = m.MapSize();
    if (n < 2) return {};
    std::vector<std::vector<uint8_t>> encoded(n);
    // Both 01 and 18 01 encode to 01 here and so clash. Integer 1 and float 1.0 stay different
    // keys, since their encodings differ.
    for (size_t i = 0; i < n; i++) encoded[i] = EncodeCanonical(m.items[2 * i]);
    std::vector<size_t> keys(n);
    for (size_t i = 0; i < n; i++) keys[i] = i;
    // Sorting indexes brings equal keys next to each other without moving the entries. Ties go by
    // position, so the index reported is that of a later occurrence, counted in pairs from 0.
    std::sort(keys.begin(), keys.end(), [&](size_t a, size_t b) {
      return encoded[a] != encoded[b] ? encoded[a] < encoded[b] : a < b;
    });
    for (size_t i = 1; i < n; i++) {
      if (encoded[keys[i - 1]] == encoded[keys[i]]) {
        return Errorf("cbor: found duplicate map key at map element index %d", keys[i]);
      }
    }
    return {};
  }

  ByteView in_;
  // Held by reference: the caller's limits must outlive the Decoder. The default argument does, as
  // it lives until the decoding call is complete.
  const Limits& limits_;
  size_t pos_ = 0;
};

// w must append to out itself. Most kinds go through w, while undefined and simple values, for
// which Writer has no method, are pushed to out directly.
void EncodeTo(Writer& w, std::vector<uint8_t>& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kUint: w.Uint(v.u); return;
    case Value::Kind::kNegInt: {
      // Major type 1 with the argument as read.
      std::vector<uint8_t> tmp;
      // Writer::Int cannot carry arguments above INT64_MAX, so the number is written as unsigned
      // and its first byte changed from major type 0 to 1. For u = 499, 19 01 f3 becomes 39 01 f3.
      Writer(tmp).Uint(v.u);
      tmp[0] = static_cast<uint8_t>(tmp[0] | 0x20);
      w.Raw(tmp);
      return;
    }
    case Value::Kind::kBytes: w.Bytes(v.AsBytes()); return;
    case Value::Kind::kText: w.Text(v.s); return;
    case Value::Kind::kArray:
      w.ArrayHeader(v.items.size());
      for (const Value& e : v.items) EncodeTo(w, out, e);
      return;
    case Value::Kind::kMap: {
      // Each key and value is encoded into a buffer of its own, since the order of the keys is
      // known only from their finished bytes. Nested maps are sorted by the same recursion.
      std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> entries(v.MapSize());
      for (size_t i = 0; i < entries.size(); i++) {
        Writer kw(entries[i].first);
        EncodeTo(kw, entries[i].first, v.items[2 * i]);
        Writer vw(entries[i].second);
        EncodeTo(vw, entries[i].second, v.items[2 * i + 1]);
      }
      // The length sits in a text key's head, so comparing whole encodings puts shorter text keys
      // first, in agreement with WriteTextMap.
      std::sort(entries.begin(), entries.end());
      w.MapHeader(entries.size());
      for (const auto& [k, val] : entries) {
        w.Raw(k);
        w.Raw(val);
      }
      return;
    }
    case Value::Kind::kFalse: w.Bool(false); return;
    case Value::Kind::kTrue: w.Bool(true); return;
    case Value::Kind::kNull: w.Null(); return;
    case Value::Kind::kUndefined: out.push_back(0xf7); return;
    case Value::Kind::kSimple:
      if (v.u < 24) {
        out.push_back(static_cast<uint8_t>(0xe0 | v.u));
      } else {
        out.insert(out.end(), {0xf8, static_cast<uint8_t>(v.u)});
      }
      return;
    // The width read is not remembered: the half-precision f9 3c 00 comes back as fb 3f f0
    // followed by six zero bytes.
    case Value::Kind::kFloat: w.Float(v.f); return;
  }
}

}  // namespace

Result<Value> DecodeFirst(ByteView in, size_t* used, const Limits& limits) {
  Decoder d(in, limits);
  Value v;
  if (Error err = d.Item(v, 0)) return err;
  *used = d.pos();
  return v;
}

Result<Value> Decode(ByteView in, const Limits& limits) {
  size_t used = 0;
  Result<Value> v = DecodeFirst(in, &used, limits);
  if (!v.ok()) return v;
  // DecodeFirst stops after one item, so 01 02 fails here with 1 extra byte at index 1.
  if (used != in.size()) {
    return Errorf("cbor: %d bytes of extraneous data starting at index %d", in.size() - used, used);
  }
  return v;
}

std::vector<uint8_t> EncodeCanonical(const Value& v) {
  std::vector<uint8_t> out;
  Writer w(out);
  EncodeTo(w, out, v);
  return out;
}

Error TypeError(const Value& v, std::string_view into) {
  return Errorf("cbor: cannot unmarshal %s into %s", KindName(v.kind), into);
}

Result<uint64_t> ReadUint(const Value& v, uint64_t max, std::string_view into) {
  if (v.IsNull()) return uint64_t{0};
  // Negative integers get a message of their own before the general kind check. The range check
  // follows that check because u has another meaning for other kinds.
  if (v.kind == Value::Kind::kNegInt) return Errorf("cbor: cannot unmarshal negative integer into %s", into);
  if (v.kind != Value::Kind::kUint) return TypeError(v, into);
  if (v.u > max) return Errorf("cbor: cannot unmarshal positive integer into %s: %d overflows", into, v.u);
  return v.u;
}

Result<int64_t> ReadInt(const Value& v, std::string_view into) {
  if (v.IsNull()) return int64_t{0};
  if (v.kind == Value::Kind::kUint) {
    if (v.u > static_cast<uint64_t>(INT64_MAX)) {
      return Errorf("cbor: cannot unmarshal positive integer into %s: %d overflows", into, v.u);
    }
    return static_cast<int64_t>(v.u);
  }
  if (v.kind == Value::Kind::kNegInt) {
    if (v.u > static_cast<uint64_t>(INT64_MAX)) {
      return Errorf("cbor: cannot unmarshal negative integer into %s: -1-%d overflows", into, v.u);
    }
    // u = INT64_MAX gives exactly INT64_MIN, the lowest result. Subtracting from -1 never leaves
    // the signed range, whereas negating u + 1 would overflow there.
    return -1 - static_cast<int64_t>(v.u);
  }
  return TypeError(v, into);
}

}  // namespace vd::platform::cbor
