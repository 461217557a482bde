// Label keys: small records whose fields become the labels of a metric family.
//
// A key record lists its label fields once, in declaration order, through a
// function LabelFieldsOf found next to the record:
//
//   struct DropLabels {
//     DropReason Reason;
//     bool operator==(const DropLabels&) const = default;
//   };
//   constexpr auto LabelFieldsOf(const DropLabels*) {
//     return std::tuple{metrics::LabelField("Reason", &DropLabels::Reason)};
//   }
//
// The label name is the field name in lower case, or the explicit name given
// as a third argument. Fields may be text, integers of any width or booleans;
// any other type fails to compile.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "metrics/prom.h"
#include "platform/strings/strings.h"

namespace vd::metrics {

template <class M>
concept LabelValue = std::same_as<M, bool> || std::integral<M> || std::convertible_to<const M&, std::string_view>;

template <class T, class M>
struct LabelFieldDesc {
  std::string_view name;  // the field name
  M T::*member;
  std::string_view prom;  // explicit label name; empty means the lower-cased field name
};

template <class T, class M>
constexpr LabelFieldDesc<T, M> LabelField(std::string_view field_name, M T::*member, std::string_view prom = {}) {
  static_assert(LabelValue<M>, "label key fields must be text, integers or booleans");
  return {field_name, member, prom};
}

template <class T>
concept LabelKey = std::equality_comparable<T> && requires(const T* p) { LabelFieldsOf(p); };

namespace internal {

template <class M>
void AppendValue(std::string& w, const M& v) {
  if constexpr (std::same_as<M, bool>) {
    w += v ? "\"true\"" : "\"false\"";
  } else if constexpr (std::integral<M>) {
    w += '"';
    w += std::to_string(v);
    w += '"';
  } else {
    AppendLabelValue(w, std::string_view(v));
  }
}

template <class M>
size_t HashValue(const M& v) {
  if constexpr (std::integral<M>) {
    return std::hash<M>{}(v);
  } else {
    return std::hash<std::string_view>{}(std::string_view(v));
  }
}

}  // namespace internal

// The label text of a key: "{" name="value" pairs joined by "," "}".
template <LabelKey T>
std::string LabelString(const T& key) {
  std::string w = "{";
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& desc) {
          if (!first) w += ',';
          first = false;
          if (!desc.prom.empty()) {
            w += desc.prom;
          } else {
            for (char c : desc.name) w += platform::strings::LowerByte(c);
          }
          w += '=';
          internal::AppendValue(w, key.*(desc.member));
        };
        (one(f), ...);
        (void)one;  // a key without fields
      },
      LabelFieldsOf(static_cast<const T*>(nullptr)));
  w += '}';
  return w;
}

template <LabelKey T>
struct LabelKeyHash {
  size_t operator()(const T& key) const {
    size_t h = 0;
    std::apply([&](const auto&... f) { ((h = h * 1000003u ^ internal::HashValue(key.*(f.member))), ...); },
               LabelFieldsOf(static_cast<const T*>(nullptr)));
    return h;
  }
};

}  // namespace vd::metrics
