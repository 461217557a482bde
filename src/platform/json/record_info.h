// The runtime table behind a declared record: one FieldInfo per declared
// field, with the type-erased functions (FieldFuncs) for the field's codec,
// emptiness test, equality and deep copy. The macros in record.h build it once per record (a
// function-local static), and the record-level loops (member lookup, encoding
// in declaration order, embedded records) run over it outside the templates.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/document.h"

namespace vd::platform::json {

class Writer;
class Decoder;
struct RecordInfo;

enum FieldFlag : uint32_t {
  kOmitEmpty = 1 << 0,     // omitted when false, 0, "", nil or empty list/map, nil optional
  kOmitZero = 1 << 1,      // omitted when the zero value (IsZero() when the type has one)
  kBase64 = 1 << 2,        // a std::string or std::vector<uint8_t> written as base64 text
  kDurationText = 1 << 3,  // a Duration written as text ("1h2m3s") instead of nanoseconds
  kEmbed = 1 << 4,         // a record whose members appear in this record's object
  kShallowClone = 1 << 5,  // Clone copies the field as is (shared pointers stay shared)
  kSkip = 1 << 6,          // not in JSON at all (key "-")
};

struct FieldTag {
  std::string_view name;
  std::string_view value;
};

// Per-field options, written in the declaration without namespace:
//   (Name, "key", OmitEmpty, Base64, Tag("metric", "label"))
namespace opts {
struct Flag {
  uint32_t bits;
};
inline constexpr Flag OmitEmpty{kOmitEmpty};
inline constexpr Flag OmitZero{kOmitZero};
inline constexpr Flag Base64{kBase64};
inline constexpr Flag DurationText{kDurationText};
inline constexpr Flag Embed{kEmbed};
inline constexpr Flag ShallowClone{kShallowClone};
struct TagOpt {
  std::string_view name;
  std::string_view value;
};
// An extra tag for another writer (a metric label name, a flag name).
constexpr TagOpt Tag(std::string_view name, std::string_view value) { return {name, value}; }
}  // namespace opts

// The options of one declared field, built at compile time.
struct FieldSpec {
  static constexpr int kMaxTags = 4;
  std::string_view key;
  bool has_key = false;
  uint32_t flags = 0;
  FieldTag tags[kMaxTags] = {};
  int ntags = 0;

  template <class... A>
  constexpr FieldSpec(A... a) {  // NOLINT: built from the declaration's options
    (Apply(a), ...);
  }
  constexpr void Apply(const char* k) {
    key = k;
    has_key = true;
  }
  constexpr void Apply(opts::Flag f) { flags |= f.bits; }
  constexpr void Apply(opts::TagOpt t) {
    // More than kMaxTags tags do not compile (the index leaves the array).
    tags[ntags] = {t.name, t.value};
    ++ntags;
  }
};

// What a field's compile-time declaration and its runtime table entry
// share: the member's name and the type-erased functions for its type.
struct FieldFuncs {
  std::string_view name;  // the member's name
  void* (*member)(void* record) = nullptr;
  void (*encode)(Writer&, const void* member, uint32_t flags) = nullptr;
  void (*decode)(Decoder&, const Node&, void* member, uint32_t flags) = nullptr;
  // Whether the field is left out (by OmitEmpty/OmitZero); nullptr when it
  // never is.
  bool (*omit)(const void* member) = nullptr;
  bool (*equal)(const void* a, const void* b) = nullptr;
  // Makes a plain copy of the member deep; nullptr when a plain copy is deep.
  void (*deep_copy)(const void* src, void* dst) = nullptr;
  // The embedded record's table (kEmbed).
  const RecordInfo& (*embedded)() = nullptr;
  // An embedded record held apart (SideRecord): from the member to the
  // record inside, for reading (never allocates; the defaults when absent)
  // and for writing (made when absent). nullptr for a record held in place.
  const void* (*side_read)(const void* member) = nullptr;
  void* (*side_write)(void* member) = nullptr;
};

// One entry of a record's compile-time field table: the functions and the
// declaration's options. A null member ends the table.
struct FieldDecl : FieldFuncs {
  FieldSpec fspec;
};

// One entry of the runtime table: the functions and the options resolved.
struct FieldInfo : FieldFuncs {
  std::string key;         // the JSON member name
  std::string quoted_key;  // "key" when no character of it needs escaping, else empty
  uint32_t flags = 0;
  std::vector<FieldTag> tags;

  // The value of an extra tag, or empty.
  std::string_view Tag(std::string_view tag_name) const;
};

struct RecordOptions {
  // Decoding fails on a member that no field takes (`json: unknown field "x"`).
  bool disallow_unknown = false;
};

struct RecordInfo {
  std::string_view name;
  std::vector<FieldInfo> fields;  // as declared
  RecordOptions options;

  // The JSON members in order, embedded records flattened: the field and the
  // chain of embedded fields leading to the object that holds it.
  struct Member {
    const FieldInfo* field;
    std::vector<const FieldInfo*> path;
    std::string folded_key;  // ASCII lower case, for case-insensitive matching
  };
  std::vector<Member> members;

  // Fills members from fields (after fields and options are set).
  void Flatten();
  // The member for a JSON key: an exact match first (starting at hint, the
  // member after the previous match, since input usually comes in declaration
  // order), then one that matches ignoring ASCII case.
  const Member* Lookup(std::string_view key, size_t& hint) const;
};

// The decoding state: the first error, and where decoding is for messages.
class Decoder {
 public:
  // "json: cannot unmarshal <what> into record field Rec.path of type <type>";
  // what is the JSON kind ("string", "number 300").
  void TypeError(std::string_view what, std::string_view type);
  void TypeError(const Node& n, std::string_view type) { TypeError(KindName(n.kind()), type); }
  void Fail(Error err);
  const Error& error() const { return err_; }

  const RecordInfo* record = nullptr;
  std::vector<std::string_view> path;

 private:
  Error err_;
};

namespace detail {
// Builds the runtime table from the compile-time one (ended by a null member).
RecordInfo BuildRecord(std::string_view name, const FieldDecl* fields, RecordOptions options);
void EncodeRecord(Writer& w, const RecordInfo& info, const void* obj);
void DecodeRecord(Decoder& d, const RecordInfo& info, void* obj, const Node& n);
bool RecordEqual(const RecordInfo& info, const void* a, const void* b, std::initializer_list<std::string_view> skip);
void RecordDeepCopy(const RecordInfo& info, const void* src, void* dst);
// The unqualified name of a C++ type, for error messages.
std::string DemangledName(const char* mangled);
// Standard base64 with padding; line breaks are ignored like other readers do.
bool DecodeBase64(std::string_view in, std::string& out);
bool DecodeBase64(std::string_view in, std::vector<uint8_t>& out);
}  // namespace detail

}  // namespace vd::platform::json
