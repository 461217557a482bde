// How each C++ type maps to JSON, and the deep copy and equality that records
// build on (their read-only views are in view.h).
//
// Type mapping (Encode / Decode):
//   bool                      true / false
//   integers, enums           numbers; decoding refuses fractions, exponents and
//                             values outside the type ("number 300" into int8)
//   float, double             shortest round-trip numbers (NaN/Inf cannot be written)
//   std::string               string (kBase64: base64 of the bytes)
//   SharedString              string, as std::string (no kBase64)
//   Duration                  integer nanoseconds (kDurationText: "1h2m3s")
//   Time, WallTime            RFC 3339 with nanoseconds; the zero time is
//                             "0001-01-01T00:00:00Z"
//   List<T>, std::vector<T>   array; a nil List is null (List<uint8_t> = Bytes and
//                             std::vector<uint8_t> are base64 strings)
//   std::array<T, N>          array of N (std::array<uint8_t, N> too)
//   Map<K,V>, std::map<K,V>   object with keys sorted by their text; a nil Map is null
//   std::optional<T>,         null when empty (optional booleans: true/false/absent)
//   std::shared_ptr<T>
//   RawMessage, Value         the JSON text as received / free-form
//   records (record.h)        objects, members in declaration order
//   text-form types           strings: see TextForm below
//   own JSON form             a type with `void MarshalJSON(Writer&) const` and
//                             `Error UnmarshalJSON(const Node&)` writes and reads
//                             itself (it also receives null)
// Map keys: strings, integers (decimal text), text-form types, or types with
// `std::string MarshalJSONKey() const` / `Error UnmarshalJSONKey(std::string_view)`
// (for an ID whose key form differs from its text form).
//
// Decoding follows the common JSON rules of the system's peers: null leaves a
// plain value unchanged and resets lists, maps, optionals and pointers to nil;
// decoding into an existing value keeps record members the input lacks, merges
// into maps, replaces lists and decodes into an existing optional's value.
// Type mismatches do not stop decoding; the first one is reported.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/document.h"
#include "platform/json/list.h"
#include "platform/json/raw.h"
#include "platform/json/record_info.h"
#include "platform/json/shared_string.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/time/time.h"

namespace vd::platform::json {

// ---- concepts

// A type with a text form (keys, addresses, prefixes, IDs): written as a JSON
// string and usable as a map key. Out: MarshalText() or String(); in:
// UnmarshalText(text) -> Error or a static Parse(text) -> Result<T>.
template <class T>
concept TextMarshaler = requires(const T& t) {
  { t.MarshalText() } -> std::convertible_to<std::string>;
};
template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept TextUnmarshaler = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Error>;
};
template <class T>
concept TextParser = requires(std::string_view s) {
  { T::Parse(s) } -> std::same_as<Result<T>>;
};
template <class T>
concept TextForm = (TextMarshaler<T> || Stringer<T>) && (TextUnmarshaler<T> || TextParser<T>);

template <class T>
concept MarshalsJSON = requires(const T& t, Writer& w) { t.MarshalJSON(w); };
template <class T>
concept UnmarshalsJSON = requires(T& m, const Node& n) {
  { m.UnmarshalJSON(n) } -> std::same_as<Error>;
};
template <class T>
concept OwnJSONKey = requires(const T& t, T& m, std::string_view s) {
  { t.MarshalJSONKey() } -> std::convertible_to<std::string>;
  { m.UnmarshalJSONKey(s) } -> std::same_as<Error>;
};

// A record declared with VD_JSON_RECORD / VD_JSON_RECORD_BASE.
template <class T>
concept Record = requires {
  { T::VdJsonRecord() } -> std::same_as<const RecordInfo&>;
};

namespace detail {

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<Map<K, V>> : std::true_type {};
template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};

