/*
 * Renders policy values, items, origins and summaries as text, moves values to and from JSON, and
 * feeds items to the deep hasher. The code for values visits the variant and picks a form by the
 * held type, after checking that a value is present. An item's text and hash are built from those
 * of its value and origin, so a change to either carries through to the item.
 */
#include "util/syspolicy/setting/raw_item.h"

#include "platform/fmt/fmt.h"

namespace vd::syspolicy::setting {

namespace json = platform::json;

// ---- Origin.

std::string Origin::String() const {
  if (name_.empty()) return scope_.String();
  return platform::Sprintf("%s (%v)", name_, scope_.String());
}

// ---- RawValue.

std::string RawValue::String() const {
  if (!v_) return "(empty[<nil>])";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, PreferenceOption> || std::is_same_v<T, Visibility>) {
          return v.String();
        } else if constexpr (std::is_same_v<T, json::List<std::string>>) {
          return platform::Sprintf("%v", v.vec());
        } else {
          return platform::Sprintf("%v", v);
        }
      },
      *v_);
}

void RawValue::MarshalJSON(json::Writer& w) const {
  if (!v_) {
    w.Null();
    return;
  }
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, json::List<std::string>>) {
          json::Encode(w, v);
        } else if constexpr (std::is_same_v<T, platform::Duration>) {
          w.String(v.String());
        } else {
          w.String(v.String());
        }
      },
      *v_);
}

platform::Error RawValue::UnmarshalJSON(const json::Node& n) {
  // Cleared before decoding because the error returns below come ahead of any assignment and would
  // otherwise keep the old value.
  v_.reset();
  switch (n.kind()) {
    case json::Kind::kString:
      v_ = Value(std::string(n.Text()));
      return {};
    case json::Kind::kNumber: {
      uint64_t u = 0;
      // The unsigned target makes -1 and 1.5 fail here.
      if (platform::Error err = json::Unmarshal(n, u)) return err;
      v_ = Value(u);
      return {};
    }
    case json::Kind::kArray:
    // JSON null becomes a set value holding an empty list, so an unset value written as null does
    // not read back as unset.
    case json::Kind::kNull: {
      json::List<std::string> list;
      if (platform::Error err = json::Unmarshal(n, list)) return err;
      v_ = Value(std::move(list));
      return {};
    }
    case json::Kind::kBool:
      v_ = Value(n.Bool());
      return {};
    case json::Kind::kObject:
      return platform::Errorf("unexpected token: %v", '{');
  }
  return platform::NewError("unexpected token");
}

// ---- RawItem.

std::string RawItem::String() const {
  std::string suffix;
  if (origin_) suffix = platform::Sprintf(" - {%v}", origin_->String());
  // An error hides the value in the text, though the item still holds it.
  if (error_) return platform::Sprintf("Error{%q}%s", error_->text, suffix);
  return platform::Sprintf("%v%s", value_.String(), suffix);
}

// ---- Deep hashing of items.

void Origin::Hash(deephash::Hasher& h) const {
  // Covers the name and the three parts of the scope, the same data that equality compares; a new
  // field belongs in both.
  h.Encode(name_);
  h.Encode(scope_.Kind());
  h.Encode(scope_.UserID());
  h.Encode(scope_.ProfileID());
}

void RawValue::Hash(deephash::Hasher& h) const {
  if (!v_) return h.HashUint8(0);
  h.HashUint8(1);
  // The alternative's index keeps equal payloads of different types apart: the number 5 goes in
  // with index 1, a duration of 5 ns with index 6. Reordering the variant therefore changes the
  // hashes.
  h.HashUint64(v_->index());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, PreferenceOption>) {
          h.HashUint8(v.value());
        } else if constexpr (std::is_same_v<T, Visibility>) {
          h.HashUint8(static_cast<uint8_t>(v.value()));
        } else if constexpr (std::is_same_v<T, platform::Duration>) {
          h.HashUint64(static_cast<uint64_t>(v.Nanoseconds()));
        } else {
          h.Encode(v);
        }
      },
      *v_);
}

void RawItem::Hash(deephash::Hasher& h) const {
  value_.Hash(h);
  if (error_) {
    // The leading 1 or 0 marks whether the part is present, so a missing error differs from an
    // empty error text.
    h.HashUint8(1);
    h.Encode(error_->text);
  } else {
    h.HashUint8(0);
  }
  if (origin_) {
    h.HashUint8(1);
    origin_->Hash(h);
  } else {
    h.HashUint8(0);
  }
}

// ---- Summary.

std::string Summary::String() const {
  if (IsEmpty()) return "{Empty}";
  // The origin comes first because its text already includes a scope; with no origin, the
  // emptiness check guarantees that scope_ is set.
  if (origin_) return origin_->String();
  return scope_->String();
}

}  // namespace vd::syspolicy::setting
