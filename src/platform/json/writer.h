// A streaming JSON writer with the conventions the system's peers expect.
//
// Strings: '<', '>' and '&' are written as \u003c, \u003e, \u0026 (unless
// escape_html is off), U+2028/U+2029 as \u2028/\u2029, control characters as
// \n, \r, \t, \b, \f or \u00XX, and every byte that is not part of valid UTF-8
// as \ufffd; other UTF-8 is written as is. Numbers: integers exactly; floats in
// the shortest form that reads back to the same value, in plain notation
// between 1e-6 and 1e21 and with an exponent outside ("1e+21", "1e-7").
// Compact by default; indented (WriteOptions::indented, or a non-empty indent):
// one element or member per line, each line after the first starting with the
// prefix and one indent per level ("[]" and "{}" stay on one line).
//
// Minimal escaping (WriteOptions::minimal_escaping, the rule of RFC 8785):
// only the quote, the backslash and control characters are escaped; '<', '>',
// '&' and U+2028/U+2029 are written as they are, and a byte that is not part
// of valid UTF-8 becomes U+FFFD written as its three bytes, so an escaped
// string's length is known from its input alone.
//
// Raw JSON text is written unchanged, whatever the writer's form.
//
// A value that cannot be written (a NaN or infinite float, invalid raw JSON)
// records the first error; the output is then not valid and callers drop it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vd::platform::json {

class Node;

struct WriteOptions {
  std::string_view prefix;
  std::string_view indent;
  // One element or member per line; implied by a non-empty indent.
  bool indented = false;
  bool escape_html = true;
  // RFC 8785's minimal escaping (above); escape_html is then ignored.
  bool minimal_escaping = false;
};

class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions opts = {});

  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Float(float v);
  // A number given as its JSON text (already valid, e.g. from a parsed document).
  void NumberText(std::string_view literal);
  void String(std::string_view s);
  // Standard base64 with padding, as a JSON string.
  void Base64(std::span<const uint8_t> bytes);
  // One JSON value given as text, written unchanged after a check that it is
  // valid (white space around it is dropped). Empty text writes null.
  void Raw(std::string_view json);
  // Text known to be exactly one valid JSON value (the source span of a
  // parsed value), written unchanged without a check. Empty text writes null.
  void ValidRaw(std::string_view json);
  // A parsed value, re-written.
  void WriteNode(const Node& n);

  void BeginObject();
  void Key(std::string_view key);
  // A key already quoted and free of characters that need escaping.
  void QuotedKey(std::string_view quoted);
  void EndObject();
  void BeginArray();
  void EndArray();

  // Records a failure; the first one is kept.
  void Fail(Error err);
  const Error& error() const { return err_; }
  bool failed() const { return static_cast<bool>(err_); }

  std::string& out() { return out_; }

 private:
  void BeforeValue();
  void Newline();
  void Quoted(std::string_view s);

  std::string& out_;
  WriteOptions opts_;
  bool indented_;
  bool need_comma_ = false;
  bool after_key_ = false;
  int depth_ = 0;
  Error err_;
};

}  // namespace vd::platform::json
