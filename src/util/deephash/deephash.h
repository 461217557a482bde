// Deep hashing: a 32-byte SHA-256 digest of everything a value holds.
//
//   deephash::Sum a = deephash::Hash(&items);
//   if (a != previous) ...   // the contents changed
//
// Hash follows pointers, lists, maps and optionals, so values with equal
// contents get equal sums and values that differ get different sums. A sum
// is only ever compared with sums of the same process: each process mixes in
// a seed taken from the clock at its first hash, and type identities are
// process-local, so the same content hashes differently in another run.
// Never store or send a sum.
//
// What each type contributes (encoders are chosen at compile time):
//   Time                  seconds since the Unix epoch, nanoseconds and the
//                         UTC offset; the monotonic reading is left out
//   Addr, AddrPort, Prefix  family, address bytes, zone; then port / length
//   types with `void Hash(deephash::Hasher&) const`  whatever the method appends
//   records (VD_JSON_RECORD)  the declared fields in declaration order
//                         (undeclared members are not part of the record's
//                         data and are not hashed); adjacent raw fields are
//                         appended as one piece of memory
//   raw memory            integers, floating point (by bit pattern: +0 and -0
//                         differ), enums, bool, arrays of these, and trivially
//                         copyable classes without padding (keys, numeric IDs,
//                         Duration): their bytes as they lie in memory. Such a
//                         class that holds a pointer is hashed by the pointer's
//                         value; give it a Hash method to follow the pointer
//   std::string, json::SharedString
//                         the length, then the bytes
//   List, std::vector     nil (List only) apart from empty; the length, then
//                         the elements
//   Map, std::map, std::unordered_map, set::Set, std::set, std::unordered_set
//                         nil (Map, unmade Set) apart from empty; the number
//                         of entries and the XOR of one digest per entry, so
//                         the order of the entries does not matter
//   pointers, shared_ptr, unique_ptr, record views, std::optional, opt::Value
//                         null apart from present; then the value pointed to
//                         (opt::Value is read through GetOk, a copy)
//   std::variant          the alternative's index, then its value
//   opt::Bool, RawMessage, json::Value  their text / kind and contents
//   std::pair, std::tuple the elements in order
//   other text-form types their text (MarshalText or String)
//   other types with their own JSON form  their compact JSON text
//   std::function, void pointers  nothing
// Any other type does not compile.
//
// Cycles: for types that can reach themselves (a record holding a pointer to
// its own type), a pointer, map or list element already being hashed further
// up is written as a back-reference (byte 2 and its depth), so hashing ends.
// Shared values that form no cycle are hashed each time they are reached.
//
// Hash may be called from any number of threads at once; each call works on
// a hashing state of its own, taken from a per-thread pool. The value must not
// change while it is hashed.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/net/prefix.h"
#include "platform/time/time.h"
#include "types/opt/opt.h"
#include "util/hashx/hashx.h"
#include "util/set/set.h"

namespace vd::deephash {

// A SHA-256 digest.
struct Sum {
  std::array<uint8_t, 32> sum{};

  // 64 lowercase hexadecimal digits, high nibble first.
  std::string String() const;

  friend bool operator==(const Sum&, const Sum&) = default;
};

namespace detail {

// ---- the hashing state

// The state of one Hash call: the running hash, the digests of map entries
// (one per level of nested maps, reused), and the stack of addresses being
// hashed (for the cycle check).
class State {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Readies the state for a new hash and appends the seed and type identity.
  void Begin(uint64_t type_id);
  Sum Finish();

  // Where encodings go now: the main hash, or a map entry's.
  hashx::Block512* out = &main_;

  // The cycle check: false (after appending byte 2 and the depth at which p
  // was entered) when p is being hashed further up; otherwise p is entered
  // at the current depth and Leave(p) must follow.
  bool Enter(const void* p);
  void Leave(const void* p) { visiting_.erase(p); }

  // A fresh entry hasher for the next level of map nesting; PopEntry gives
  // it back.
  hashx::Block512& PushEntry();
  void PopEntry() { --map_depth_; }