// The pointed-to type of an optional or shared_ptr; void for other types.
template <class T>
struct Pointee {
  using type = void;
};
template <class T>
struct Pointee<std::optional<T>> {
  using type = T;
};
template <class T>
struct Pointee<std::shared_ptr<T>> {
  using type = std::remove_const_t<T>;
};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
std::string TextOf(const T& v) {
  if constexpr (TextMarshaler<T>) {
    return std::string(v.MarshalText());
  } else {
    return std::string(v.String());
  }
}

template <class T>
Error FromText(std::string_view s, T& v) {
  if constexpr (TextUnmarshaler<T>) {
    return v.UnmarshalText(s);
  } else {
    Result<T> r = T::Parse(s);
    if (!r.ok()) return r.error();
    v = std::move(*r);
    return Error();
  }
}

Error ParseTime(std::string_view s, Time& t);
Error FormatTime(Time t, std::string& out);
Error ParseDurationText(std::string_view s, Duration& d);
std::string DurationText(Duration d);

}  // namespace detail

// ---- type names for error messages ("int64", "[]string", "map[string]Node")

template <class T>
std::string TypeName() {
  if constexpr (Record<T>) {
    return std::string(T::VdJsonRecord().name);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SharedString>) {
    return "string";
  } else if constexpr (detail::IsList<T>::value || detail::IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (detail::IsArray<T>::value) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + TypeName<typename T::value_type>();
  } else if constexpr (detail::IsMap<T>::value || detail::IsStdMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (detail::IsOptional<T>::value || detail::IsShared<T>::value) {
    return "*" + TypeName<typename detail::Pointee<T>::type>();
  } else {
    return detail::DemangledName(typeid(T).name());
  }
}

// ---- encoding

template <class T>
void Encode(Writer& w, const T& v, uint32_t flags = 0);

namespace detail {

template <class K>
std::string KeyText(const K& k) {
  if constexpr (OwnJSONKey<K>) {
    return std::string(k.MarshalJSONKey());
  } else if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else if constexpr (TextForm<K>) {
    return TextOf(k);
  } else if constexpr (std::is_integral_v<K> && !std::is_same_v<K, bool>) {
    return std::to_string(k);
  } else {
    static_assert(kAlwaysFalse<K>, "this type cannot be a JSON map key");
  }
}

void EncodeSortedMembers(Writer& w, std::vector<std::pair<std::string, const void*>>& members,
                         void (*encode)(Writer&, const void*, uint32_t), uint32_t flags);

template <class V>
void EncodeErased(Writer& w, const void* v, uint32_t flags) {
  Encode(w, *static_cast<const V*>(v), flags);
}

template <class M>
void EncodeMap(Writer& w, const M& m, uint32_t flags) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  if constexpr (std::is_same_v<K, std::string>) {
    // std::map orders strings bytewise already.
    w.BeginObject();
    for (const auto& [k, v] : m) {
      w.Key(k);
      Encode(w, v, flags);
    }
    w.EndObject();
  } else {
    std::vector<std::pair<std::string, const void*>> members;
    members.reserve(m.size());
    for (const auto& [k, v] : m) members.emplace_back(KeyText(k), &v);
    EncodeSortedMembers(w, members, &EncodeErased<V>, flags);
  }
}

template <class C>
void EncodeElements(Writer& w, const C& c, uint32_t flags) {
  w.BeginArray();
  for (const auto& e : c) Encode(w, e, flags);
  w.EndArray();
}

}  // namespace detail

