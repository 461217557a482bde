// The helpers of the entry format that need no Logger: strings with minimal
// escaping, cut strings, the strict check of a JSON line and the reading of
// a stored entry's auth ID. Pure functions over their arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json/document.h"

namespace vd::logtail {

// s as a JSON string with RFC 8785's minimal escaping (bad bytes: U+FFFD).
void appendJSONString(std::string& dst, std::string_view s);

// s as a JSON string, cut to at most n bytes on a character boundary; a cut
// string ends in "…+<bytes cut>". A multi-byte character ending exactly at
// n is cut off too.
void appendTruncatedString(std::string& dst, std::string_view s, size_t n);

// Removes trailing (and, for trimBoth, leading) bytes found in set.
void trimRight(std::string& s, std::string_view set);
void trimBoth(std::string& s, std::string_view set);
// Appends s without its newline bytes.
void appendWithoutNewlines(std::string& dst, std::string_view s);

// Where a JSON line's top-level "logtail" member lies, as byte offsets.
struct ObjectShape {
  bool hasLogtail = false;
  size_t nameBegin = 0;   // its name's opening quote
  size_t valueBegin = 0;  // its value
  size_t valueEnd = 0;    // just past its value
};

// Whether text is exactly one JSON object (valid UTF-8, no duplicate member
// names at any depth) followed only by white space; fills shape. doc is
// scratch space kept by the caller so that warm checks do not allocate.
bool checkObject(platform::json::Document& doc, std::string_view text, ObjectShape* shape);

// Reads line as a stored entry: a checked object whose "logtail" member, if
// any, is an object whose "auth_id", if any, is a string. On success sets
// authID (empty without one) and the byte range [cutBegin, cutEnd) that
// removes "auth_id" from the line (empty when there is none); false makes
// the line a raw line.
bool readStoredEntry(platform::json::Document& doc, std::string_view line, std::string* authID, size_t* cutBegin,
                     size_t* cutEnd);

}  // namespace vd::logtail
