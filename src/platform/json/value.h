// Value: a free-form JSON value, for code that handles JSON without a record
// type (debug output, capability values, policy documents).
//
// Numbers keep their literal text, so nothing is lost between decode and
// encode; Int64, Uint64 and Double convert with range checks. Objects are maps
// from key to value and encode with sorted keys (a repeated key in the input
// keeps its last value).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/document.h"

namespace vd::platform::json {

class Writer;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool), b_(b) {}
  Value(int v) : Value(static_cast<int64_t>(v)) {}
  Value(int64_t v);
  Value(uint64_t v);
  Value(double v);  // NaN and infinities (no JSON form) give null
  Value(const char* s) : kind_(Kind::kString), s_(s) {}
  Value(std::string s) : kind_(Kind::kString), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::kString), s_(s) {}
  Value(Array a) : kind_(Kind::kArray), arr_(std::move(a)) {}
  Value(Object o) : kind_(Kind::kObject), obj_(std::move(o)) {}

  // A number from its JSON literal; the literal must be valid JSON number text.
  static Result<Value> Number(std::string_view literal);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  // Contents; each is empty or false for the other kinds.
  bool AsBool() const { return kind_ == Kind::kBool && b_; }
  const std::string& AsString() const { return kind_ == Kind::kString ? s_ : Empty().s_; }
  // A number's literal text.
  const std::string& NumberLiteral() const { return kind_ == Kind::kNumber ? s_ : Empty().s_; }
  Result<int64_t> Int64() const;
  Result<uint64_t> Uint64() const;
  Result<double> Double() const;
  const Array& AsArray() const { return kind_ == Kind::kArray ? arr_ : Empty().arr_; }
  const Object& AsObject() const { return kind_ == Kind::kObject ? obj_ : Empty().obj_; }
  // Mutable contents; turn the value into that kind first when it is not.
  Array& MutableArray();
  Object& MutableObject();

  // An object's member, or nullptr.
  const Value* Find(std::string_view key) const;
  size_t size() const { return kind_ == Kind::kArray ? arr_.size() : kind_ == Kind::kObject ? obj_.size() : 0; }

  void MarshalJSON(Writer& w) const;
  Error UnmarshalJSON(const Node& n);
  static Value FromNode(const Node& n);

  friend bool operator==(const Value& a, const Value& b);

 private:
  static const Value& Empty();
  // Fills a null value from n, building each element in its place.
  void Fill(const Node& n);
  [[gnu::noinline]] void FillScalar(const Node& n);
  [[gnu::noinline]] void SizeArray(size_t n);
  // An object's member for key, null.
  [[gnu::noinline]] Value& Member(std::string_view key);

  Kind kind_ = Kind::kNull;
  bool b_ = false;
  std::string s_;  // string contents or number literal
  Array arr_;
  Object obj_;
};

// Parses text into a Value.
Result<Value> Parse(std::string_view text);

}  // namespace vd::platform::json
