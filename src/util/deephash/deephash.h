// Deep hashing: a 32-byte SHA-256 digest of everything a value holds,
// following pointers, lists, maps and variants, so that values with equal
// contents get equal sums and different contents different sums.
//
// Sums are compared only with sums of the same process: a seed taken from the
// clock at the first hash and process-local type identities are mixed in, so
// the same content hashes differently in another run. Never store or send a
// Sum.
//
// Encoders are chosen at compile time: integers, floating point (by bit
// pattern), booleans and enumerations by their bytes; strings with their
// length; std::vector and json::List (absent: byte 0) with their length;
// std::array element by element; std::optional, std::shared_ptr,
// std::unique_ptr and raw pointers (absent: byte 0; a pointer back to a value
// being hashed encodes as byte 2 and its depth, so cycles end); maps
// (std::map, std::unordered_map, json::Map) by the XOR of their entries'
// digests, so order does not matter; std::variant by the alternative's type
// and value; std::pair and std::tuple member by member; platform Time (instant
// and offset, not the monotonic reading) and Addr. Any other type hashes
// itself through a member `void Hash(deephash::Hasher&) const`, encoding its
// fields with Hasher::Encode.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/list.h"
#include "platform/net/addr.h"
#include "platform/time/time.h"
#include "util/hashx/hashx.h"

namespace vd::deephash {

struct Sum {
  std::array<uint8_t, 32> sum{};
  // 64 lower-case hexadecimal digits.
  std::string String() const;
  friend bool operator==(const Sum&, const Sum&) = default;
};

class Hasher;

namespace internal {
// A distinct 64-bit identity per type, for this process.
template <class T>
inline const char kTypeTag = 0;
template <class T>
uint64_t TypeID() {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&kTypeTag<std::remove_cv_t<T>>));
}
uint64_t Seed();

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<platform::json::List<T>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsStdMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsJsonMap : std::false_type {};
template <class K, class V>
struct IsJsonMap<platform::json::Map<K, V>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};
template <class T>
struct IsTupleLike : std::false_type {};
template <class A, class B>
struct IsTupleLike<std::pair<A, B>> : std::true_type {};
template <class... A>
struct IsTupleLike<std::tuple<A...>> : std::true_type {};

// Values hashed as the bytes they lie in memory as (little-endian here).
template <class T>
inline constexpr bool kMemHashable = std::is_arithmetic_v<T> || std::is_enum_v<T>;
}  // namespace internal

// What a self-hashing type receives: appends to the running hash.
class Hasher {
 public:
  explicit Hasher(hashx::Block512& b) : b_(b) {}

  void HashUint8(uint8_t v) { b_.HashUint8(v); }
  void HashUint16(uint16_t v) { b_.HashUint16(v); }
  void HashUint32(uint32_t v) { b_.HashUint32(v); }
  void HashUint64(uint64_t v) { b_.HashUint64(v); }
  void HashBytes(std::span<const uint8_t> b) { b_.HashBytes(b); }
  void HashString(std::string_view s) { b_.HashString(s); }

  // Appends v's encoding with the encoder of its type.
  template <class T>
  void Encode(const T& v);

 private:
  // The addresses being hashed, with the depth at which each was entered.
  bool Enter(const void* p) {
    for (size_t i = 0; i < stack_.size(); ++i) {
      if (stack_[i] == p) {
        HashUint8(2);
        HashUint64(i);
        return false;
      }
    }
    stack_.push_back(p);
    return true;
  }
  void Leave() { stack_.pop_back(); }

  template <class P>
  void EncodePointee(const P* p) {
    if (p == nullptr) return HashUint8(0);
    if (!Enter(p)) return;
    HashUint8(1);
    Encode(*p);
    Leave();
  }
  template <class M>
  void EncodeMapEntries(const M& m);

  hashx::Block512& b_;
  std::vector<const void*> stack_;
};

