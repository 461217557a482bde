// Declaring a record once.
//
// Inside the struct, after its members, list the fields that make up the
// record's data:
//
//   struct UserProfile {
//     int64_t ID = 0;
//     std::string LoginName;
//     std::string ProfilePicURL;
//     List<std::string> Groups;
//     VD_JSON_RECORD(UserProfile,
//       (ID),                                   // key = the field's name
//       (LoginName),
//       (ProfilePicURL, "ProfilePicURL", OmitEmpty),
//       (Groups, OmitEmpty, Tag("metric", "groups")))
//   };
//
// Each entry is (Field [, "key"] [, options...]). Options:
//   OmitEmpty     left out when false, 0, "", a nil or empty list, map or byte
//                 string, a nil optional or pointer, a zero Duration, a null
//                 Value, or when the type's IsEmpty() says so (IDs); on a
//                 type with no notion of empty (records, times, keys,
//                 addresses, fixed-size arrays) it does not compile
//   OmitZero      left out when the zero value: IsZero() when the type has it
//                 (times), a nil list or map (an empty one is written), a nil
//                 optional, else == T{}; a type with none does not compile
//   Base64        a std::string holding bytes, written as base64 text
//   DurationText  a Duration written as text ("1h2m3s"), read as text or number
//   Embed         a record field whose members are written into this record's
//                 object (the outer record's own members win on a name clash);
//                 also a SideRecord<T> field (side_record.h), whose record is
//                 allocated only when one of its fields is set
//   ShallowClone  Clone copies the field as is (shared pointers stay shared)
//   Tag(n, v)     an extra tag for other writers (up to four per field)
// The key "-" keeps the field out of JSON.
//
// VD_JSON_RECORD gives the record:
//   - JSON encode/decode (json.h's Marshal, MarshalIndent, Unmarshal), members
//     in declaration order; unknown members are ignored unless the record has
//     `static constexpr json::RecordOptions kJSONOptions{.disallow_unknown = true};`
//     (declared before the macro); member names match exactly first, then
//     ignoring ASCII case;
//   - `Clone()`: a deep copy (shared pointers are copied too, except fields
//     marked ShallowClone);
//   - `operator==`: field by field, nil and empty lists and maps different;
//   - `Type::View`: a read-only view with one accessor per field, named after
//     the field, each returning json::ViewOf(field) (records as their View,
//     lists as ListView, maps as MapView, strings as string_view); plus
//     valid(), get() and AsStruct() (a deep copy). The helpers are lower case
//     so that they never collide with a field's name. A view made from a
//     shared_ptr (json::NewView) owns its record and can be stored and handed
//     to other threads; one made from a plain pointer (json::ViewOf, and every
//     accessor's nested view) is valid while that record lives. The record
//     must not change while views of it exist: change a Clone, view that.
//     Equal (and ==) compare the shown records with the record's own Equal,
//     else ==; MarshalJSON writes the record or null for an empty view;
//     UnmarshalJSON decodes into a new record the view owns, and fails with
//     "already initialized" when the view already shows one. Views are
//     copied, not cloned, by Clone: a record field that holds a view shares
//     the viewed record.
//   - `VdJsonFields()`: a constexpr std::tuple of the declared fields' member
//     pointers, in declaration order, for walks over a record's fields that
//     need their types (deep hashing). It is a template so that only the
//     files that walk a record pay for the tuple's instantiation, not every
//     file that includes the record.
// VD_JSON_RECORD_BASE gives everything but Clone and operator==, for records
// that write their own (json::DeclaredClone and json::DeclaredEqual with a
// list of fields to skip help there).
//
// Only declared fields take part in JSON, equality and views; Clone copies the
// whole struct and then deep-copies the declared fields. At most 255 fields.
#pragma once

#include <concepts>
#include <memory>
#include <tuple>

#include "platform/json/codec.h"
#include "platform/json/side_record.h"
#include "platform/json/view.h"

namespace vd::platform::json::detail {

template <class T>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
  using Class = C;
  using Type = M;
};

template <auto PM>
void* MemberOf(void* record) {
  using C = typename MemberPointer<decltype(PM)>::Class;
  return &(static_cast<C*>(record)->*PM);
}

template <class M>
void EncodeThunk(Writer& w, const void* m, uint32_t flags) {
  Encode(w, *static_cast<const M*>(m), flags);
}
template <class M>
void DecodeThunk(Decoder& d, const Node& n, void* m, uint32_t flags) {
  Decode(d, n, *static_cast<M*>(m), flags);
}
// Whether a field declared with flags (OmitEmpty and/or OmitZero) is left out.
template <class M, uint32_t kFlags>
bool OmitThunk(const void* m) {
  const M& v = *static_cast<const M*>(m);
  if constexpr (kFlags & kOmitEmpty) {
    if (IsEmptyValue(v)) return true;
  }
  if constexpr (kFlags & kOmitZero) {
    if (IsZeroValue(v)) return true;
  }
  return false;
}
template <class M>
bool EqualThunk(const void* a, const void* b) {
  return DeepEqual(*static_cast<const M*>(a), *static_cast<const M*>(b));
}
template <class M>
void DeepCopyThunk(const void* src, void* dst) {
  DeepenCopy(*static_cast<const M*>(src), *static_cast<M*>(dst));
}
template <class M>
const RecordInfo& EmbeddedThunk() {
  return M::VdJsonRecord();
}
template <class M>
const void* SideReadThunk(const void* m) {
  return &static_cast<const M*>(m)->get();
}
template <class M>
void* SideWriteThunk(void* m) {
  return &static_cast<M*>(m)->mut();
}

