// RawMessage: a JSON value kept as its text.
//
// Decoding stores the member's source text byte for byte (null included, as
// "null"); encoding writes that text unchanged, so a value read and written
// again keeps its escapes, number forms and white space. Text that came out
// of a parsed document is known to be valid and is written without a second
// check; text given by code is checked when written (invalid text fails the
// encoding), and white space around its value is dropped. An empty RawMessage
// is nil and encodes as null.
#pragma once

#include <string>
#include <string_view>

namespace vd::platform::json {

class RawMessage {
 public:
  RawMessage() = default;
  explicit RawMessage(std::string text) : text_(std::move(text)) {}

  // The source text of a value of a parsed document.
  static RawMessage Parsed(std::string_view text) {
    RawMessage m{std::string(text)};
    m.valid_ = true;
    return m;
  }

  bool IsNil() const { return text_.empty(); }
  const std::string& Text() const { return text_; }
  // Whether the text is known to be one valid JSON value (it came from a
  // parsed document).
  bool KnownValid() const { return valid_; }

  // The same text, however it was made.
  friend bool operator==(const RawMessage& a, const RawMessage& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  bool valid_ = false;
};

}  // namespace vd::platform::json
