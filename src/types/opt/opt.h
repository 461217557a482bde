// Optional values: Bool, a three-state boolean kept as text (unset, "true",
// "false"), and Value<T>, a value that remembers whether it was set. Both are
// plain values with no locking of their own.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"

namespace vd::opt {

// A three-state boolean stored as its text, a shared one (one pointer, as
// records such as a peer's host report hold several). The empty text and
// "unset" are unset; "true" and "false" are set. Any other text reads as
// unset and cannot be encoded.
class Bool {
 public:
  Bool() = default;
  explicit Bool(std::string_view text) : s_(text) {}

  static Bool NewBool(bool b) { return Bool(b ? "true" : "false"); }
  void Set(bool b) { *this = NewBool(b); }
  void Clear() { s_.clear(); }

  // (value, true) for "true" and "false"; (false, false) for everything else.
  std::pair<bool, bool> Get() const {
    if (s_ == "true") return {true, true};
    if (s_ == "false") return {false, true};
    return {false, false};
  }
  // True exactly when the value is set and equals b.
  bool EqualBool(bool b) const {
    auto [v, ok] = Get();
    return ok && v == b;
  }
  // "unset" becomes the empty text; everything else is unchanged.
  Bool Normalized() const { return s_ == "unset" ? Bool() : *this; }

  // null for unset ("" and "unset"), the literals true and false; any other
  // content fails with "invalid opt.Bool value %q".
  void MarshalJSON(platform::json::Writer& w) const;
  // Accepts exactly null ("unset"), true and false; anything else (a string
  // "true" included) fails and leaves the value unchanged.
  platform::Error UnmarshalJSON(const platform::json::Node& n);

  const std::string& str() const { return s_.str(); }
  // Text equality: "" and "unset" differ (compare Normalized values).
  friend bool operator==(const Bool&, const Bool&) = default;

 private:
  platform::json::SharedString s_;
};

template <class T>
class Value;

namespace internal {
template <class T>
concept HasEqual = requires(const T& a, const T& b) {
  { a.Equal(b) } -> std::convertible_to<bool>;
};
}  // namespace internal

// A T that may be unset. The zero Value is unset and holds T{}; while unset,
// the held T means nothing to readers.
template <class T>
class Value {
 public:
  Value() = default;

  static Value ValueOf(T v) {
    Value out;
    out.value_ = std::move(v);
    out.set_ = true;
    return out;
  }

  // When set, the default text form (%v) of the value; when unset,
  // "(empty[T])" with the element type's %T name.
  std::string String() const {
    if (set_) return platform::Sprintf("%v", value_);
    return platform::Sprintf("(empty[%T])", T{});
  }

  // null when unset; otherwise the value as its own type writes it.
  void MarshalJSON(platform::json::Writer& w) const {
    if (!set_) return w.Null();
    platform::json::Encode(w, value_);
  }
  // null gives the zero Value (unset, T{}); otherwise the Value becomes set
  // first and the value is decoded in place: a decoding error is returned as
  // it is and leaves the Value set.
  platform::Error UnmarshalJSON(const platform::json::Node& n) {
    if (n.IsNull()) {
      *this = Value();
      return platform::Error();
    }
    set_ = true;
    return platform::json::Unmarshal(n, value_);
  }
  // The zero Value (unset, holding T{}): what a field declared OmitZero
  // leaves out.
  bool IsZero() const {
    if (set_) return false;
    if constexpr (std::equality_comparable<T>) {
      return value_ == T{};
    } else {
      return true;
    }
  }

  // (the held value, whether it is set).
  std::pair<T, bool> GetOk() const { return {value_, set_}; }
  bool IsSet() const { return set_; }

  // Unequal when one is set and the other not; equal when both are unset,
  // whatever they hold; otherwise T's own Equal when it has one, else ==.
  bool Equal(const Value& other) const {
    if (set_ != other.set_) return false;
    if (!set_) return true;
    if constexpr (internal::HasEqual<T>) {
      return value_.Equal(other.value_);
    } else if constexpr (std::equality_comparable<T>) {
      return value_ == other.value_;
    } else {
      return false;
    }
  }

 private:
  T value_{};
  bool set_ = false;
};

template <class T>
Value<T> ValueOf(T v) {
  return Value<T>::ValueOf(std::move(v));
}

}  // namespace vd::opt
