// Stored content answered over a recorder: types, conditions and ranges.
#include "platform/http/content.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/http/message.h"

namespace vd::platform::http {
namespace {

// Serves a string as random-access content. A read at or past the end gives zero bytes with
// ErrEOF, while a read that crosses the end is shortened and reports no error. The offset must not
// be negative, since it is cast to size_t unchecked.
class StringReaderAt final : public io::ReaderAt {
 public:
  explicit StringReaderAt(std::string s) : s_(std::move(s)) {}
  io::IoResult ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    if (offset >= static_cast<int64_t>(s_.size())) return {0, io::ErrEOF};
    // The return above keeps this subtraction from wrapping. With 20 bytes, offset 15 and a
    // 32-byte buffer, n is min(32, 5) = 5.
    size_t n = std::min(buf.size(), s_.size() - static_cast<size_t>(offset));
    std::memcpy(buf.data(), s_.data() + offset, n);
    return {n, Error()};
  }

 private:
  std::string s_;
};

// Parses a request from text, so that conditions and ranges pass through the real header parser.
// Each line in headers must bring its own "\r\n"; the one appended last is the blank line that
// ends the head. ADD_FAILURE is used because ASSERT macros cannot stand in a function that returns
// a value.
Request Req(std::string_view method, std::string_view headers) {
  std::string text = std::string(method) + " /f HTTP/1.1\r\nHost: h\r\n" + std::string(headers) + "\r\n";
  auto r = ReadRequest(text);
  if (!r.ok()) ADD_FAILURE() << r.error().Message();
  return std::move(*r);
}

// HTTP dates have a resolution of one second, so a whole second lets the rows test exact equality;
// the rows with 22:13:19 are one second older.
const Time kModTime = Time::FromUnix(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
// No byte repeats, so a returned slice shows where it was taken: offset 2 is '2', offset 10 is 'a'
// and offset 19 is 'j'.
const std::string kBody = "0123456789abcdefghij";  // 20 bytes

// Body, name and time are the same for every row; only the method, the request headers and the
// ETag vary. A want_body or want_range left out is still compared, as empty, so the HEAD, 304 and
// 412 rows also check that no body was written.
TEST(ServeContentTest, ConditionsAndRanges) {
  struct Case {
    std::string name{};
    std::string method = "GET";
    std::string headers{};  // request lines, each ending "\r\n"
    std::string etag{};     // set on the response before serving
    int want_code = 0;
    std::string want_body{};
    std::string want_range{};  // Content-Range
  };
  // This date equals kModTime. Content changed at exactly that second counts as not modified
  // since, hence 304 on GET. The same line serves the rows where POST ignores the condition and
  // where If-None-Match overrides it.
  const std::string newer = "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n";
  // If-None-Match compares weakly, so W/"v1" hits "v1"; If-Match compares strongly, so W/"v1" does
  // not even match itself. In the overlapping row, 0-15 and 5-19 add up to 16 + 15 = 31 bytes,
  // more than the 20 stored, so the whole content is sent with 200 instead of parts.
  const std::vector<Case> cases = {
      {.name = "plain", .want_code = 200, .want_body = kBody},
      {.name = "head has no body", .method = "HEAD", .want_code = 200},
      {.name = "not modified since", .headers = newer, .want_code = 304},
      {.name = "modified since an older date",
       .headers = "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n",
       .want_code = 200,
       .want_body = kBody},
      {.name = "a malformed date is ignored", .headers = "If-Modified-Since: yesterday\r\n", .want_code = 200,
       .want_body = kBody},
      {.name = "post ignores if-modified-since", .method = "POST", .headers = newer, .want_code = 200,
       .want_body = kBody},
      {.name = "unmodified since fails",
       .headers = "If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n",
       .want_code = 412},
      {.name = "if-none-match hit", .headers = "If-None-Match: W/\"v1\"\r\n", .etag = "\"v1\"", .want_code = 304},
      {.name = "if-none-match miss beats the date",
       .headers = "If-None-Match: \"v2\"\r\n" + newer,
       .etag = "\"v1\"",
       .want_code = 200,
       .want_body = kBody},
      {.name = "if-none-match on put fails", .method = "PUT", .headers = "If-None-Match: *\r\n", .etag = "\"v1\"",
       .want_code = 412},
      {.name = "if-match miss", .headers = "If-Match: \"v2\"\r\n", .etag = "\"v1\"", .want_code = 412},
      {.name = "if-match is strong", .headers = "If-Match: W/\"v1\"\r\n", .etag = "W/\"v1\"", .want_code = 412},
      {.name = "if-match hit", .headers = "If-Match: \"v0\", \"v1\"\r\n", .etag = "\"v1\"", .want_code = 200,
       .want_body = kBody},
      {.name = "one range", .headers = "Range: bytes=2-4\r\n", .want_code = 206, .want_body = "234",
       .want_range = "bytes 2-4/20"},
      {.name = "open range", .headers = "Range: bytes=15-\r\n", .want_code = 206, .want_body = "fghij",
       .want_range = "bytes 15-19/20"},
      {.name = "suffix range", .headers = "Range: bytes=-3\r\n", .want_code = 206, .want_body = "hij",
       .want_range = "bytes 17-19/20"},
      {.name = "suffix longer than the content", .headers = "Range: bytes=-50\r\n", .want_code = 206,
       .want_body = kBody, .want_range = "bytes 0-19/20"},
      {.name = "end past the content is cut", .headers = "Range: bytes=18-99\r\n", .want_code = 206,
       .want_body = "ij", .want_range = "bytes 18-19/20"},
      {.name = "start past the end", .headers = "Range: bytes=20-\r\n", .want_code = 416,
       .want_body = "invalid range: failed to overlap\n", .want_range = "bytes */20"},
      {.name = "malformed range", .headers = "Range: bytes=5-2\r\n", .want_code = 416,
       .want_body = "invalid range: failed to overlap\n", .want_range = "bytes */20"},
      {.name = "other unit", .headers = "Range: items=1-2\r\n", .want_code = 416,
       .want_body = "invalid range: failed to overlap\n", .want_range = "bytes */20"},
      {.name = "overlapping ranges larger than the content send all",
       .headers = "Range: bytes=0-15,5-19\r\n",
       .want_code = 200,
       .want_body = kBody},
      {.name = "range on post is ignored", .method = "POST", .headers = "Range: bytes=2-4\r\n", .want_code = 200,
       .want_body = kBody},
      {.name = "if-range date matches",
       .headers = "Range: bytes=0-1\r\nIf-Range: Tue, 14 Nov 2023 22:13:20 GMT\r\n",
       .want_code = 206,
       .want_body = "01",
       .want_range = "bytes 0-1/20"},
      {.name = "if-range date stale",
       .headers = "Range: bytes=0-1\r\nIf-Range: Tue, 14 Nov 2023 22:13:19 GMT\r\n",
       .want_code = 200,
       .want_body = kBody},
      {.name = "if-range etag stale",
       .headers = "Range: bytes=0-1\r\nIf-Range: \"v0\"\r\n",
       .etag = "\"v1\"",
       .want_code = 200,
       .want_body = kBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Req(c.method, c.headers);
    ResponseRecorder w;
    // The tag has to be on the response before the call, because ServeContent compares the
    // request's conditions with it.
    if (!c.etag.empty()) w.Header().Set("Etag", c.etag);
    StringReaderAt content(kBody);
    ServeContent(w, r, "notes.txt", kModTime, content, static_cast<int64_t>(kBody.size()));
    EXPECT_EQ(w.Code(), c.want_code);
    EXPECT_EQ(w.Body(), c.want_body);
    EXPECT_EQ(w.Headers().Get("Content-Range"), c.want_range);
    if (c.want_code == 200 || c.want_code == 206) {
      EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Headers().Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(w.Headers().Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
      // HEAD announces the length that GET would send, 20, though its body is empty. For a range
      // it is the length of the slice, 3 for bytes=2-4, not of the content.
      std::string want_len = c.method == "HEAD" ? std::to_string(kBody.size()) : std::to_string(c.want_body.size());
      EXPECT_EQ(w.Headers().Get("Content-Length"), want_len);
    }
    // A 304 has no body, so headers that describe one must be absent, not merely empty.
    if (c.want_code == 304) {
      EXPECT_FALSE(w.Headers().Has("Content-Type"));
      EXPECT_FALSE(w.Headers().Has("Content-Length"));
    }
  }
}

TEST(ServeContentTest, SeveralRangesAreMultipart) {
  // The two ranges total 4 bytes, fewer than the content's 20, so they are sent as parts. The
  // space after the comma must be accepted.
  Request r = Req("GET", "Range: bytes=0-1, 10-11\r\n");
  ResponseRecorder w;
  StringReaderAt content(kBody);
  ServeContent(w, r, "notes.txt", kModTime, content, static_cast<int64_t>(kBody.size()));
  ASSERT_EQ(w.Code(), 206);
  std::string ctype = w.Headers().Get("Content-Type");
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  // This must stop the test: substr below throws when its start lies past the end of the string.
  ASSERT_TRUE(ctype.starts_with(kPrefix)) << ctype;
  // The server picks the boundary, so the expected body is built around the one it announced.
  std::string b = ctype.substr(kPrefix.size());
  // The first delimiter has no line break before it, later ones do, and the closing one ends in
  // "--". Each part repeats the content's own type, since the response's Content-Type now names
  // the multipart format.
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                     "\r\n--" + b + "\r\nContent-Range: bytes 10-11/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab" +
                     "\r\n--" + b + "--\r\n";
  EXPECT_EQ(w.Body(), want);
  // The length covers delimiters and part headers too, not just the 4 content bytes.
  EXPECT_EQ(w.Headers().Get("Content-Length"), std::to_string(want.size()));
}

TEST(ServeContentTest, TypeFromTheNameThenFromTheBytes) {
  struct Case {
    std::string name{}, body{}, preset{}, want{};
  };
  // A known extension decides even when the bytes say otherwise, as for "x" in INDEX.HTML; names
  // without one fall back to the bytes. A lone 0xe9 is incomplete UTF-8 and so counts as binary,
  // while 0xc3 0xa9 is a valid sequence. The blob row passes its length because the literal starts
  // with a NUL.
  const std::vector<Case> cases = {
      {"doc.pdf", "%PDF", "", "application/pdf"},
      {"INDEX.HTML", "x", "", "text/html; charset=utf-8"},
      {"dir.d/style.css", "x", "", "text/css; charset=utf-8"},
      {"README", "just text\n", "", "text/plain; charset=utf-8"},
      {"page", "  <!DOCTYPE html><p>", "", "text/html; charset=utf-8"},
      {"blob", std::string("\x00\x01\x02", 3), "", "application/octet-stream"},
      {"latin1", "caf\xe9", "", "application/octet-stream"},
      {"utf8", "caf\xc3\xa9", "", "text/plain; charset=utf-8"},
      {"doc.pdf", "x", "application/x-custom", "application/x-custom"},  // a type set by the caller stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Req("GET", "");
    ResponseRecorder w;
    if (!c.preset.empty()) w.Header().Set("Content-Type", c.preset);
    StringReaderAt content(c.body);
    ServeContent(w, r, c.name, Time(), content, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(w.Headers().Get("Content-Type"), c.want);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_FALSE(w.Headers().Has("Last-Modified"));  // zero time
  }
}

TEST(ParseRangeTest, Table) {
  struct Case {
    std::string header{};
    int64_t size = 0;
    bool ok = false;
    std::vector<ByteRange> want{};
  };
  // An empty header is ok with no ranges, meaning that none was asked for, whereas "bytes=-0"
  // names one that selects nothing and fails. For size 10, "4-" resolves to start 4, length 6. The
  // 20-digit start does not fit in int64_t and must be rejected, not wrapped.
  const std::vector<Case> cases = {
      {"", 10, true, {}},
      {"bytes=0-0", 10, true, {{0, 1}}},
      {"bytes= 1-2 , ,4-", 10, true, {{1, 2}, {4, 6}}},
      {"bytes=-0", 10, false, {}},
      {"bytes=10-", 10, false, {}},
      {"bytes=10-,2-3", 10, true, {{2, 2}}},  // the unsatisfiable one is dropped
      {"bytes=0-1", 0, false, {}},
      {"bytes=-1", 0, false, {}},
      {"bytes=+1-2", 10, false, {}},
      {"bytes=1", 10, false, {}},
      {"bytes=99999999999999999999-", 10, false, {}},
      {"bytes=a-b", 10, false, {}},
  };
  for (const Case& c : cases) {
    ParsedRanges got = ParseRange(c.header, c.size);
    EXPECT_EQ(got.ok, c.ok) << c.header;
    // Compared for failing rows as well, so a failed parse must return no ranges.
    EXPECT_EQ(got.ranges, c.want) << c.header;
  }
}

TEST(ParseHTTPDateTest, ThreeForms) {
  // The three date forms HTTP recipients accept: the preferred one, the older one with a two-digit
  // year, and the asctime form, which names no zone and is read as GMT.
  for (std::string_view s : {"Tue, 14 Nov 2023 22:13:20 GMT", "Tuesday, 14-Nov-23 22:13:20 GMT",
                             "Tue Nov 14 22:13:20 2023"}) {
    auto t = ParseHTTPDate(s);
    ASSERT_TRUE(t.ok()) << s;
    EXPECT_EQ(t->Unix(), kModTime.Unix()) << s;
  }
  // The whole string must be consumed; a valid date followed by more text is an error.
  EXPECT_FALSE(ParseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT trailing").ok());
  EXPECT_FALSE(ParseHTTPDate("").ok());
}

}  // namespace
}  // namespace vd::platform::http
