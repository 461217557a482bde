// RawMessage: a JSON value kept as its text.
//
// Decoding stores the member's source text verbatim (null included, as
// "null"); encoding splices the text in, re-written compactly (or indented)
// with the writer's escaping, after checking that it is valid JSON. An empty
// RawMessage is nil and encodes as null.
#pragma once

#include <string>
#include <string_view>

namespace vd::platform::json {

class RawMessage {
 public:
  RawMessage() = default;
  explicit RawMessage(std::string text) : text_(std::move(text)) {}

  bool IsNil() const { return text_.empty(); }
  const std::string& Text() const { return text_; }
  std::string& MutableText() { return text_; }

  friend bool operator==(const RawMessage&, const RawMessage&) = default;

 private:
  std::string text_;
};

}  // namespace vd::platform::json