// Spec is the declaration's options as a captureless lambda, so that they
// are a constant here: a field whose type cannot honour them is refused when
// the record is compiled.
template <auto PM, class Spec>
constexpr FieldDecl MakeField(std::string_view name, Spec) {
  using M = typename MemberPointer<decltype(PM)>::Type;
  constexpr FieldSpec fspec = Spec{}();
  static_assert(!(fspec.flags & kOmitEmpty) || HasEmptyForm<M>,
                "OmitEmpty on a field whose type has no notion of empty (a record, time, key, address or "
                "fixed-size array): drop it to always write the field, or declare OmitZero");
  static_assert(!(fspec.flags & kOmitZero) || HasZeroForm<M>,
                "OmitZero on a field whose type has no zero test: give the type IsZero() or ==");
  FieldDecl f;
  f.name = name;
  f.member = &MemberOf<PM>;
  f.fspec = fspec;
  f.encode = &EncodeThunk<M>;
  f.decode = &DecodeThunk<M>;
  constexpr uint32_t kOmit = fspec.flags & (kOmitEmpty | kOmitZero);
  if constexpr (kOmit != 0) f.omit = &OmitThunk<M, kOmit>;
  f.equal = &EqualThunk<M>;
  if (kNeedsDeepCopy<M> && !(fspec.flags & kShallowClone)) f.deep_copy = &DeepCopyThunk<M>;
  if constexpr (Record<M>) f.embedded = &EmbeddedThunk<M>;
  if constexpr (IsSideRecord<M>::value) {
    static_assert(fspec.flags & kEmbed, "a SideRecord field is declared with Embed");
    f.embedded = &EmbeddedThunk<typename M::element_type>;
    f.side_read = &SideReadThunk<M>;
    f.side_write = &SideWriteThunk<M>;
  }
  return f;
}

// What a record's View compares with: the record's own Equal when it has
// one (some records have their own rule, such as nil and empty lists being
// equal), else ==, else the declared fields. Two empty views are equal.
template <class T>
bool ViewsEqual(const T* a, const T* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  if constexpr (requires { { a->Equal(*b) } -> std::convertible_to<bool>; }) {
    return a->Equal(*b);
  } else if constexpr (std::equality_comparable<T>) {
    return *a == *b;
  } else {
    return RecordEqual(T::VdJsonRecord(), a, b, {});
  }
}

inline const Error ErrViewAlreadyInitialized = NewError("already initialized");

// Decodes n into a new record that the view then shows (and owns). A view
// that already shows a record is not changed ("already initialized"); on a
// decode error it stays empty.
template <class T>
Error UnmarshalView(const Node& n, std::shared_ptr<const T>& own) {
  if (own.get() != nullptr) return ErrViewAlreadyInitialized;
  auto rec = std::make_shared<T>();
  Decoder d;
  Decode(d, n, *rec);
  if (d.error()) return d.error();
  own = std::move(rec);
  return {};
}

template <class T>
RecordOptions OptionsOf() {
  if constexpr (requires { T::kJSONOptions; }) {
    return T::kJSONOptions;
  } else {
    return RecordOptions{};
  }
}

}  // namespace vd::platform::json::detail

// ---- preprocessor iteration over the field list (up to 255 entries)

#define VD_PP_PARENS ()
#define VD_PP_EXPAND(...) VD_PP_EXPAND4(VD_PP_EXPAND4(VD_PP_EXPAND4(VD_PP_EXPAND4(__VA_ARGS__))))
#define VD_PP_EXPAND4(...) VD_PP_EXPAND3(VD_PP_EXPAND3(VD_PP_EXPAND3(VD_PP_EXPAND3(__VA_ARGS__))))
#define VD_PP_EXPAND3(...) VD_PP_EXPAND2(VD_PP_EXPAND2(VD_PP_EXPAND2(VD_PP_EXPAND2(__VA_ARGS__))))
#define VD_PP_EXPAND2(...) VD_PP_EXPAND1(VD_PP_EXPAND1(VD_PP_EXPAND1(VD_PP_EXPAND1(__VA_ARGS__))))
#define VD_PP_EXPAND1(...) __VA_ARGS__
#define VD_PP_FOR_EACH(macro, ...) __VA_OPT__(VD_PP_EXPAND(VD_PP_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define VD_PP_FOR_EACH_STEP(macro, a1, ...) macro(a1) __VA_OPT__(VD_PP_FOR_EACH_AGAIN VD_PP_PARENS(macro, __VA_ARGS__))
#define VD_PP_FOR_EACH_AGAIN() VD_PP_FOR_EACH_STEP

