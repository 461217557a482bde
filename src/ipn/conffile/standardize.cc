// JSON with comments to standard JSON, in place: a small parser that checks
// the grammar (values, members, comments, trailing commas) and blanks what
// standard JSON does not allow. Strings and numbers are only delimited
// here; the JSON reader that follows checks their contents.

#include <string>

#include "ipn/conffile/conffile.h"
#include "platform/fmt/fmt.h"
#include "platform/json/document.h"

namespace vd::conffile {

namespace {

// Recursive descent over a private copy of the input, with pos_ as the one cursor that the methods
// share. value() picks the form by its first byte and hands objects and arrays to composite(),
// which calls value() again for each element. Bytes are overwritten one for one and never inserted
// or removed, so an offset in an error, here or from a later reader, also fits the original text.
class standardizer {
 public:
  explicit standardizer(std::string_view in) : out_(in) {}

  platform::Result<std::string> Run() {
    if (platform::Error err = skipSpace()) return err;
    if (pos_ == out_.size()) return fail("unexpected end of input");
    while (pos_ < out_.size()) {
      if (platform::Error err = value(0)) return err;
      if (platform::Error err = skipSpace()) return err;
    }
    // Moves the buffer out, so an object is good for one Run.
    return std::move(out_);
  }

 private:
  platform::Error fail(std::string_view what) const {
    return platform::Errorf("%s at offset %d", what, pos_);
  }
  // Reads the byte at pos_, so callers must have ruled out the end of input first.
  platform::Error invalid() const {
    return platform::Errorf("invalid character %q at offset %d", std::string(1, out_[pos_]), pos_);
  }

  // White space and comments; comments are blanked (line breaks kept).
  platform::Error skipSpace() {
    while (pos_ < out_.size()) {
      const char c = out_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < out_.size() && out_[pos_ + 1] == '/') {
        while (pos_ < out_.size() && out_[pos_] != '\n') out_[pos_++] = ' ';
      } else if (c == '/' && pos_ + 1 < out_.size() && out_[pos_ + 1] == '*') {
        const size_t end = out_.find("*/", pos_ + 2);
        if (end == std::string::npos) return fail("unterminated block comment");
        for (; pos_ < end + 2; ++pos_) {
          if (out_[pos_] != '\n') out_[pos_] = ' ';
        }
      } else {
        break;
      }
    }
    return {};
  }

  platform::Error value(int depth) {
    // The outermost value has depth 0 and each composite adds one. This bounds the recursion, and
    // scalars count as a level too.
    if (depth >= platform::json::kMaxDepth) return fail("nesting too deep");
    if (pos_ == out_.size()) return fail("unexpected end of input");
    const char c = out_[pos_];
    if (c == '{') return composite('}', depth, true);
    if (c == '[') return composite(']', depth, false);
    if (c == '"') return str();
    if (c == '-' || (c >= '0' && c <= '9')) {
      // Takes the longest run of number characters, so "1-2e" passes here as one number.
      while (pos_ < out_.size() && std::string_view("+-.0123456789eE").find(out_[pos_]) != std::string_view::npos) {
        ++pos_;
      }
      return {};
    }
    for (std::string_view lit : {"true", "false", "null"}) {
      // Only a prefix is compared: in "[nullx]" null is taken and composite() then rejects the x
      // at offset 5.
      if (std::string_view(out_).substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        return {};
      }
    }
    return invalid();
  }

  platform::Error str() {
    ++pos_;  // the opening quote
    while (pos_ < out_.size()) {
      const char c = out_[pos_++];
      if (c == '"') return {};
      // Steps over the escaped byte, so \" does not end the string. After a final backslash pos_
      // lies beyond the end, which is why the loop tests with < and not !=.
      if (c == '\\') ++pos_;
    }
    return fail("unterminated string");
  }

  // An object or array; members are "key": value.
  platform::Error composite(char close, int depth, bool members) {
    ++pos_;
    if (platform::Error err = skipSpace()) return err;
    // Only an empty composite may close here; "[,]" goes on to value(), which rejects the comma.
    if (pos_ < out_.size() && out_[pos_] == close) {
      ++pos_;
      return {};
    }
    for (;;) {
      if (members) {
        if (pos_ == out_.size()) return fail("unexpected end of input");
        if (out_[pos_] != '"') return invalid();
        if (platform::Error err = str()) return err;
        if (platform::Error err = skipSpace()) return err;
        if (pos_ == out_.size()) return fail("unexpected end of input");
        if (out_[pos_] != ':') return invalid();
        ++pos_;
        if (platform::Error err = skipSpace()) return err;
      }
      if (platform::Error err = value(depth + 1)) return err;
      if (platform::Error err = skipSpace()) return err;
      if (pos_ == out_.size()) return fail("unexpected end of input");
      if (out_[pos_] == close) {
        ++pos_;
        return {};
      }
      if (out_[pos_] != ',') return invalid();
      // Whether the comma is trailing shows only after the space and comments behind it, so its
      // place is kept. In "[1, ]" the comma at offset 2 is blanked once the bracket at 4 is seen,
      // giving "[1  ]".
      const size_t comma = pos_++;
      if (platform::Error err = skipSpace()) return err;
      if (pos_ < out_.size() && out_[pos_] == close) {
        out_[comma] = ' ';  // a trailing comma
        ++pos_;
        return {};
      }
    }
  }

  std::string out_;
  size_t pos_ = 0;
};

}  // namespace

platform::Result<std::string> Standardize(std::string_view jsonc) { return standardizer(jsonc).Run(); }

}  // namespace vd::conffile