template <class T>
void Encode(Writer& w, const T& v, uint32_t flags) {
  if constexpr (MarshalsJSON<T>) {
    v.MarshalJSON(w);
  } else if constexpr (Record<T>) {
    detail::EncodeRecord(w, T::VdJsonRecord(), &v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    Encode(w, static_cast<std::underlying_type_t<T>>(v), flags);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (flags & kBase64) {
      w.Base64(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
    } else {
      w.String(v);
    }
  } else if constexpr (std::is_same_v<T, SharedString>) {
    w.String(v.view());
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    if (v.KnownValid()) {
      w.ValidRaw(v.Text());
    } else {
      w.Raw(v.Text());
    }
  } else if constexpr (std::is_same_v<T, Duration>) {
    if (flags & kDurationText) {
      w.String(detail::DurationText(v));
    } else {
      w.Int(v.Nanoseconds());
    }
  } else if constexpr (std::is_same_v<T, Time> || std::is_same_v<T, WallTime>) {
    std::string text;
    if (Error err = detail::FormatTime(v, text)) w.Fail(err);
    w.String(text);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.IsNil()) return w.Null();
    w.Base64(std::span(v.data(), v.size()));
  } else if constexpr (detail::IsList<T>::value) {
    if (v.IsNil()) return w.Null();
    detail::EncodeElements(w, v, flags);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    w.Base64(std::span(v.data(), v.size()));
  } else if constexpr (detail::IsVector<T>::value || detail::IsArray<T>::value) {
    detail::EncodeElements(w, v, flags);
  } else if constexpr (detail::IsMap<T>::value) {
    if (v.IsNil()) return w.Null();
    detail::EncodeMap(w, v.map(), flags);
  } else if constexpr (detail::IsStdMap<T>::value) {
    detail::EncodeMap(w, v, flags);
  } else if constexpr (detail::IsOptional<T>::value || detail::IsShared<T>::value) {
    if (!v) return w.Null();
    Encode(w, *v, flags);
  } else if constexpr (TextForm<T>) {
    w.String(detail::TextOf(v));
  } else {
    static_assert(detail::kAlwaysFalse<T>, "this type has no JSON form");
  }
}

// ---- decoding

template <class T>
void Decode(Decoder& d, const Node& n, T& v, uint32_t flags = 0);

namespace detail {

template <class T>
void DecodeInteger(Decoder& d, const Node& n, T& v) {
  if (n.kind() != Kind::kNumber) return d.TypeError(n, TypeName<T>());
  std::string_view s = n.Text();
  T out{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return d.TypeError("number " + std::string(s), TypeName<T>());
  }
  v = out;
}

// Parses a JSON number literal: false when it is out of the type's range.
// Values too small for the type round to zero (as other JSON readers do).
bool ParseFloat(std::string_view s, double& out);
bool ParseFloat(std::string_view s, float& out);

template <class T>
void DecodeFloat(Decoder& d, const Node& n, T& v) {
  if (n.kind() != Kind::kNumber) return d.TypeError(n, TypeName<T>());
  T out{};
  if (!ParseFloat(n.Text(), out)) return d.TypeError("number " + std::string(n.Text()), TypeName<T>());
  v = out;
}

template <class K>
bool DecodeKey(Decoder& d, const Node& key, K& k) {
  std::string_view s = key.Text();
  if constexpr (OwnJSONKey<K>) {
    if (Error err = k.UnmarshalJSONKey(s)) return d.Fail(err), false;
  } else if constexpr (std::is_same_v<K, std::string>) {
    k.assign(s);
  } else if constexpr (TextForm<K>) {
    if (Error err = FromText(s, k)) return d.Fail(err), false;
  } else if constexpr (std::is_integral_v<K> && !std::is_same_v<K, bool>) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), k);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) {
      d.TypeError("number " + std::string(s), TypeName<K>());
      return false;
    }
  } else {
    static_assert(kAlwaysFalse<K>, "this type cannot be a JSON map key");
  }
  return true;
}

template <class M>
void DecodeMapMembers(Decoder& d, const Node& n, M& m, uint32_t flags) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  for (const Node::Member& member : n.Members()) {
    K k{};
    if (!DecodeKey(d, member.key_node, k)) continue;
    V value{};
    Decode(d, member.value, value, flags);
    m.insert_or_assign(std::move(k), std::move(value));
  }
}