#define VD_JSON_FIELD_ENTRY(entry) VD_JSON_FIELD_ENTRY_I entry,
#define VD_JSON_FIELD_ENTRY_I(Field, ...)                                       \
  ::vd::platform::json::detail::MakeField<&VdJsonOf::Field>(#Field, [] {       \
    using namespace ::vd::platform::json::opts;                             \
    return ::vd::platform::json::FieldSpec{__VA_ARGS__};                    \
  })

#define VD_JSON_FIELD_POINTER(entry) VD_JSON_FIELD_POINTER_I entry,
#define VD_JSON_FIELD_POINTER_I(Field, ...) &VdJsonFieldsOf::Field

#define VD_JSON_VIEW_ACCESSOR(entry) VD_JSON_VIEW_ACCESSOR_I entry
#define VD_JSON_VIEW_ACCESSOR_I(Field, ...) \
  decltype(auto) Field() const { return ::vd::platform::json::ViewOf(own_.get()->Field); }

#define VD_JSON_RECORD_BASE(Type, ...)                                                                 \
  using VdJsonSelf = Type;                                                                             \
  template <class VdJsonOf = VdJsonSelf>                                                               \
  static const ::vd::platform::json::RecordInfo& VdJsonRecord() {                                      \
    static constexpr ::vd::platform::json::FieldDecl kFields[] = {                                     \
        VD_PP_FOR_EACH(VD_JSON_FIELD_ENTRY, __VA_ARGS__)::vd::platform::json::FieldDecl{}};             \
    static const ::vd::platform::json::RecordInfo info = ::vd::platform::json::detail::BuildRecord(    \
        #Type, kFields, ::vd::platform::json::detail::OptionsOf<VdJsonOf>());                          \
    return info;                                                                                       \
  }                                                                                                    \
  template <class VdJsonFieldsOf = VdJsonSelf>                                                         \
  static constexpr auto VdJsonFields() {                                                               \
    return ::std::tuple{VD_PP_FOR_EACH(VD_JSON_FIELD_POINTER, __VA_ARGS__)};                           \
  }                                                                                                    \
  class View {                                                                                         \
   public:                                                                                             \
    View() = default;                                                                                  \
    /* A view of a plain pointer holds it without an owner (no count). */                             \
    explicit View(const Type* p) : own_(::std::shared_ptr<const Type>(), p) {}                        \
    explicit View(std::shared_ptr<const Type> p) : own_(std::move(p)) {}                               \
    bool valid() const { return own_.get() != nullptr; }                                               \
    const Type* get() const { return own_.get(); }                                                     \
    template <class VdJsonOf = Type>                                                                   \
    VdJsonOf AsStruct() const {                                                                        \
      return get() ? ::vd::platform::json::DeepCopy(*static_cast<const VdJsonOf*>(get())) : VdJsonOf{};  \
    }                                                                                                  \
    template <class VdJsonOf = Type>                                                                   \
    void MarshalJSON(::vd::platform::json::Writer& w) const {                                          \
      get() ? ::vd::platform::json::Encode(w, *static_cast<const VdJsonOf*>(get())) : w.Null();          \
    }                                                                                                  \
    template <class VdJsonOf = Type>                                                                   \
    ::vd::platform::Error UnmarshalJSON(const ::vd::platform::json::Node& n) {                         \
      return ::vd::platform::json::detail::UnmarshalView<VdJsonOf>(n, own_);                            \
    }                                                                                                  \
    template <class VdJsonOf = Type>                                                                   \
    bool Equal(const View& o) const {                                                                  \
      return ::vd::platform::json::detail::ViewsEqual<VdJsonOf>(get(), o.get());                        \
    }                                                                                                  \
    template <class VdJsonView>                                                                        \
      requires ::std::same_as<VdJsonView, View>                                                        \
    [[maybe_unused]] friend bool operator==(const VdJsonView& a, const VdJsonView& b) {                \
      return a.Equal(b);                                                                               \
    }                                                                                                  \
    VD_PP_FOR_EACH(VD_JSON_VIEW_ACCESSOR, __VA_ARGS__)                                                 \
   private:                                                                                            \
    /* The record shown; its owner when the view owns it. One pointer pair. */                        \
    std::shared_ptr<const Type> own_;                                                                  \
  };

#define VD_JSON_RECORD(Type, ...)                                                              \
  VD_JSON_RECORD_BASE(Type, __VA_ARGS__)                                                       \
  using VdJsonDeclaredClone = void;                                                            \
  template <class VdJsonOf = Type>                                                             \
  VdJsonOf Clone() const {                                                                     \
    return ::vd::platform::json::DeclaredClone(static_cast<const VdJsonOf&>(*this));           \
  }                                                                                            \
  template <class VdJsonOf>                                                                    \
    requires ::std::same_as<VdJsonOf, Type>                                                    \
  [[maybe_unused]] friend bool operator==(const VdJsonOf& a, const VdJsonOf& b) {              \
    return ::vd::platform::json::DeclaredEqual(a, b);                                          \
  }