 private:
  hashx::Block512 main_;
  std::unordered_map<const void*, uint64_t> visiting_;
  std::vector<std::unique_ptr<hashx::Block512>> entries_;
  size_t map_depth_ = 0;
};

// A State from the calling thread's pool, given back on destruction.
class Lease {
 public:
  Lease();
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

}  // namespace detail

// The handle a self-hashing type receives: appends to the running hash with
// the same operations as hashx::Block512 (integers little-endian, bytes and
// strings as they are, without a length), and Encode appends any value with
// the encoder its type gets everywhere else (so a type can hash its private
// members deeply, cycle check included).
class Hasher {
 public:
  explicit Hasher(detail::State& s) : s_(&s) {}

  void HashUint8(uint8_t n) { s_->out->HashUint8(n); }
  void HashUint16(uint16_t n) { s_->out->HashUint16(n); }
  void HashUint32(uint32_t n) { s_->out->HashUint32(n); }
  void HashUint64(uint64_t n) { s_->out->HashUint64(n); }
  void HashBytes(std::span<const uint8_t> b) { s_->out->HashBytes(b); }
  void HashString(std::string_view s) { s_->out->HashString(s); }

  template <class T>
  void Encode(const T& v);

 private:
  detail::State* s_;
};

// A type that encodes itself: `void Hash(deephash::Hasher& h) const`. What it
// appends must tell apart every two values that differ (append a length
// before variable-length parts, or use h.Encode).
template <class T>
concept SelfHasher = requires(const T& v, Hasher& h) {
  { v.Hash(h) } -> std::same_as<void>;
};

// The sum of the value v points to (v may be null; a null pointer and a
// pointer to an empty value hash differently).
template <class T>
Sum Hash(const T* v);

namespace detail {

namespace json = platform::json;
namespace net = platform::net;

// A 64-bit value distinct for every type in the process.
template <class T>
struct TypeTag {
  static inline char tag = 0;
};
template <class T>
uint64_t TypeID() {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&TypeTag<T>::tag));
}

// The process's seed, set at its first use.
uint64_t Seed();

void HashTime(hashx::Block512& b, const platform::Time& t);
void HashAddr(hashx::Block512& b, const net::Addr& a);
inline void HashLenString(hashx::Block512& b, std::string_view s) {
  b.HashUint64(s.size());
  b.HashString(s);
}
void XorInto(Sum& acc, const hashx::Block512::Digest& d);

// ---- type classification

template <class... T>
struct Types {};
template <class S, class T>
struct PushType;
template <class... S, class T>
struct PushType<Types<S...>, T> {
  using type = Types<S..., T>;
};

template <template <class...> class Tmpl, class T>
struct IsInstance : std::false_type {};
template <template <class...> class Tmpl, class... A>
struct IsInstance<Tmpl, Tmpl<A...>> : std::true_type {};
template <template <class...> class Tmpl, class T>
inline constexpr bool kIs = IsInstance<Tmpl, T>::value;

template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
inline constexpr bool kIsOrderedOrHashMap = kIs<std::map, T> || kIs<std::unordered_map, T>;
template <class T>
inline constexpr bool kIsOrderedOrHashSet = kIs<std::set, T> || kIs<std::unordered_set, T>;

// The record a record view shows.
template <class V>
struct ViewTarget {
  using type = void;
};
template <class V>
  requires requires(const V& v) { v.get(); }
struct ViewTarget<V> {
  using type = std::remove_cv_t<std::remove_pointer_t<decltype(std::declval<const V&>().get())>>;
};
template <class V>
concept RecordView = json::Record<typename ViewTarget<V>::type> &&
                     std::is_same_v<V, typename ViewTarget<V>::type::View>;

template <class T>
inline constexpr bool kSpecialized = std::is_same_v<T, platform::Time> || std::is_same_v<T, net::Addr> ||
                                     std::is_same_v<T, net::AddrPort> || std::is_same_v<T, net::Prefix> ||
                                     (!std::is_pointer_v<T> && SelfHasher<T>);

// Whether a value is hashed as the bytes it occupies.
template <class T>
constexpr bool MemHashable() {
  if constexpr (kSpecialized<T> || json::Record<T> || RecordView<T> || std::is_empty_v<T>) {
    return false;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return true;
  } else if constexpr (IsStdArray<T>::value) {
    return MemHashable<typename T::value_type>();
  } else if constexpr (std::is_bounded_array_v<T>) {
    return MemHashable<std::remove_extent_t<T>>();
  } else if constexpr (std::is_class_v<T>) {
    return std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>;
  } else {
    return false;
  }
}

template <class PM>
struct MemberType;
template <class C, class M>
struct MemberType<M C::*> {
  using type = M;
};

template <class T, class S>
constexpr bool IsRecursive();

template <class Rec, class S, size_t... I>
constexpr bool AnyFieldRecursive(std::index_sequence<I...>) {
  using Fields = decltype(Rec::VdJsonFields());
  using Next = typename PushType<S, Rec>::type;
  return (IsRecursive<typename MemberType<std::tuple_element_t<I, Fields>>::type, Next>() || ...);
}

template <class S, class... E>
constexpr bool AnyRecursive(Types<E...>) {
  return (IsRecursive<E, S>() || ...);
}

// The type arguments of a variant, tuple or pair.
template <class T>
struct ArgsOfT;
template <template <class...> class Tmpl, class... E>
struct ArgsOfT<Tmpl<E...>> {
  using type = Types<E...>;
};
template <class T>
using ArgsOf = typename ArgsOfT<T>::type;

template <class T, class... S>
constexpr bool InStack(Types<S...>) {
  return (std::is_same_v<T, S> || ...);
}

// Whether a walk of T's type graph meets a type already in progress (S):
// only such types can reach a value again, and only they pay for the cycle
// check. Every cycle of types passes through a record.
template <class T, class S>
constexpr bool IsRecursive() {
  using U = std::remove_cv_t<T>;
  if constexpr (json::Record<U>) {
    if constexpr (InStack<U>(S{})) {
      return true;
    } else {
      using Fields = decltype(U::VdJsonFields());
      return AnyFieldRecursive<U, S>(std::make_index_sequence<std::tuple_size_v<Fields>>());
    }
  } else if constexpr (json::detail::IsSideRecord<U>::value) {
    return IsRecursive<typename U::element_type, S>();
  } else if constexpr (kSpecialized<U> || MemHashable<U>()) {
    return false;
  } else if constexpr (RecordView<U>) {
    return IsRecursive<typename ViewTarget<U>::type, S>();
  } else if constexpr (std::is_pointer_v<U>) {
    using E = std::remove_pointer_t<U>;
    if constexpr (std::is_void_v<E> || std::is_function_v<E>) {
      return false;
    } else {
      return IsRecursive<E, S>();
    }
  } else if constexpr (kIs<std::shared_ptr, U> || kIs<std::unique_ptr, U>) {
    return IsRecursive<typename U::element_type, S>();
  } else if constexpr (kIs<std::optional, U> || kIs<json::List, U> || kIs<std::vector, U> ||
                       IsStdArray<U>::value) {
    return IsRecursive<typename U::value_type, S>();
  } else if constexpr (std::is_bounded_array_v<U>) {
    return IsRecursive<std::remove_extent_t<U>, S>();
  } else if constexpr (kIs<opt::Value, U>) {
    return IsRecursive<typename decltype(std::declval<const U&>().GetOk())::first_type, S>();
  } else if constexpr (kIs<json::Map, U> || kIsOrderedOrHashMap<U>) {
    return IsRecursive<typename U::key_type, S>() || IsRecursive<typename U::mapped_type, S>();
  } else if constexpr (kIs<set::Set, U> || kIsOrderedOrHashSet<U>) {
    return IsRecursive<std::remove_cvref_t<decltype(*std::declval<const U&>().begin())>, S>();
  } else if constexpr (kIs<std::variant, U> || kIs<std::tuple, U> || kIs<std::pair, U>) {
    return AnyRecursive<S>(ArgsOf<U>{});
  } else {
    return false;
  }
}

template <class T>
inline constexpr bool kRecursive = IsRecursive<T, Types<>>();

// ---- records

// How a record is hashed: its declared fields in order, adjacent raw-memory
// fields merged into one run. Made once per record type.
struct FieldStep {
  uint32_t offset = 0;
  uint32_t size = 0;                                  // of a raw run
  void (*encode)(State&, const void*) = nullptr;  // nullptr: a raw run
};
struct RecordPlan {
  std::vector<FieldStep> steps;
  void AddRun(size_t offset, size_t size);
  void AddField(size_t offset, void (*encode)(State&, const void*));
};
void EncodeRecord(State& s, const RecordPlan& plan, const void* rec);

template <class T>
void Encode(State& s, const T& v);

template <class M>
void EncodeErased(State& s, const void* p) {
  Encode(s, *static_cast<const M*>(p));
}

template <class T, class M>
void AddFieldStep(RecordPlan& plan, const T& rec, M T::*field) {
  const M& member = rec.*field;
  size_t offset = static_cast<size_t>(reinterpret_cast<const char*>(std::addressof(member)) -
                                      reinterpret_cast<const char*>(std::addressof(rec)));
  if constexpr (std::is_empty_v<M>) {
    return;
  } else if constexpr (MemHashable<M>()) {
    plan.AddRun(offset, sizeof(M));
  } else {
    plan.AddField(offset, &EncodeErased<M>);
  }
}

// Field offsets are the same in every object of a type, so the plan is made
// from the first record hashed.
template <class T>
const RecordPlan& PlanOf(const T& rec) {
  static const RecordPlan plan = [&] {
    RecordPlan p;
    std::apply([&](auto... fields) { (AddFieldStep(p, rec, fields), ...); }, T::VdJsonFields());
    return p;
  }();
  return plan;
}

// ---- composite values

template <class E>
void EncodePointer(State& s, const E* p) {
  if (p == nullptr) {
    s.out->HashUint8(0);
    return;
  }
  if constexpr (kRecursive<E>) {
    if (!s.Enter(p)) return;
    s.out->HashUint8(1);
    Encode(s, *p);
    s.Leave(p);
  } else {
    s.out->HashUint8(1);
    Encode(s, *p);
  }
}

template <class E>
void EncodeElements(State& s, const E* data, size_t n) {
  hashx::Block512& b = *s.out;
  b.HashUint8(1);
  b.HashUint64(n);
  if constexpr (MemHashable<E>()) {
    b.HashBytes({reinterpret_cast<const uint8_t*>(data), n * sizeof(E)});
  } else if constexpr (kRecursive<E>) {
    for (size_t i = 0; i < n; ++i) {
      if (!s.Enter(&data[i])) continue;
      b.HashUint8(1);
      Encode(s, data[i]);
      s.Leave(&data[i]);
    }
  } else {
    for (size_t i = 0; i < n; ++i) Encode(s, data[i]);
  }
}

// Byte 1, the number of entries and the XOR of the entries' digests. An
// entry's digest is a fresh SHA-256 (no seed, no type) of its encoding;
// entry(s, e) encodes one entry into s.out.
template <class Container, class EncodeEntry>
void EncodeUnordered(State& s, const void* identity, bool recursive, const Container& c, EncodeEntry entry) {
  hashx::Block512* outer = s.out;
  if (recursive && !s.Enter(identity)) return;
  Sum acc;
  uint64_t n = 0;
  hashx::Block512& e = s.PushEntry();
  s.out = &e;
  for (const auto& item : c) {
    e.Reset();
    entry(item);
    XorInto(acc, e.Sum());
    ++n;
  }
  s.out = outer;
  s.PopEntry();
  outer->HashUint8(1);
  outer->HashUint64(n);
  outer->HashBytes(acc.sum);
  if (recursive) s.Leave(identity);
}

template <class M>
void EncodeMap(State& s, const void* identity, const M& m) {
  EncodeUnordered(s, identity, kRecursive<M>, m, [&](const auto& kv) {
    Encode(s, kv.first);
    Encode(s, kv.second);
  });
}

template <class C>
void EncodeSet(State& s, const void* identity, const C& c) {
  EncodeUnordered(s, identity, kRecursive<C>, c, [&](const auto& member) { Encode(s, member); });
}

void EncodeJSONValue(State& s, const json::Value& v);

template <class T>
std::string TextOf(const T& v) {
  if constexpr (json::TextMarshaler<T>) {
    return std::string(v.MarshalText());
  } else {
    return std::string(v.String());
  }
}

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
void Encode(State& s, const T& v) {
  hashx::Block512& b = *s.out;
  if constexpr (std::is_same_v<T, platform::Time>) {
    HashTime(b, v);
  } else if constexpr (std::is_same_v<T, net::Addr>) {
    HashAddr(b, v);
  } else if constexpr (std::is_same_v<T, net::AddrPort>) {
    HashAddr(b, v.Address());
    b.HashUint16(v.Port());
  } else if constexpr (std::is_same_v<T, net::Prefix>) {
    HashAddr(b, v.Address());
    b.HashUint8(static_cast<uint8_t>(v.Bits() + 1));
  } else if constexpr (kSpecialized<T>) {
    Hasher h(s);
    v.Hash(h);
  } else if constexpr (json::Record<T>) {
    EncodeRecord(s, PlanOf(v), &v);
  } else if constexpr (json::detail::IsSideRecord<T>::value) {
    Encode(s, v.get());  // absent hashes as its defaults, as it compares
  } else if constexpr (std::is_empty_v<T>) {
    // Holds nothing.
  } else if constexpr (MemHashable<T>()) {
    b.HashBytes({reinterpret_cast<const uint8_t*>(std::addressof(v)), sizeof(T)});
  } else if constexpr (IsStdArray<T>::value || std::is_bounded_array_v<T>) {
    for (const auto& e : v) Encode(s, e);
  } else if constexpr (RecordView<T>) {
    EncodePointer(s, v.get());
  } else if constexpr (std::is_pointer_v<T>) {
    if constexpr (!std::is_void_v<std::remove_pointer_t<T>> && !std::is_function_v<std::remove_pointer_t<T>>) {
      EncodePointer(s, v);
    }
  } else if constexpr (kIs<std::shared_ptr, T> || kIs<std::unique_ptr, T>) {
    EncodePointer(s, v.get());
  } else if constexpr (kIs<std::optional, T>) {
    if (!v) return b.HashUint8(0);
    b.HashUint8(1);
    Encode(s, *v);
  } else if constexpr (kIs<opt::Value, T>) {
    if (!v.IsSet()) return b.HashUint8(0);
    b.HashUint8(1);
    Encode(s, v.GetOk().first);
  } else if constexpr (kIs<std::variant, T>) {
    if (v.valueless_by_exception()) return b.HashUint8(0);
    b.HashUint8(1);
    b.HashUint64(v.index());
    std::visit([&](const auto& alt) { Encode(s, alt); }, v);
  } else if constexpr (kIs<json::Map, T>) {
    if (v.IsNil()) return b.HashUint8(0);
    EncodeMap(s, &v, v.map());
  } else if constexpr (kIsOrderedOrHashMap<T>) {
    EncodeMap(s, &v, v);
  } else if constexpr (kIs<set::Set, T>) {
    if (!v.IsMade()) return b.HashUint8(0);
    EncodeSet(s, &v, v);
  } else if constexpr (kIsOrderedOrHashSet<T>) {
    EncodeSet(s, &v, v);
  } else if constexpr (kIs<json::List, T>) {
    if (v.IsNil()) return b.HashUint8(0);
    EncodeElements(s, v.data(), v.size());
  } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
    b.HashUint8(1);
    b.HashUint64(v.size());
    for (bool e : v) b.HashUint8(e);
  } else if constexpr (kIs<std::vector, T>) {
    EncodeElements(s, v.data(), v.size());
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, json::SharedString>) {
    HashLenString(b, v);
  } else if constexpr (std::is_same_v<T, opt::Bool>) {
    HashLenString(b, v.str());
  } else if constexpr (std::is_same_v<T, json::RawMessage>) {
    HashLenString(b, v.Text());
  } else if constexpr (std::is_same_v<T, json::Value>) {
    EncodeJSONValue(s, v);
  } else if constexpr (kIs<std::pair, T> || kIs<std::tuple, T>) {
    std::apply([&](const auto&... e) { (Encode(s, e), ...); }, v);
  } else if constexpr (kIs<std::function, T>) {
    // Functions have no contents to compare.
  } else if constexpr (json::TextForm<T>) {
    HashLenString(b, TextOf(v));
  } else if constexpr (json::MarshalsJSON<T>) {
    std::string text;
    (void)json::MarshalTo(text, v);  // a value that cannot be written hashes what was written
    HashLenString(b, text);
  } else {
    static_assert(kAlwaysFalse<T>, "deephash: this type has no encoding; give it `void Hash(deephash::Hasher&) const`");
  }
}

}  // namespace detail

template <class T>
void Hasher::Encode(const T& v) {
  detail::Encode(*s_, v);
}

template <class T>
Sum Hash(const T* v) {
  detail::Lease lease;
  detail::State& s = lease.state();
  s.Begin(detail::TypeID<std::remove_cv_t<T>>());
  if (v == nullptr) {
    s.out->HashUint8(0);
  } else {
    s.out->HashUint8(1);
    detail::Encode(s, *v);
  }
  return s.Finish();
}

}  // namespace vd::deephash
