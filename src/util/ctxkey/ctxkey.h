// Typed keys for request-scoped context values, with a name and a default.
//
//   inline const auto kReason = ctxkey::Key<std::string>::New("X-Veldrosin-Reason");
//   ctx = kReason.WithValue(ctx, "user request");
//   std::string why = kReason.Value(ctx);
//
// Each New makes a distinct key, even for the same name and type. A zero Key
// (default-constructed) has no name and no default; all zero keys of one
// element type share one slot, named after the type.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/context/context.h"
#include "platform/fmt/fmt.h"

namespace vd::ctxkey {

template <class T>
class Key {
 public:
  Key() = default;

  // A new key. An empty name becomes the element type's name. The default is
  // kept only when it is a valid, non-zero value (a non-empty function, a
  // value unequal to T{}).
  static Key New(std::string name, T def = T{}) {
    Key k;
    if (name.empty()) name = std::string(platform::TypeName<T>::Name());
    k.slot_ = std::make_shared<const platform::ContextKey<T>>(std::move(name));
    if (IsNonZero(def)) k.def_ = std::make_shared<const T>(std::move(def));
    return k;
  }

  // A child of parent carrying v under this key.
  platform::Context WithValue(const platform::Context& parent, T v) const {
    return platform::WithValue(parent, Slot(), std::move(v));
  }
  // (the value, true) when ctx or an ancestor carries one; otherwise (the
  // default, or T{} without one, false).
  std::pair<T, bool> ValueOk(const platform::Context& ctx) const {
    if (const T* v = ctx.Value(Slot())) return {*v, true};
    return {def_ ? *def_ : T{}, false};
  }
  T Value(const platform::Context& ctx) const { return ValueOk(ctx).first; }
  // The key's name; the element type's name for a zero key.
  std::string String() const { return Slot().name(); }

 private:
  static bool IsNonZero(const T& v) {
    if constexpr (std::equality_comparable<T>) {
      return !(v == T{});
    } else if constexpr (std::is_constructible_v<bool, const T&>) {
      return static_cast<bool>(v);
    } else {
      return true;
    }
  }
  const platform::ContextKey<T>& Slot() const {
    if (slot_) return *slot_;
    static const platform::ContextKey<T> zero{std::string(platform::TypeName<T>::Name())};
    return zero;
  }

  std::shared_ptr<const platform::ContextKey<T>> slot_;  // identity of the key
  std::shared_ptr<const T> def_;
};

}  // namespace vd::ctxkey
