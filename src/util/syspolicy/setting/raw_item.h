// Raw policy values and items, their origins, and snapshot summaries, with
// their text and JSON forms. Origins, items and summaries are records: their
// JSON members are the declared ones (left out when zero), read as every
// record is read (names matched exactly, then ignoring case; members the
// input lacks keep their value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "util/deephash/deephash.h"
#include "util/syspolicy/setting/policy_scope.h"
#include "util/syspolicy/setting/types.h"

namespace vd::syspolicy::setting {

// Where a value came from: a source's name (may be empty) and its scope.
class Origin {
 public:
  Origin() = default;
  explicit Origin(PolicyScope scope, std::string name = "") : name_(std::move(name)), scope_(std::move(scope)) {}
  const std::string& Name() const { return name_; }
  const PolicyScope& Scope() const { return scope_; }
  // The scope's text, or "name (scope)".
  std::string String() const;
  void Hash(deephash::Hasher& h) const;
  friend bool operator==(const Origin&, const Origin&) = default;

 private:
  std::string name_;
  PolicyScope scope_;

 public:
  VD_JSON_RECORD_BASE(Origin, (name_, "Name", OmitZero), (scope_, "Scope"))
};

// An optional value of one of the setting types.
class RawValue {
 public:
  using Value = std::variant<bool, uint64_t, std::string, platform::json::List<std::string>, PreferenceOption,
                             Visibility, platform::Duration>;

  RawValue() = default;  // unset
  template <class T>
    requires std::is_constructible_v<Value, T>
  explicit RawValue(T v) : v_(Value(std::move(v))) {}

  bool IsSet() const { return v_.has_value(); }
  // The held value; nothing when unset.
  const std::optional<Value>& Get() const { return v_; }

  // The value's own text when set, "(empty[<nil>])" when not.
  std::string String() const;
  // null when unset; the value otherwise (options and visibilities as
  // text, durations as their text).
  void MarshalJSON(platform::json::Writer& w) const;
  // By the JSON kind: string, number (unsigned 64-bit), array or null (list
  // of strings), true/false; an object fails with "unexpected token: {". A
  // failure leaves the value unset.
  platform::Error UnmarshalJSON(const platform::json::Node& n);
  void Hash(deephash::Hasher& h) const;
  friend bool operator==(const RawValue&, const RawValue&) = default;

 private:
  std::optional<Value> v_;
};

// One setting's state in a snapshot.
class RawItem {
 public:
  RawItem() = default;
  RawItem(RawValue value, std::optional<ErrorText> err, std::optional<setting::Origin> origin)
      : value_(std::move(value)), error_(std::move(err)), origin_(std::move(origin)) {}

  const RawValue& Value() const { return value_; }
  // The error text as an error; none when there is none.
  platform::Error Error() const { return error_ ? error_->AsError() : platform::Error(); }
  const std::optional<ErrorText>& ErrorTextOf() const { return error_; }
  const std::optional<setting::Origin>& Origin() const { return origin_; }

  // "value - {origin}" or "Error{\"text\"} - {origin}".
  std::string String() const;
  void Hash(deephash::Hasher& h) const;
  friend bool operator==(const RawItem&, const RawItem&) = default;

 private:
  RawValue value_;
  std::optional<ErrorText> error_;
  std::optional<setting::Origin> origin_;

 public:
  VD_JSON_RECORD_BASE(RawItem, (value_, "Value", OmitZero), (error_, "Error", OmitZero), (origin_, "Origin", OmitZero))
};

// An item with the value set.
template <class T>
RawItem RawItemWith(T value, std::optional<ErrorText> err, std::optional<Origin> origin) {
  return RawItem(RawValue(std::move(value)), std::move(err), std::move(origin));
}

// What a snapshot is about: an optional scope and an optional origin.
class Summary {
 public:
  const std::optional<PolicyScope>& Scope() const { return scope_; }
  const std::optional<setting::Origin>& Origin() const { return origin_; }
  bool IsEmpty() const { return !scope_ && !origin_; }

  // Summary options: a scope sets the scope; an origin sets the origin and,
  // when there is no scope yet, the scope to the origin's; a summary
  // replaces the whole summary.
  void Apply(const PolicyScope& s) { scope_ = s; }
  void Apply(const setting::Origin& o) {
    origin_ = o;
    if (!scope_) scope_ = o.Scope();
  }
  void Apply(const Summary& s) { *this = s; }

  // "{Empty}", the origin's text, or the scope's text.
  std::string String() const;
  friend bool operator==(const Summary&, const Summary&) = default;

 private:
  std::optional<PolicyScope> scope_;
  std::optional<setting::Origin> origin_;

 public:
  VD_JSON_RECORD_BASE(Summary, (scope_, "Scope", OmitZero), (origin_, "Origin", OmitZero))
};

// An empty summary with the options applied in order.
template <class... Opts>
Summary SummaryWith(const Opts&... opts) {
  Summary s;
  (s.Apply(opts), ...);
  return s;
}

}  // namespace vd::syspolicy::setting
