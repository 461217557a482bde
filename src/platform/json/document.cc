/*
 * Turns JSON text into a flat vector of entries in source order, each container ahead of its
 * contents. Document::Parse hands the text to Boost's parser, whose callbacks run on a
 * DocumentBuilder that appends entries and moves its own cursor through the same text. The
 * callbacks must come in token order, as each one starts where the last left the cursor. Opening a
 * container pushes its index on a stack, and closing it fills in the count and end positions. If
 * parsing fails, the partly built entries are dropped.
 */
#include "platform/json/document.h"

#include <algorithm>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>

namespace vd::platform::json {

// Parse returns this one value for truncated text, so callers can test for it with Is.
const Error ErrUnexpectedEnd = NewError("unexpected end of JSON input");

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

// Scans the members in source order, so {"a":1,"a":2} yields 1 for a. A node that isn't an object
// has an empty range and gives the null node too. The node itself needs a document, as Members
// reads its kind through doc_.
Node Node::Find(std::string_view key) const {
  for (const Member& m : Members()) {
    if (m.key == key) return m.value;
  }
  return Node();
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Boost's parser validates and calls back per token; this handler turns the
// calls into Document entries. It follows the input with its own cursor (the
// parser does not report positions): between two tokens of a valid document
// there is only whitespace, ',' and ':', so the cursor finds each token's start
// and end and every value gets its source span.
class DocumentBuilder {
 public:
  // The largest size_t lifts the parser's own size limits; Parse bounds the input as a whole
  // instead.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit DocumentBuilder(Document* doc) : doc_(doc), src_(doc->src_.data()), size_(doc->src_.size()) {}

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) { return Open(Kind::kArray); }
  bool on_array_end(std::size_t n, error_code&) { return Close(n); }
  bool on_object_begin(error_code&) { return Open(Kind::kObject); }
  bool on_object_end(std::size_t n, error_code&) { return Close(n); }

  bool on_string_part(string_view s, std::size_t, error_code&) { return Part(s); }
  bool on_key_part(string_view s, std::size_t, error_code&) { return Part(s); }
  bool on_string(string_view s, std::size_t, error_code&) { return FinishString(s); }
  // A key becomes an ordinary string entry right before its value, which is why MemberIterator
  // finds the value at i_ + 1.
  bool on_key(string_view s, std::size_t, error_code&) { return FinishString(s); }

  bool on_number_part(string_view, error_code&) { return true; }
  // The converted value is dropped and the literal kept, so no digits are lost to a conversion.
  bool on_int64(int64_t, string_view, error_code&) { return Number(); }
  bool on_uint64(uint64_t, string_view, error_code&) { return Number(); }
  bool on_double(double, string_view, error_code&) { return Number(); }

  bool on_bool(bool b, error_code&) {
    Document::Entry& e = Add(Kind::kBool);
    e.flag = b;
    cur_ += b ? 4 : 5;
    e.src_end = static_cast<uint32_t>(cur_);
    return true;
  }
  bool on_null(error_code&) {
    Document::Entry& e = Add(Kind::kNull);
    cur_ += 4;
    e.src_end = static_cast<uint32_t>(cur_);
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  size_t cursor() const { return cur_; }

 private:
  void SkipSeparators() {
    while (cur_ < size_ && (IsSpace(src_[cur_]) || src_[cur_] == ',' || src_[cur_] == ':')) ++cur_;
  }
  // The reference returned dies at the next push_back, so callers finish with it before another
  // token arrives. The end index starts as index + 1, already right for a scalar.
  Document::Entry& Add(Kind k) {
    SkipSeparators();
    auto& entries = doc_->entries_;
    uint32_t index = static_cast<uint32_t>(entries.size());
    entries.push_back(Document::Entry{k, false, false, 0, 0, index + 1, static_cast<uint32_t>(cur_), 0});
    return entries.back();
  }
  bool Open(Kind k) {
    Add(k);
    ++cur_;  // '[' or '{'
    // An index, not a reference, because entries_ may reallocate while the contents are added.
    open_.push_back(static_cast<uint32_t>(doc_->entries_.size() - 1));
    return true;
  }
  bool Close(std::size_t n) {
    SkipSeparators();
    ++cur_;  // ']' or '}'
    Document::Entry& e = doc_->entries_[open_.back()];
    open_.pop_back();
    // For an object n counts members, so {"a":1,"b":2} has len 2 but four entries under it.
    e.len = static_cast<uint32_t>(n);
    // All descendants are in by now: [1,[2]] fills indexes 0 to 3, and both arrays end at 4.
    e.end = static_cast<uint32_t>(doc_->entries_.size());
    e.src_end = static_cast<uint32_t>(cur_);
    return true;
  }
  bool Part(string_view s) {
    if (parts_ == 0) scratch_.clear();
    scratch_.append(s.data(), s.size());
    ++parts_;
    return true;
  }
  bool FinishString(string_view s) {
    Document::Entry& e = Add(Kind::kString);
    size_t open_quote = cur_;
    // With "abc" opening at offset 5, off is 6, len 3 and the cursor moves to 10.
    if (parts_ == 0 && s.data() == src_ + open_quote + 1 && open_quote + 1 + s.size() < size_ &&
        src_[open_quote + 1 + s.size()] == '"') {
      // No escapes: the text is the input's own bytes.
      e.off = static_cast<uint32_t>(open_quote + 1);
      e.len = static_cast<uint32_t>(s.size());
      cur_ = open_quote + 2 + s.size();
    } else {
      std::string& arena = doc_->arena_;
      e.in_arena = true;
      // An offset stays valid when the arena reallocates.
      e.off = static_cast<uint32_t>(arena.size());
      // scratch_ holds the earlier parts and s only the last one, so the order of the two appends
      // matters.
      if (parts_ != 0) arena.append(scratch_);
      arena.append(s.data(), s.size());
      e.len = static_cast<uint32_t>(arena.size() - e.off);
      // Find the closing quote in the source, skipping escaped characters.
      size_t i = open_quote + 1;
      while (i < size_ && src_[i] != '"') i += src_[i] == '\\' ? 2 : 1;
      cur_ = i + 1;
    }
    parts_ = 0;
    e.src_end = static_cast<uint32_t>(cur_);
    return true;
  }
  bool Number() {
    Document::Entry& e = Add(Kind::kNumber);
    size_t i = cur_;
    // The parser has already validated the literal, so taking every character a number can contain
    // is enough to find its end.
    while (i < size_) {
      char c = src_[i];
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        ++i;
      } else {
        break;
      }
    }
    e.off = static_cast<uint32_t>(cur_);
    e.len = static_cast<uint32_t>(i - cur_);
    cur_ = i;
    e.src_end = static_cast<uint32_t>(cur_);
    return true;
  }

  Document* doc_;
  const char* src_;
  size_t size_;
  size_t cur_ = 0;
  std::vector<uint32_t> open_;
  std::string scratch_;
  int parts_ = 0;
};

Error Document::Parse(std::string_view text) {
  src_ = text;
  entries_.clear();
  arena_.clear();
  // Offsets, lengths and indexes are stored as uint32_t; this bound keeps them from wrapping.
  if (text.size() >= 0xFFFFFFFFu) return NewError("json: document too large");
  entries_.reserve(std::min<size_t>(text.size() / 8 + 1, size_t{1} << 20));

  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_comments = false;
  opts.allow_trailing_commas = false;
  opts.allow_invalid_utf8 = false;
  // The parser builds its DocumentBuilder from this, and that constructor copies src_, so src_
  // must be set before here.
  boost::json::basic_parser<DocumentBuilder> parser(opts, this);
  boost::json::error_code ec;
  // Passing false says no more input follows, so text that stops inside a value is reported as
  // incomplete.
  size_t n = parser.write_some(false, text.data(), text.size(), ec);
  Error err;
  if (ec) {
    if (ec == boost::json::error::incomplete) {
      err = ErrUnexpectedEnd;
    } else if (ec == boost::json::error::too_deep) {
      err = NewError("json: exceeded max depth of " + std::to_string(kMaxDepth));
    } else {
      err = NewError("json: invalid JSON at offset " + std::to_string(n) + ": " + ec.message());
    }
  } else {
    // The parser can stop after one complete value without an error, so the rest is checked here:
    // "[1] x" fails at offset 4.
    size_t i = n;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i < text.size()) {
      err = NewError("json: invalid character after top-level value at offset " + std::to_string(i));
    }
  }
  if (err) {
    entries_.clear();
    arena_.clear();
    src_ = {};
  }
  return err;
}

}  // namespace vd::platform::json