template <class T>
void Hasher::Encode(const T& v) {
  using namespace internal;
  if constexpr (std::is_same_v<T, platform::Time>) {
    HashUint64(static_cast<uint64_t>(v.Unix()));
    HashUint32(static_cast<uint32_t>(v.Nanosecond()));
    HashUint32(static_cast<uint32_t>(v.OffsetSeconds()));
  } else if constexpr (std::is_same_v<T, platform::net::Addr>) {
    if (!v.IsValid()) return HashUint64(0);
    if (v.Is4()) {
      HashUint64(4);
      const auto b = v.As4();
      HashBytes(b);
      return;
    }
    HashUint64(16 + v.Zone().size());
    const auto b = v.As16();
    HashBytes(b);
    HashString(v.Zone());
  } else if constexpr (requires(Hasher& h) { v.Hash(h); }) {
    v.Hash(*this);
  } else if constexpr (kMemHashable<T>) {
    HashBytes({reinterpret_cast<const uint8_t*>(&v), sizeof(T)});
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    HashUint64(v.size());
    HashString(v);
  } else if constexpr (IsStdArray<T>::value) {
    for (const auto& e : v) Encode(e);
  } else if constexpr (IsVector<T>::value || IsList<T>::value) {
    if constexpr (IsList<T>::value) {
      if (v.IsNil()) return HashUint8(0);
    }
    HashUint8(1);
    HashUint64(v.size());
    using E = typename T::value_type;
    if constexpr (kMemHashable<E> && !std::is_same_v<E, bool>) {
      HashBytes({reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(E)});
    } else {
      for (const auto& e : v) Encode(e);
    }
  } else if constexpr (IsOptional<T>::value) {
    EncodePointee(v ? &*v : nullptr);
  } else if constexpr (IsSmartPtr<T>::value) {
    EncodePointee(v.get());
  } else if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>) {
    EncodePointee(v);
  } else if constexpr (IsStdMap<T>::value) {
    EncodeMapEntries(v);
  } else if constexpr (IsJsonMap<T>::value) {
    if (v.IsNil()) return HashUint8(0);
    EncodeMapEntries(v.map());
  } else if constexpr (IsVariant<T>::value) {
    if (v.valueless_by_exception()) return HashUint8(0);
    HashUint8(1);
    std::visit(
        [&](const auto& alt) {
          HashUint64(TypeID<std::decay_t<decltype(alt)>>());
          Encode(alt);
        },
        v);
  } else if constexpr (IsTupleLike<T>::value) {
    std::apply([&](const auto&... fields) { (Encode(fields), ...); }, v);
  } else {
    static_assert(sizeof(T) == 0, "no deep-hash encoding: give the type a `void Hash(deephash::Hasher&) const`");
  }
}

// Byte 1, the entry count, then the XOR of every entry's digest (SHA-256 of
// the key's and the value's encodings, from a fresh state without seed).
template <class M>
void Hasher::EncodeMapEntries(const M& m) {
  HashUint8(1);
  HashUint64(m.size());
  std::array<uint8_t, 32> acc{};
  hashx::Block512 entry;
  for (const auto& [k, val] : m) {
    entry.Reset();
    Hasher eh(entry);
    eh.stack_ = stack_;  // the entry shares the outer visit stack
    eh.Encode(k);
    eh.Encode(val);
    const auto d = entry.Sum();
    for (size_t i = 0; i < acc.size(); ++i) acc[i] ^= d[i];
  }
  HashBytes(acc);
}

// The Sum of the value v points to (v may be null).
template <class T>
Sum Hash(const T* v) {
  hashx::Block512 b;
  b.HashUint64(internal::Seed());
  b.HashUint64(internal::TypeID<T>());
  Hasher h(b);
  if (v == nullptr) {
    h.HashUint8(0);
  } else {
    h.HashUint8(1);
    h.Encode(*v);
  }
  return Sum{b.Sum()};
}

}  // namespace vd::deephash