template <class L>
void DecodeElements(Decoder& d, const Node& n, L& l, uint32_t flags) {
  l.reserve(n.Size());
  for (Node e : n.Elements()) {
    typename L::value_type value{};
    Decode(d, e, value, flags);
    l.push_back(std::move(value));
  }
}

void DecodeBytes(Decoder& d, const Node& n, std::string& out);
void DecodeBytes(Decoder& d, const Node& n, std::vector<uint8_t>& out);

}  // namespace detail

template <class T>
void Decode(Decoder& d, const Node& n, T& v, uint32_t flags) {
  if constexpr (UnmarshalsJSON<T>) {
    if (Error err = v.UnmarshalJSON(n)) d.Fail(err);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    v = RawMessage::Parsed(n.Raw());
  } else if (n.IsNull()) {
    if constexpr (detail::IsList<T>::value || detail::IsMap<T>::value) {
      v.SetNil();
    } else if constexpr (detail::IsVector<T>::value || detail::IsStdMap<T>::value) {
      v.clear();
    } else if constexpr (detail::IsOptional<T>::value || detail::IsShared<T>::value) {
      v.reset();
    }
  } else if constexpr (Record<T>) {
    detail::DecodeRecord(d, T::VdJsonRecord(), &v, n);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.kind() != Kind::kBool) return d.TypeError(n, "bool");
    v = n.Bool();
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> u = static_cast<std::underlying_type_t<T>>(v);
    detail::DecodeInteger(d, n, u);
    v = static_cast<T>(u);
  } else if constexpr (std::is_integral_v<T>) {
    detail::DecodeInteger(d, n, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    detail::DecodeFloat(d, n, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind() != Kind::kString) return d.TypeError(n, "string");
    if (flags & kBase64) {
      detail::DecodeBytes(d, n, v);
    } else {
      v.assign(n.Text());
    }
  } else if constexpr (std::is_same_v<T, SharedString>) {
    if (n.kind() != Kind::kString) return d.TypeError(n, "string");
    v = SharedString(n.Text());
  } else if constexpr (std::is_same_v<T, Duration>) {
    if ((flags & kDurationText) && n.kind() == Kind::kString) {
      if (Error err = detail::ParseDurationText(n.Text(), v)) d.Fail(err);
      return;
    }
    int64_t ns = v.Nanoseconds();
    detail::DecodeInteger(d, n, ns);
    v = Duration(ns);
  } else if constexpr (std::is_same_v<T, Time>) {
    if (n.kind() != Kind::kString) return d.TypeError(n, "Time");
    if (Error err = detail::ParseTime(n.Text(), v)) d.Fail(err);
  } else if constexpr (std::is_same_v<T, WallTime>) {
    if (n.kind() != Kind::kString) return d.TypeError(n, "Time");
    Time t = v;
    if (Error err = detail::ParseTime(n.Text(), t)) return d.Fail(err);
    v = t;
  } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, std::vector<uint8_t>>) {
    if (n.kind() != Kind::kString) return d.TypeError(n, TypeName<T>());
    if constexpr (std::is_same_v<T, Bytes>) {
      detail::DecodeBytes(d, n, v.mutable_vec());
    } else {
      detail::DecodeBytes(d, n, v);
    }
  } else if constexpr (detail::IsList<T>::value) {
    if (n.kind() != Kind::kArray) return d.TypeError(n, TypeName<T>());
    v = T::Empty();
    detail::DecodeElements(d, n, v, flags);
  } else if constexpr (detail::IsVector<T>::value) {
    if (n.kind() != Kind::kArray) return d.TypeError(n, TypeName<T>());
    v.clear();
    detail::DecodeElements(d, n, v, flags);
  } else if constexpr (detail::IsArray<T>::value) {
    if (n.kind() != Kind::kArray) return d.TypeError(n, TypeName<T>());
    // Missing elements become zero; extra ones are dropped.
    size_t i = 0;
    for (Node e : n.Elements()) {
      if (i == v.size()) break;
      v[i] = {};
      Decode(d, e, v[i++], flags);
    }
    for (; i < v.size(); ++i) v[i] = {};
  } else if constexpr (detail::IsMap<T>::value || detail::IsStdMap<T>::value) {
    if (n.kind() != Kind::kObject) return d.TypeError(n, TypeName<T>());
    if constexpr (detail::IsMap<T>::value) v.SetPresent();
    detail::DecodeMapMembers(d, n, v, flags);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) v.emplace();
    Decode(d, n, *v, flags);
  } else if constexpr (detail::IsShared<T>::value) {
    if (!v) v = std::make_shared<typename T::element_type>();
    Decode(d, n, *v, flags);
  } else if constexpr (TextForm<T>) {
    if (n.kind() != Kind::kString) return d.TypeError(n, TypeName<T>());
    if (Error err = detail::FromText(n.Text(), v)) d.Fail(err);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "this type has no JSON form");
  }
}

