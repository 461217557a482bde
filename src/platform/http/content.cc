/*
 * Serves content of known size over HTTP with conditional requests, byte ranges and a guessed
 * media type. ServeContent drives the rest: preconditions first, then the type, then the Range
 * header, and last the status, fields and body. It reads the Etag and Content-Type from the
 * response's header, so a caller that has them must set them before the call. The header has to be
 * complete before WriteHeader, which is why lengths are computed ahead of the copy.
 */
#include "platform/http/content.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <random>
#include <vector>

#include "platform/strings/hex.h"
#include "platform/strings/strings.h"

namespace vd::platform::http {
namespace {

constexpr size_t kSniffLen = 512;
constexpr size_t kCopyChunk = 32 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The digit check comes first because from_chars would take a leading minus. A number too large
// for int64_t, such as 9223372036854775808, is refused and not clamped.
bool ParseDigits(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The entity tags of a list header ("W/\"a\", \"b\"" or "*"), as written.
std::vector<std::string_view> ETagList(std::string_view v) {
  std::vector<std::string_view> out;
  while (true) {
    v = Trim(v);
    while (!v.empty() && v.front() == ',') v = Trim(v.substr(1));
    if (v.empty()) return out;
    if (v.front() == '*') {
      out.push_back(v.substr(0, 1));
      v.remove_prefix(1);
      continue;
    }
    size_t start = 0;
    if (v.starts_with("W/")) start = 2;
    if (v.size() <= start || v[start] != '"') return out;  // malformed: stop
    size_t close = v.find('"', start + 1);
    if (close == std::string_view::npos) return out;
    out.push_back(v.substr(0, close + 1));
    v.remove_prefix(close + 1);
  }
}

// Ignores the W/ mark on either side, so W/"a" matches "a". An empty tag, as when the response has
// no Etag, matches nothing.
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return !a.empty() && a == b;
}

bool StrongMatch(std::string_view a, std::string_view b) {
  return !a.empty() && a == b && !a.starts_with("W/");
}

// Whether any tag in the list header matches etag ("*" matches any).
bool ListMatches(std::string_view list, std::string_view etag, bool strong) {
  for (std::string_view tag : ETagList(list)) {
    // Matches even when the response carries no Etag.
    if (tag == "*") return true;
    if (strong ? StrongMatch(tag, etag) : WeakMatch(tag, etag)) return true;
  }
  return false;
}

// Dates compare in whole seconds: Last-Modified carries no fraction.
int64_t Seconds(Time t) { return t.Unix(); }

// A zero time or Unix second 0 counts as not known: no Last-Modified is sent and the date
// conditions are skipped.
bool UsableModTime(Time t) { return !t.IsZero() && t.Unix() != 0; }

enum class Precondition { kNone, kNotModified, kFailed };

// A tag condition shuts out its date counterpart: with If-Match present, If-Unmodified-Since is
// not looked at, and with If-None-Match present, If-Modified-Since is not, even if no tag matched.
// A date that does not parse is ignored, as if the field were absent.
Precondition CheckPreconditions(const Request& r, const Header& out, Time mod_time) {
  const std::string etag = out.Get("Etag");
  bool get_or_head = r.method == "GET" || r.method == "HEAD";
  if (r.header.Has("If-Match")) {
    if (!ListMatches(r.header.Get("If-Match"), etag, true)) return Precondition::kFailed;
  } else if (r.header.Has("If-Unmodified-Since") && UsableModTime(mod_time)) {
    auto t = ParseHTTPDate(r.header.Get("If-Unmodified-Since"));
    if (t.ok() && Seconds(mod_time) > Seconds(*t)) return Precondition::kFailed;
  }
  if (r.header.Has("If-None-Match")) {
    if (ListMatches(r.header.Get("If-None-Match"), etag, false)) {
      return get_or_head ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (get_or_head && r.header.Has("If-Modified-Since") && UsableModTime(mod_time)) {
    auto t = ParseHTTPDate(r.header.Get("If-Modified-Since"));
    // With whole seconds, a file changed at 10:00:00.7 and a header saying 10:00:00 compare equal,
    // so the client's copy counts as current.
    if (t.ok() && Seconds(mod_time) <= Seconds(*t)) return Precondition::kNotModified;
  }
  return Precondition::kNone;
}

// Whether a Range header is to be honoured, given If-Range.
bool RangeApplies(const Request& r, const Header& out, Time mod_time) {
  if (!r.header.Has("If-Range")) return true;
  std::string v = r.header.Get("If-Range");
  // A weak tag never matches here, since parts of two versions must not be joined unless they are
  // the same byte for byte. The date form below asks for equality for the same reason. When this
  // returns false the whole content is sent.
  if (v.starts_with("\"") || v.starts_with("W/")) return StrongMatch(v, out.Get("Etag"));
  if (!UsableModTime(mod_time)) return false;
  auto t = ParseHTTPDate(v);
  return t.ok() && Seconds(*t) == Seconds(mod_time);
}

// The end is inclusive, hence the -1: start 0 and length 5 of 10 give "bytes 0-4/10". The length
// must be at least 1.
std::string ContentRange(const ByteRange& br, int64_t size) {
  return "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) + "/" +
         std::to_string(size);
}

// Copies length bytes from offset; false when reading or writing fails.
bool CopyRange(ResponseWriter& w, io::ReaderAt& content, int64_t offset, int64_t length) {
  // No larger than the range itself, so a short range does not allocate a full chunk; 40000 bytes
  // go out as 32768 and then 7232.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(length, kCopyChunk)));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    io::IoResult rd = content.ReadAt(std::span<uint8_t>(buf.data(), want), offset);
    if (rd.n > 0) {
      io::IoResult wr = w.Write(std::span<const uint8_t>(buf.data(), rd.n));
      if (wr.err) return false;
      offset += static_cast<int64_t>(rd.n);
      length -= static_cast<int64_t>(rd.n);
    }
    // The content shrank or failed under us: the length already sent cannot
    // be met, and the server ends the connection.
    if (rd.err && length > 0) return false;
    // A read that gives neither bytes nor an error would otherwise repeat forever.
    if (rd.n == 0 && !rd.err) return false;
  }
  return true;
}

std::string RandomBoundary() {
  std::random_device rd;
  std::array<uint8_t, 15> bytes{};
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rd());
  return strings::Hex(bytes);
}

struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};
// Extensions are stored in lower case with their dot, because TypeByExtension lowers the name's
// extension and compares for equality.
constexpr MimeEntry kMimeTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

bool ValidUTF8(std::string_view s, bool allow_cut_end) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3; 0xF0 >> 3
    // is 30, so 4. A continuation byte in this place gives 0 and fails.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0) return false;
    // The sequence runs past the end. The caller says whether that is a cut sample or bad text.
    if (i + n > s.size()) return allow_cut_end;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<uint8_t>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  // The directory goes first, so a dot in it does not count: "v1.css/readme" has no extension. Of
  // "a.tar.gz" just ".gz" is looked up.
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = strings::Lower(name.substr(dot));
  for (const MimeEntry& e : kMimeTypes) {
    if (e.ext == ext) return std::string(e.type);
  }
  return "";
}

