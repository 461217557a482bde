// CBOR (RFC 8949): a canonical encoder and a strict decoder, our own (libcbor
// 0.8 neither sorts map keys nor refuses duplicates).
//
// Writer appends items in the core deterministic form: integers and lengths
// in their shortest form, definite lengths only, no tags. Records write their
// integer keys in ascending order themselves; WriteTextMap sorts text keys
// by their encoded bytes (shorter keys first, then bytewise), and
// EncodeCanonical sorts the keys of any decoded value the same way.
//
// Decode accepts any well-formed item, canonical or not, within Limits, and
// refuses: empty input, bytes after the item (DecodeFirst allows them), a map
// key that occurs twice in one map (keys compared by value, so 1 and its
// two-byte form are one key), nesting deeper than max_depth, arrays and maps
// above their counts, indefinite lengths, tags, text that is not valid UTF-8,
// and malformed items (reserved additional information, a stray break,
// simple values below 32 in two bytes). Its Value refers into the input: keep
// the input alive while reading it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vd::platform::cbor {

using ByteView = std::span<const uint8_t>;

// ---- encoding ----

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  void Uint(uint64_t v) { Head(0, v); }
  // Negative numbers as major type 1.
  void Int(int64_t v);
  void Bytes(ByteView b);
  void Text(std::string_view s);
  void Bool(bool b) { out_.push_back(b ? 0xf5 : 0xf4); }
  void Null() { out_.push_back(0xf6); }
  void Float(double f);  // always the eight-byte form (records hold none)
  void ArrayHeader(size_t n) { Head(4, n); }
  void MapHeader(size_t n) { Head(5, n); }
  // A map of text to text, keys in canonical order.
  void WriteTextMap(const std::map<std::string, std::string>& m);
  // Appends bytes that already are one canonical item.
  void Raw(ByteView item) { out_.insert(out_.end(), item.begin(), item.end()); }

 private:
  void Head(uint8_t major, uint64_t v);
  std::vector<uint8_t>& out_;
};

// ---- decoding ----

struct Limits {
  int max_depth = 16;        // arrays and maps nested; the outermost is level 1
  size_t max_array = 4096;   // elements of one array
  size_t max_map = 1024;     // pairs of one map
};

struct Value {
  enum class Kind : uint8_t { kUint, kNegInt, kBytes, kText, kArray, kMap, kFalse, kTrue, kNull, kUndefined, kSimple, kFloat };
  Kind kind = Kind::kNull;
  // kUint: the value; kNegInt: the value is -1 - u; kSimple: its number.
  uint64_t u = 0;
  double f = 0;
  // kBytes and kText: the content, inside the decoded input.
  std::string_view s;
  // kArray: the elements; kMap: key, value, key, value ...
  std::vector<Value> items;

  bool IsNull() const { return kind == Kind::kNull || kind == Kind::kUndefined; }
  size_t MapSize() const { return items.size() / 2; }
  ByteView AsBytes() const { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
};

// The name of a kind for messages ("byte string", "map" ...).
std::string_view KindName(Value::Kind k);

// Exactly one item filling in.
Result<Value> Decode(ByteView in, const Limits& limits = {});

// The first item of in; *used is set to its length. Bytes after it are not read.
Result<Value> DecodeFirst(ByteView in, size_t* used, const Limits& limits = {});

// The canonical encoding of a decoded value: map keys sorted by their encoded
// bytes. A value decoded from canonical bytes encodes to those bytes again
// (floats excepted, which it writes in eight bytes).
std::vector<uint8_t> EncodeCanonical(const Value& v);

// ---- reading records ----

// The error for a value of the wrong kind for a field: "cbor: cannot
// unmarshal %s into %s".
Error TypeError(const Value& v, std::string_view into);

// A value as an unsigned number of at most max; null reads as 0.
Result<uint64_t> ReadUint(const Value& v, uint64_t max, std::string_view into);
// A value as a signed 64-bit number; null reads as 0.
Result<int64_t> ReadInt(const Value& v, std::string_view into);

}  // namespace vd::platform::cbor
