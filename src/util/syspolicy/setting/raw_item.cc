#include "util/syspolicy/setting/raw_item.h"

#include "platform/fmt/fmt.h"

namespace vd::syspolicy::setting {

namespace json = platform::json;

namespace {

// Decodes a scope text into s.
platform::Error DecodeScope(const json::Node& n, PolicyScope& s) {
  if (n.kind() != json::Kind::kString) return platform::NewError("policy scope: want a string");
  return s.UnmarshalText(n.Text());
}

}  // namespace

// ---- Origin.

std::string Origin::String() const {
  if (name_.empty()) return scope_.String();
  return platform::Sprintf("%s (%v)", name_, scope_.String());
}

void Origin::MarshalJSON(json::Writer& w) const {
  w.BeginObject();
  if (!name_.empty()) {
    w.Key("Name");
    w.String(name_);
  }
  w.Key("Scope");
  w.String(scope_.String());
  w.EndObject();
}

platform::Error Origin::UnmarshalJSON(const json::Node& n) {
  if (n.IsNull()) return {};
  if (n.kind() != json::Kind::kObject) return platform::NewError("policy origin: want an object");
  Origin o;
  for (const auto& m : n.Members()) {
    if (m.key == "Name") {
      if (m.value.kind() != json::Kind::kString) return platform::NewError("policy origin: Name is not a string");
      o.name_ = std::string(m.value.Text());
    } else if (m.key == "Scope") {
      if (platform::Error err = DecodeScope(m.value, o.scope_)) return err;
    }
  }
  *this = std::move(o);
  return {};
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
  v_.reset();
  switch (n.kind()) {
    case json::Kind::kString:
      v_ = Value(std::string(n.Text()));
      return {};
    case json::Kind::kNumber: {
      uint64_t u = 0;
      if (platform::Error err = json::Unmarshal(n, u)) return err;
      v_ = Value(u);
      return {};
    }
    case json::Kind::kArray:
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
  if (error_) return platform::Sprintf("Error{%q}%s", error_->text, suffix);
  return platform::Sprintf("%v%s", value_.String(), suffix);
}

void RawItem::MarshalJSON(json::Writer& w) const {
  w.BeginObject();
  if (value_.IsSet()) {
    w.Key("Value");
    value_.MarshalJSON(w);
  }
  if (error_) {
    w.Key("Error");
    w.String(error_->text);
  }
  if (origin_) {
    w.Key("Origin");
    origin_->MarshalJSON(w);
  }
  w.EndObject();
}

platform::Error RawItem::UnmarshalJSON(const json::Node& n) {
  if (n.IsNull()) return {};
  if (n.kind() != json::Kind::kObject) return platform::NewError("policy item: want an object");
  RawItem item;
  for (const auto& m : n.Members()) {
    if (m.key == "Value") {
      if (platform::Error err = item.value_.UnmarshalJSON(m.value)) return err;
    } else if (m.key == "Error") {
      if (m.value.IsNull()) continue;
      if (m.value.kind() != json::Kind::kString) return platform::NewError("policy item: Error is not a string");
      item.error_ = ErrorText{std::string(m.value.Text())};
    } else if (m.key == "Origin") {
      if (m.value.IsNull()) continue;
      setting::Origin o;
      if (platform::Error err = o.UnmarshalJSON(m.value)) return err;
      item.origin_ = std::move(o);
    }
  }
  *this = std::move(item);
  return {};
}

// ---- Deep hashing of items.

void Origin::Hash(deephash::Hasher& h) const {
  h.Encode(name_);
  h.Encode(scope_.Kind());
  h.Encode(scope_.UserID());
  h.Encode(scope_.ProfileID());
}

void RawValue::Hash(deephash::Hasher& h) const {
  if (!v_) return h.HashUint8(0);
  h.HashUint8(1);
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
  if (origin_) return origin_->String();
  return scope_->String();
}

void Summary::MarshalJSON(json::Writer& w) const {
  w.BeginObject();
  if (scope_) {
    w.Key("Scope");
    w.String(scope_->String());
  }
  if (origin_) {
    w.Key("Origin");
    origin_->MarshalJSON(w);
  }
  w.EndObject();
}

platform::Error Summary::UnmarshalJSON(const json::Node& n) {
  if (n.IsNull()) return {};
  if (n.kind() != json::Kind::kObject) return platform::NewError("policy summary: want an object");
  Summary s;
  for (const auto& m : n.Members()) {
    if (m.key == "Scope") {
      if (m.value.IsNull()) continue;
      PolicyScope scope;
      if (platform::Error err = DecodeScope(m.value, scope)) return err;
      s.scope_ = std::move(scope);
    } else if (m.key == "Origin") {
      if (m.value.IsNull()) continue;
      setting::Origin o;
      if (platform::Error err = o.UnmarshalJSON(m.value)) return err;
      s.origin_ = std::move(o);
    }
  }
  *this = std::move(s);
  return {};
}

}  // namespace vd::syspolicy::setting