// ---- omitempty / omitzero
//
// OmitEmpty needs a type with a notion of "empty": booleans, numbers, enums,
// texts, lists and maps (nil or empty), durations, raw and free-form JSON,
// optionals and pointers, and types that say so through IsEmpty() (numeric
// and text IDs). Records, times, keys, addresses and fixed-size arrays have
// none, so OmitEmpty on such a field does not compile: the field is either
// always written or left out when zero (OmitZero). OmitZero needs a zero
// test: nil, IsZero(), or == T{}.

template <class T>
concept HasEmptyForm = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, SharedString> ||
                       detail::IsList<T>::value || detail::IsVector<T>::value || detail::IsMap<T>::value ||
                       detail::IsStdMap<T>::value || std::is_same_v<T, Duration> || std::is_same_v<T, RawMessage> ||
                       std::is_same_v<T, Value> || detail::IsOptional<T>::value || detail::IsShared<T>::value ||
                       requires(const T& v) {
                         { v.IsEmpty() } -> std::convertible_to<bool>;
                       };

template <class T>
concept HasZeroForm = detail::IsList<T>::value || detail::IsMap<T>::value || std::is_same_v<T, RawMessage> ||
                      detail::IsOptional<T>::value || detail::IsShared<T>::value ||
                      requires(const T& v) {
                        { v.IsZero() } -> std::convertible_to<bool>;
                      } || (std::equality_comparable<T> && std::is_default_constructible_v<T>);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SharedString> ||
                       detail::IsList<T>::value || detail::IsVector<T>::value || detail::IsMap<T>::value ||
                       detail::IsStdMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.Nanoseconds() == 0;
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.IsNil();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (detail::IsOptional<T>::value || detail::IsShared<T>::value) {
    return !v;
  } else if constexpr (requires { { v.IsEmpty() } -> std::convertible_to<bool>; }) {
    return v.IsEmpty();
  } else {
    static_assert(detail::kAlwaysFalse<T>, "this type has no notion of empty");
  }
}

template <class T>
bool IsZeroValue(const T& v) {
  if constexpr (detail::IsList<T>::value || detail::IsMap<T>::value || std::is_same_v<T, RawMessage>) {
    return v.IsNil();
  } else if constexpr (detail::IsOptional<T>::value || detail::IsShared<T>::value) {
    return !v;
  } else if constexpr (requires { { v.IsZero() } -> std::convertible_to<bool>; }) {
    return v.IsZero();
  } else if constexpr (std::equality_comparable<T> && std::is_default_constructible_v<T>) {
    return v == T{};
  } else {
    static_assert(detail::kAlwaysFalse<T>, "this type has no zero test");
  }
}

// ---- deep copy and equality

template <class T>
inline constexpr bool kNeedsDeepCopy = [] {
  if constexpr (Record<T> || detail::IsShared<T>::value) {
    return true;
  } else if constexpr (detail::IsList<T>::value || detail::IsVector<T>::value || detail::IsArray<T>::value ||
                       detail::IsOptional<T>::value) {
    return kNeedsDeepCopy<typename T::value_type>;
  } else if constexpr (detail::IsMap<T>::value || detail::IsStdMap<T>::value) {
    return kNeedsDeepCopy<typename T::mapped_type>;
  } else {
    return false;
  }
}();

