// A parsed JSON document: a flat, read-only tree over the input text.
//
// Parse validates the whole text (strict JSON: no comments, no trailing commas,
// valid UTF-8 in strings, one top-level value with only whitespace around it)
// and builds one entry per value. Strings without escapes and number literals
// point into the input, so the input must outlive the Document; unescaped
// strings with escapes are kept in the Document. Every value keeps its source
// span, so a raw member is available verbatim.
//
// Limits that keep hostile input harmless: nesting deeper than kMaxDepth and
// inputs of 4 GiB or more are refused. Parse never throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vd::platform::json {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object": the names the
// decoding errors use.
std::string_view KindName(Kind k);

inline constexpr int kMaxDepth = 1000;

// The error for truncated input.
extern const Error ErrUnexpectedEnd;

class Document;

class Node {
 public:
  Node() = default;
  Node(const Document* doc, uint32_t index) : doc_(doc), index_(index) {}

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  bool Bool() const;
  // A string's contents (unescaped) or a number's literal text.
  std::string_view Text() const;
  // The value's source text, verbatim.
  std::string_view Raw() const;
  // Byte offset of the value in the input.
  size_t Offset() const;
  // Elements of an array or members of an object.
  size_t Size() const;

  class ElementIterator;
  struct Member;
  class MemberIterator;
  template <class It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };
  Range<ElementIterator> Elements() const;
  Range<MemberIterator> Members() const;
  // The first member with exactly this key; a node with doc() == nullptr when
  // there is none.
  Node Find(std::string_view key) const;

  const Document* doc() const { return doc_; }
  uint32_t index() const { return index_; }
  explicit operator bool() const { return doc_ != nullptr; }

 private:
  uint32_t Next() const;
  const Document* doc_ = nullptr;
  uint32_t index_ = 0;
};

class Document {
 public:
  // Parses text; on failure the document is empty and the error says where.
  Error Parse(std::string_view text);
  Node Root() const { return Node(this, 0); }
  std::string_view Source() const { return src_; }

  struct Entry {
    Kind kind;
    bool in_arena;   // string text lives in arena_
    bool flag;       // a bool's value
    uint32_t len;    // text length, or the element/member count
    uint32_t off;    // text offset (input or arena)
    uint32_t end;    // index after this value's subtree
    uint32_t src_begin;
    uint32_t src_end;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view ArenaText(uint32_t off, uint32_t len) const { return std::string_view(arena_).substr(off, len); }

 private:
  friend class DocumentBuilder;
  std::string_view src_;
  std::vector<Entry> entries_;
  std::string arena_;
};

inline Kind Node::kind() const { return doc_->entries()[index_].kind; }
inline bool Node::Bool() const { return doc_->entries()[index_].flag; }
inline std::string_view Node::Text() const {
  const Document::Entry& e = doc_->entries()[index_];
  return e.in_arena ? doc_->ArenaText(e.off, e.len) : doc_->Source().substr(e.off, e.len);
}
inline std::string_view Node::Raw() const {
  const Document::Entry& e = doc_->entries()[index_];
  return doc_->Source().substr(e.src_begin, e.src_end - e.src_begin);
}
inline size_t Node::Offset() const { return doc_->entries()[index_].src_begin; }
inline size_t Node::Size() const {
  const Document::Entry& e = doc_->entries()[index_];
  return e.kind == Kind::kArray || e.kind == Kind::kObject ? e.len : 0;
}
inline uint32_t Node::Next() const { return doc_->entries()[index_].end; }

class Node::ElementIterator {
 public:
  ElementIterator(const Document* d, uint32_t i) : d_(d), i_(i) {}
  Node operator*() const { return Node(d_, i_); }
  ElementIterator& operator++() {
    i_ = d_->entries()[i_].end;
    return *this;
  }
  bool operator==(const ElementIterator& o) const { return i_ == o.i_; }

 private:
  const Document* d_;
  uint32_t i_;
};

struct Node::Member {
  std::string_view key;
  Node key_node;
  Node value;
};

class Node::MemberIterator {
 public:
  MemberIterator(const Document* d, uint32_t i) : d_(d), i_(i) {}
  Member operator*() const {
    Node k(d_, i_);
    return Member{k.Text(), k, Node(d_, i_ + 1)};
  }
  MemberIterator& operator++() {
    i_ = d_->entries()[i_ + 1].end;
    return *this;
  }
  bool operator==(const MemberIterator& o) const { return i_ == o.i_; }

 private:
  const Document* d_;
  uint32_t i_;
};

inline Node::Range<Node::ElementIterator> Node::Elements() const {
  if (kind() != Kind::kArray) return {{doc_, 0}, {doc_, 0}};
  return {{doc_, index_ + 1}, {doc_, Next()}};
}
inline Node::Range<Node::MemberIterator> Node::Members() const {
  if (kind() != Kind::kObject) return {{doc_, 0}, {doc_, 0}};
  return {{doc_, index_ + 1}, {doc_, Next()}};
}

}  // namespace vd::platform::json
