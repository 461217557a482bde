/*
 * Turns JSON text into a tree of Values and back, and builds, reads and compares such trees. Parse
 * hands the text to a Document, and FromNode and Fill copy its nodes into the tree; the Document
 * is gone when Parse returns, so keys and texts have to be copied. kind_ says which content member
 * counts, and a number shares s_ with strings as literal text that is converted on request.
 */
#include "platform/json/value.h"

#include <charconv>

#include "platform/json/writer.h"

namespace vd::platform::json {

Value::Value(int64_t v) : kind_(Kind::kNumber), s_(std::to_string(v)) {}
Value::Value(uint64_t v) : kind_(Kind::kNumber), s_(std::to_string(v)) {}
// For NaN or an infinity the writer fails, and the "0" it put in place is dropped with out, so the
// value stays null.
Value::Value(double v) {
  std::string out;
  Writer w(out);
  w.Double(v);
  if (!w.failed()) {
    kind_ = Kind::kNumber;
    s_ = std::move(out);
  }
}

Result<Value> Value::Number(std::string_view literal) {
  Document doc;
  // Parse takes a whole JSON value of whatever kind, so the kind check is what turns away text
  // such as true or [1].
  if (Error err = doc.Parse(literal); err || doc.Root().kind() != Kind::kNumber) {
    return NewError("json: invalid number literal \"" + std::string(literal) + "\"");
  }
  Value v;
  v.kind_ = Kind::kNumber;
  v.s_ = std::string(literal);
  return v;
}

const Value& Value::Empty() {
  static const Value empty;
  return empty;
}

namespace {
template <class T>
Result<T> ParseNumber(const std::string& s, Kind k, const char* type) {
  T out{};
  if (k == Kind::kNumber) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // from_chars stops at the first character it can't use: "2.50" as int64 reads 2 and stops at
    // the dot, so the end check refuses it. A number out of range is refused through ec.
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return out;
  }
  return NewError("json: value " + (k == Kind::kNumber ? "number " + s : std::string(KindName(k))) +
                  " is not a " + type);
}
}  // namespace

Result<int64_t> Value::Int64() const { return ParseNumber<int64_t>(s_, kind_, "int64"); }
Result<uint64_t> Value::Uint64() const { return ParseNumber<uint64_t>(s_, kind_, "uint64"); }
Result<double> Value::Double() const { return ParseNumber<double>(s_, kind_, "float64"); }

Value::Array& Value::MutableArray() {
  // Changing kind drops the old contents, while a value that is already an array keeps its
  // elements.
  if (kind_ != Kind::kArray) *this = Value(Array{});
  return arr_;
}

Value::Object& Value::MutableObject() {
  if (kind_ != Kind::kObject) *this = Value(Object{});
  return obj_;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &it->second;
}

void Value::MarshalJSON(Writer& w) const {
  switch (kind_) {
    case Kind::kNull: return w.Null();
    case Kind::kBool: return w.Bool(b_);
    case Kind::kNumber: return w.NumberText(s_);
    case Kind::kString: return w.String(s_);
    case Kind::kArray:
      w.BeginArray();
      for (const Value& e : arr_) e.MarshalJSON(w);
      return w.EndArray();
    case Kind::kObject:
      w.BeginObject();
      for (const auto& [k, v] : obj_) {
        w.Key(k);
        v.MarshalJSON(w);
      }
      return w.EndObject();
  }
}

Value Value::FromNode(const Node& n) {
  Value v;
  v.Fill(n);
  return v;
}

// Recursive over the nesting: the frames of a document nested to the
// parser's limit must fit a task's stack, so each level's frame holds no more
// than its place in the document, and the work that needs more room (texts,
// map entries) is done in calls that return before the next level.
void Value::Fill(const Node& n) {
  kind_ = n.kind();
  if (kind_ == Kind::kArray) {
    // The array gets its full size before the recursion, so no element moves while it is being
    // filled.
    SizeArray(n.Size());
    size_t i = 0;
    for (Node e : n.Elements()) arr_[i++].Fill(e);
  } else if (kind_ == Kind::kObject) {
    for (const Node::Member& m : n.Members()) Member(m.key).Fill(m.value);
  } else {
    FillScalar(n);
  }
}

void Value::FillScalar(const Node& n) {
  if (kind_ == Kind::kBool) {
    b_ = n.Bool();
  } else if (kind_ == Kind::kNumber || kind_ == Kind::kString) {
    s_ = std::string(n.Text());
  }
}

void Value::SizeArray(size_t n) { arr_.resize(n); }

Value& Value::Member(std::string_view key) {
  auto [it, added] = obj_.try_emplace(std::string(key));
  // Fill expects a null value. Without the reset, {"k":{"a":1},"k":{"b":2}} would leave both a and
  // b under k.
  if (!added) it->second = Value();  // a repeated key keeps its last value
  return it->second;
}

Error Value::UnmarshalJSON(const Node& n) {
  *this = FromNode(n);
  return Error();
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.b_ == b.b_;
    case Kind::kNumber: {
      if (a.s_ == b.s_) return true;
      // Different texts can be the same number, as 1.0 and 1 are. A literal that no double holds
      // equals just its own text.
      Result<double> x = a.Double(), y = b.Double();
      return x.ok() && y.ok() && *x == *y;
    }
    case Kind::kString: return a.s_ == b.s_;
    case Kind::kArray: return a.arr_ == b.arr_;
    case Kind::kObject: return a.obj_ == b.obj_;
  }
  return false;
}

Result<Value> Parse(std::string_view text) {
  Document doc;
  if (Error err = doc.Parse(text)) return err;
  return Value::FromNode(doc.Root());
}

}  // namespace vd::platform::json