template <class T>
T DeepCopy(const T& v);

// Turns dst, a plain copy of src, into a deep copy: each shared pointer inside
// is replaced by a pointer to a copy of its value. A record with a Clone of its
// own (not the declared one) is cloned with it.
template <class T>
void DeepenCopy(const T& src, T& dst) {
  if constexpr (!kNeedsDeepCopy<T>) {
    return;
  } else if constexpr (Record<T>) {
    if constexpr (requires { typename T::VdJsonDeclaredClone; } || !requires { src.Clone(); }) {
      detail::RecordDeepCopy(T::VdJsonRecord(), &src, &dst);
    } else {
      dst = src.Clone();
    }
  } else if constexpr (detail::IsShared<T>::value) {
    using E = std::remove_const_t<typename T::element_type>;
    if (src) dst = std::make_shared<E>(DeepCopy<E>(*src));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (src) DeepenCopy(*src, *dst);
  } else if constexpr (detail::IsMap<T>::value || detail::IsStdMap<T>::value) {
    auto from = src.begin();  // same keys, same order
    for (auto& entry : dst) DeepenCopy((from++)->second, entry.second);
  } else {
    for (size_t i = 0; i < src.size(); ++i) DeepenCopy(src[i], dst[i]);
  }
}

template <class T>
T DeepCopy(const T& v) {
  T out = v;
  DeepenCopy(v, out);
  return out;
}

// Equality that follows pointers (shared_ptr compares the pointed-to values)
// and keeps nil and empty lists apart. Types without == (secret keys)
// compare through their Equal, records without == field by field.
template <class T>
bool DeepEqual(const T& a, const T& b) {
  if constexpr (!std::equality_comparable<T> && requires { { a.Equal(b) } -> std::convertible_to<bool>; }) {
    return a.Equal(b);
  } else if constexpr (Record<T> && !std::equality_comparable<T>) {
    return detail::RecordEqual(T::VdJsonRecord(), &a, &b, {});
  } else if constexpr (!kNeedsDeepCopy<T> || Record<T>) {
    return a == b;
  } else if constexpr (detail::IsShared<T>::value || detail::IsOptional<T>::value) {
    if (!a || !b) return !a && !b;
    return DeepEqual(*a, *b);
  } else if constexpr (detail::IsMap<T>::value || detail::IsStdMap<T>::value) {
    if constexpr (detail::IsMap<T>::value) {
      if (a.IsNil() != b.IsNil()) return false;
    }
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (!(ia->first == ib->first) || !DeepEqual(ia->second, ib->second)) return false;
    }
    return true;
  } else {
    if constexpr (detail::IsList<T>::value) {
      if (a.IsNil() != b.IsNil()) return false;
    }
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!DeepEqual(a[i], b[i])) return false;
    }
    return true;
  }
}

// Whether two lists hold equal elements, a nil list counting as empty (for
// records whose own equality treats them alike).
template <class T>
bool SameElements(const List<T>& a, const List<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!DeepEqual(a[i], b[i])) return false;
  }
  return true;
}

// ---- record-level helpers (the macros use these; hand-written Clone and
// equality can too)

// Field-by-field deep copy of a declared record.
template <Record T>
T DeclaredClone(const T& v) {
  T out = v;
  detail::RecordDeepCopy(T::VdJsonRecord(), &v, &out);
  return out;
}

// Field-by-field equality of a declared record, skipping the named fields.
template <Record T>
bool DeclaredEqual(const T& a, const T& b, std::initializer_list<std::string_view> skip = {}) {
  return detail::RecordEqual(T::VdJsonRecord(), &a, &b, skip);
}

}  // namespace vd::platform::json