std::string DetectContentType(std::string_view head) {
  std::string_view s = head;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  // "<!doctype html" is 14 characters, so 15 are enough for both prefixes.
  std::string lower = strings::Lower(s.substr(0, 15));
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) return "text/html; charset=utf-8";
  // Goes over head and not the trimmed s. An empty head passes this and the check below, and is
  // called plain text.
  for (char ch : head) {
    auto c = static_cast<uint8_t>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return "application/octet-stream";
    if (c == 0x7f) return "application/octet-stream";
  }
  // A sample cut at kSniffLen may end inside a character.
  if (!ValidUTF8(head, head.size() >= kSniffLen - 3)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Bad syntax anywhere gives up the whole header, ranges already found included, while a
// well-formed range outside the content is just dropped. With size 10, "0-4,-3,20-" yields start 0
// length 5 and start 7 length 3, and the third is dropped.
ParsedRanges ParseRange(std::string_view header, int64_t size) {
  ParsedRanges out;
  if (header.empty()) {
    out.ok = true;
    return out;
  }
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return out;
  header.remove_prefix(kPrefix.size());
  bool dropped = false;
  for (;;) {
    size_t comma = header.find(',');
    std::string_view item = Trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (!item.empty()) {
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return {};
      std::string_view first = Trim(item.substr(0, dash)), last = Trim(item.substr(dash + 1));
      ByteRange br;
      if (first.empty()) {
        // "-n": the last n bytes.
        int64_t n = 0;
        if (!ParseDigits(last, n)) return {};
        if (n == 0 || size == 0) {
          dropped = true;
        } else {
          // Asking for more than there is gives everything: "-500" of 200 bytes is start 0, length
          // 200.
          n = std::min(n, size);
          br.start = size - n;
          br.length = n;
          out.ranges.push_back(br);
        }
      } else {
        int64_t start = 0;
        if (!ParseDigits(first, start)) return {};
        int64_t end = 0;
        bool open_end = last.empty();
        if (!open_end && (!ParseDigits(last, end) || start > end)) return {};
        if (start >= size) {
          dropped = true;
        } else {
          // An end past the content is cut back: "5-100" of 10 bytes ends at 9, length 5. The
          // start was found to be below size, so the length is at least 1.
          if (open_end || end >= size) end = size - 1;
          br.start = start;
          br.length = end - start + 1;
          out.ranges.push_back(br);
        }
      }
    }
    if (header.empty()) break;
  }
  // Fails when ranges were asked for and none fits. A list of empty items drops nothing and stays
  // ok with no ranges, which ServeContent answers with the whole content.
  out.ok = !(dropped && out.ranges.empty());
  if (!out.ok) out.ranges.clear();
  return out;
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time mod_time, io::ReaderAt& content,
                  int64_t size) {
  Header& h = w.Header();
  // Set before the preconditions are checked, so a 304 carries it too.
  if (UsableModTime(mod_time)) h.Set("Last-Modified", FormatHTTPDate(mod_time));

  switch (CheckPreconditions(r, h, mod_time)) {
    case Precondition::kNotModified:
      // A 304 has no body, so the fields that would describe one are taken out.
      h.Del("Content-Type");
      h.Del("Content-Length");
      h.Del("Content-Encoding");
      w.WriteHeader(StatusNotModified);
      return;
    case Precondition::kFailed:
      w.WriteHeader(StatusPreconditionFailed);
      return;
    case Precondition::kNone:
      break;
  }

  std::string ctype = h.Get("Content-Type");
  if (!h.Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) {
      std::string head(static_cast<size_t>(std::min<int64_t>(size, kSniffLen)), '\0');
      io::IoResult rd =
          content.ReadAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(head.data()), head.size()), 0);
      // Cut to what was read, so that the zero bytes used as filler are not taken for binary
      // content.
      head.resize(rd.n);
      ctype = DetectContentType(head);
    }
    h.Set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  bool get_or_head = r.method == "GET" || r.method == "HEAD";
  if (get_or_head && r.header.Has("Range") && RangeApplies(r, h, mod_time)) {
    ParsedRanges parsed = ParseRange(r.header.Get("Range"), size);
    if (!parsed.ok) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      ErrorReply(w, "invalid range: failed to overlap", StatusRequestedRangeNotSatisfiable);
      return;
    }
    int64_t total = 0;
    for (const ByteRange& br : parsed.ranges) total += br.length;
    // Ranges that add up to more than the content (overlapping ones) are
    // answered with the whole content instead, so a small request cannot
    // make a large answer.
    if (total <= size) ranges = std::move(parsed.ranges);
  }
  h.Set("Accept-Ranges", "bytes");
  // HEAD goes through the same steps and gets the same status and fields as GET, without the body.
  bool send_body = r.method != "HEAD";

  if (ranges.empty()) {
    h.Set("Content-Length", std::to_string(size));
    w.WriteHeader(StatusOK);
    if (send_body) (void)CopyRange(w, content, 0, size);
    return;
  }
  if (ranges.size() == 1) {
    h.Set("Content-Range", ContentRange(ranges[0], size));
    h.Set("Content-Length", std::to_string(ranges[0].length));
    w.WriteHeader(StatusPartialContent);
    if (send_body) (void)CopyRange(w, content, ranges[0].start, ranges[0].length);
    return;
  }
  std::string boundary = RandomBoundary();
  std::vector<std::string> heads;
  // Must come out equal to what the loop at the end writes, byte for byte. The part heads are
  // therefore built once, measured, and kept for sending.
  int64_t length = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The line break before a boundary belongs to the boundary, not to the data of the part before
    // it, so the first part has none.
    std::string part = i == 0 ? "" : "\r\n";
    part += "--" + boundary + "\r\nContent-Range: " + ContentRange(ranges[i], size) + "\r\nContent-Type: " + ctype +
            "\r\n\r\n";
    length += static_cast<int64_t>(part.size()) + ranges[i].length;
    heads.push_back(std::move(part));
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  length += static_cast<int64_t>(tail.size());
  // Replaces the content's own type, which was kept in ctype and now stands in the part heads.
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(StatusPartialContent);
  if (!send_body) return;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Once a write or copy fails the promised length cannot be met, so nothing more is sent, the
    // closing boundary included.
    if (w.Write(heads[i]).err) return;
    if (!CopyRange(w, content, ranges[i].start, ranges[i].length)) return;
  }
  (void)w.Write(tail);
}

}  // namespace vd::platform::http
