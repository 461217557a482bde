// Answering a request with stored content: the type from the name, the
// length, Last-Modified, conditional requests (If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since, If-Range) and byte ranges (one
// range as 206 with Content-Range, several as multipart/byteranges, none
// satisfiable as 416).
//
//   http::ServeContent(w, r, "logo.png", info.mod_time, *file, info.size);
//
// A Content-Type or ETag the caller set on w beforehand is kept and used; a
// zero mod_time sends no Last-Modified and ignores the date conditions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/server.h"
#include "platform/io/io.h"
#include "platform/time/time.h"

namespace vd::platform::http {

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time mod_time, io::ReaderAt& content,
                  int64_t size);

// The media type of a file name's extension ("a.html" -> "text/html;
// charset=utf-8", "doc.pdf" -> "application/pdf"), ignoring case; empty
// when the extension is unknown.
std::string TypeByExtension(std::string_view name);

// The type of content whose name says nothing: "text/plain; charset=utf-8"
// for text (valid UTF-8 without control bytes other than white space) and an
// HTML document's start, "application/octet-stream" for anything else.
std::string DetectContentType(std::string_view head);

// One range of a Range header, resolved against the content's size.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
// Parses "bytes=0-9,20-,-5" against size. Ranges starting past the end are
// dropped; ok is false for a malformed header and when no range is left
// although the header named some (the request is then unsatisfiable).
struct ParsedRanges {
  bool ok = false;
  std::vector<ByteRange> ranges;
};
ParsedRanges ParseRange(std::string_view header, int64_t size);

}  // namespace vd::platform::http
