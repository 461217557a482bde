// UTF-8 decoding and Go-style quoting of strings and runes.
//
//   quote::Quote("a\tb\xff")   // "\"a\\tb\\xff\""
//
// Quoting keeps printable UTF-8 as it is, writes \a \b \f \n \r \t \v, the
// escaped backslash and the escaped quote as such, other control bytes and
// invalid UTF-8 bytes as \x.., and other non-printable code points as \u....
// or \U........ . IsPrint follows
// the Unicode categories (letters, marks, numbers, punctuation, symbols and
// the ASCII space); code points beyond the ones it lists as non-printable
// (controls, format characters, separators, private use, noncharacters,
// unassigned planes) count as printable.
//
// QuoteBytes is the plainer form for texts read byte by byte (a time or
// duration to parse): the quote and the backslash escaped, every byte below
// the space or above 0x7f as \x.., the rest as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vd::platform::quote {

struct Rune {
  char32_t r;   // U+FFFD for an invalid byte
  size_t size;  // bytes consumed; 1 for an invalid byte, 0 only for empty input
  // Whether a code point was validly encoded: an invalid byte decodes as
  // U+FFFD of one byte, U+FFFD itself has three.
  bool valid() const { return size != 0 && !(r == 0xFFFD && size == 1); }
};

// The first code point of s; invalid, overlong and surrogate encodings give
// (U+FFFD, 1).
Rune DecodeRune(std::string_view s);
// The length of the valid UTF-8 sequence at the front of s; 0 when s is
// empty or does not begin with one.
inline size_t ValidRuneLength(std::string_view s) {
  const Rune r = DecodeRune(s);
  return r.valid() ? r.size : 0;
}
// Whether the whole of s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// Number of code points, counting each invalid byte as one.
size_t RuneCount(std::string_view s);
// Writes r as UTF-8 into buf (4 bytes); invalid code points as U+FFFD.
size_t EncodeRune(char* buf, char32_t r);
bool IsPrint(char32_t r);
// Whether s can be written between back quotes unchanged.
bool CanBackquote(std::string_view s);

// Appends s in double quotes; ascii_only also escapes every non-ASCII rune.
void AppendQuote(std::string& out, std::string_view s, bool ascii_only = false);
// Appends r in single quotes.
void AppendQuoteRune(std::string& out, char32_t r, bool ascii_only = false);

inline std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}
inline std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuote(out, s, true);
  return out;
}

void AppendQuoteBytes(std::string& out, std::string_view s);
inline std::string QuoteBytes(std::string_view s) {
  std::string out;
  AppendQuoteBytes(out, s);
  return out;
}

}  // namespace vd::platform::quote
