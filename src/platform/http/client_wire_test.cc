/*
 * Checks the client's wire code without a network, mostly through tables of cases. Accepted
 * request heads are compared byte for byte and then parsed back with ParseHead, so the writer and
 * the parser have to agree; refused ones must leave the output as it was. Response cases go the
 * other way, from raw bytes through ParseHead into DecideResponse or ResponseFromHead. A
 * RequestHead holds views and a pointer to its header, so the headers made with Fields are named
 * locals that outlive the tables.
 */
#include "platform/http/client_wire.h"

#include <gtest/gtest.h>

namespace vd::platform::http::wire {
namespace {

// Add keeps both values of a repeated name in order, which the X-Multi case needs to get two lines
// out.
Header Fields(std::initializer_list<std::pair<std::string, std::string>> kv) {
  Header h;
  for (const auto& [k, v] : kv) h.Add(k, v);
  return h;
}

TEST(ClientWireTest, RequestFraming) {
  struct Case {
    std::string_view method;
    bool has_body;
    int64_t content_length, body_len;
    // -1 means that no length is sent, while 0 is a real length that goes on the wire. That is the
    // difference between the GET and POST rows without a body.
    int64_t want_length;
    bool want_chunked;
  } cases[] = {
      {"GET", false, 0, -1, -1, false},
      {"DELETE", false, 0, -1, -1, false},
      {"POST", false, 0, -1, 0, false},  // a body-carrying method says it carries none
      {"PUT", false, 0, -1, 0, false},
      {"PATCH", false, 0, -1, 0, false},
      {"POST", true, 5, -1, 5, false},   // the request's length first
      {"POST", true, 0, 12, 12, false},  // then the body's own
      {"POST", true, 0, 0, 0, false},
      {"POST", true, -1, -1, -1, true},  // neither known: chunked
      {"GET", true, 0, -1, -1, true},
  };
  for (const Case& c : cases) {
    BodyFraming f = RequestFraming(c.method, c.has_body, c.content_length, c.body_len);
    EXPECT_EQ(f.length, c.want_length) << c.method << " " << c.has_body << " " << c.content_length;
    EXPECT_EQ(f.chunked, c.want_chunked) << c.method << " " << c.has_body << " " << c.content_length;
  }
}

TEST(ClientWireTest, RequestHeads) {
  // The name accept is expected back as Accept. The case that uses this header sets no framing, so
  // neither the 99 nor the gzip may show up in the output, and the Host must be the one from the
  // RequestHead.
  const Header caller = Fields({{"accept", "*/*"},
                                {"Host", "ignored.example"},
                                {"Content-Length", "99"},
                                {"Transfer-Encoding", "gzip"},
                                {"X-Multi", "a"},
                                {"X-Multi", "b"}});
  const Header keep_alive = Fields({{"Connection", "keep-alive"}});
  // CR and LF turn into one space each, so "one\r\ntwo\nthree" is expected with two spaces after
  // "one" and one after "two". The value "mine" must give way to the proxy credentials set on the
  // request.
  const Header folded = Fields({{"X-Note", "one\r\ntwo\nthree"}, {"Proxy-Authorization", "mine"}});
  struct Case {
    const char* what;
    RequestHead head;
    std::string_view want;
  } cases[] = {
      {"origin form, caller's framing and Host replaced",
       {.method = "GET", .target = "/p?q=1", .host = "h.example", .header = &caller},
       "GET /p?q=1 HTTP/1.1\r\nHost: h.example\r\nAccept: */*\r\nX-Multi: a\r\nX-Multi: b\r\n\r\n"},
      {"a length",
       {.method = "POST", .target = "/", .host = "h", .framing = {0, false}},
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"chunked, and asked to close",
       {.method = "PUT", .target = "/up", .host = "h", .close = true, .framing = {-1, true}},
       "PUT /up HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"the caller's Connection wins over close",
       {.method = "GET", .target = "/", .host = "h", .header = &keep_alive, .close = true},
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"},
      {"through a proxy: absolute form and the proxy's credentials; values cannot add lines",
       {.method = "GET",
        .target = "http://h/p",
        .host = "h",
        .header = &folded,
        .proxy_authorization = "Basic dTpw"},
       "GET http://h/p HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic dTpw\r\nX-Note: one  two three\r\n\r\n"},
      {"a tunnel",
       {.method = "CONNECT", .target = "h.example:443", .host = "h.example:443", .proxy_authorization = "Basic eA=="},
       "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\nProxy-Authorization: Basic eA==\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Text already in the buffer shows that the head is appended and does not overwrite what is
    // there.
    std::string out = "before|";
    // An Error is true when it holds a failure, so false here means that the head was accepted.
    ASSERT_FALSE(AppendRequestHead(out, c.head)) << c.what;
    EXPECT_EQ(out, "before|" + std::string(c.want)) << c.what;
    // What the server's parser reads back is what was asked for.
    Result<Head> back = ParseHead(std::string_view(out).substr(7), true);
    // The marker "before|" is 7 bytes long, so substr(7) gives the parser the head alone. A
    // successful parse also shows that the blank line was written, since a head without it ends in
    // ErrUnexpectedEOF.
    ASSERT_TRUE(back.ok()) << c.what << ": " << back.error().Message();
    EXPECT_EQ(back->method, c.head.method) << c.what;
    EXPECT_EQ(back->target, c.head.target) << c.what;
    EXPECT_EQ(back->header.Get("Host"), c.head.host) << c.what;
  }
}

// Nothing the caller gives can end the request line or a field early and
// start a request or field of its own: such heads are refused whole.
TEST(ClientWireTest, RequestHeadsThatWouldInject) {
  // The four bad names reach the token check in different ways: line breaks, a space, a colon and
  // no characters at all. A colon matters because a parser would end the name there and read "X:Y"
  // as field X.
  const Header bad_name = Fields({{"X\r\nInjected", "1"}});
  const Header spaced_name = Fields({{"Bad Name", "1"}});
  const Header colon_name = Fields({{"X:Y", "1"}});
  const Header empty_name = Fields({{"", "1"}});
  // The length is given explicitly because a plain literal would stop at the NUL and leave the
  // valid value "a".
  const Header nul_value = Fields({{"X-A", std::string("a\0b", 3)}});
  const Header del_value = Fields({{"X-A", "a\x7f"}});
  // The byte 0xef is allowed in an ordinary field value, so this one passes ValidFieldValue and is
  // refused by the token list check that applies to Connection and Proxy-Connection.
  const Header connection_list = Fields({{"Connection", "C\xefntee"}});  // servers refuse a non-token there
  struct Case {
    RequestHead head;
    std::string_view err;
  } cases[] = {
      {{.method = "G T", .target = "/", .host = "h"}, "net/http: invalid method \"G T\""},
      {{.method = "", .target = "/", .host = "h"}, "net/http: invalid method \"\""},
      {{.method = "GET", .target = "/a b", .host = "h"}, "net/http: invalid request target \"/a b\""},
      {{.method = "GET", .target = "/\r\nX: y", .host = "h"}, "net/http: invalid request target \"/\\r\\nX: y\""},
      {{.method = "GET", .target = "", .host = "h"}, "net/http: invalid request target \"\""},
      {{.method = "GET", .target = "/", .host = "h\r\nX: y"}, "http: invalid Host header \"h\\r\\nX: y\""},
      {{.method = "GET", .target = "/", .host = "h h"}, "http: invalid Host header \"h h\""},
      {{.method = "GET", .target = "/", .host = "h", .header = &bad_name},
       "net/http: invalid header field name \"X\\r\\nInjected\""},
      {{.method = "GET", .target = "/", .host = "h", .header = &spaced_name},
       "net/http: invalid header field name \"Bad Name\""},
      {{.method = "GET", .target = "/", .host = "h", .header = &colon_name},
       "net/http: invalid header field name \"X:Y\""},
      {{.method = "GET", .target = "/", .host = "h", .header = &empty_name},
       "net/http: invalid header field name \"\""},
      {{.method = "GET", .target = "/", .host = "h", .header = &nul_value},
       "net/http: invalid header field value for \"X-A\""},
      {{.method = "GET", .target = "/", .host = "h", .header = &del_value},
       "net/http: invalid header field value for \"X-A\""},
      {{.method = "GET", .target = "/", .host = "h", .header = &connection_list},
       "net/http: invalid header field value for \"Connection\""},
      {{.method = "GET", .target = "/", .host = "h", .proxy_authorization = "Basic\x01"},
       "net/http: invalid header field value for \"Proxy-Authorization\""},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    Error err = AppendRequestHead(out, c.head);
    // The whole message is compared, including the quoting: line breaks in a refused name or
    // target appear as the escapes \r and \n, so the message itself stays on one line.
    EXPECT_EQ(err.Message(), c.err);
    // A refused head must add nothing, not even the request line, or the caller would hold the
    // start of a request it cannot finish.
    EXPECT_EQ(out, "kept") << c.err;
  }
}

TEST(ClientWireTest, Chunks) {
  std::string out;
  // 300 is 1 * 256 + 2 * 16 + 12, so its size line must read 12c. The 3-byte chunk looks the same
  // in decimal and hex and could not show a wrong base.
  const std::string big(300, 'x');
  AppendChunk(out, std::span(reinterpret_cast<const uint8_t*>("abc"), 3));
  AppendChunk(out, {});  // no chunk: an empty one would end the body
  AppendChunk(out, std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  // The end of the body is added by hand, since AppendChunk writes nothing for empty data.
  out += kLastChunk;
  EXPECT_EQ(out, "3\r\nabc\r\n12c\r\n" + big + "\r\n0\r\n\r\n");
}

TEST(ClientWireTest, ResponseDecisions) {
  struct Case {
    std::string_view head;
    // Passed to ParseHead as no_body. It decides the two rows with a bare "200 OK": without a
    // length the body runs until the connection closes, so it cannot be reused, but an answer to
    // HEAD has no body to wait for.
    bool head_request;
    bool close_requested;
    ResponseKind kind;
    bool reusable;
  } cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\n", false, false, ResponseKind::kInterim, false},
      {"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n", false, false, ResponseKind::kInterim, false},
      {"HTTP/1.1 199 Whatever\r\n\r\n", false, false, ResponseKind::kInterim, false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n", false, false,
       ResponseKind::kUpgrade, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", false, false, ResponseKind::kFinal, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, false, ResponseKind::kFinal, true},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, false, ResponseKind::kFinal, true},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", false, false, ResponseKind::kFinal, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", false, true, ResponseKind::kFinal, false},  // we asked
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n", false, false, ResponseKind::kFinal,
       false},
      {"HTTP/1.1 200 OK\r\n\r\n", false, false, ResponseKind::kFinal, false},  // the body runs to the end
      {"HTTP/1.1 200 OK\r\n\r\n", true, false, ResponseKind::kFinal, true},    // ...but a HEAD answer has none
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n", false, false, ResponseKind::kFinal, false},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n", false, false, ResponseKind::kFinal,
       true},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false, false, ResponseKind::kFinal, true},
  };
  for (const Case& c : cases) {
    // The Head comes from the parser and is not filled in by hand, so the rows also cover how
    // version and Connection set keep_alive: HTTP/1.0 is reusable when it says keep-alive,
    // HTTP/1.1 unless it says close.
    Result<Head> h = ParseHead(c.head, false, c.head_request);
    ASSERT_TRUE(h.ok()) << c.head << h.error().Message();
    ResponseDecision d = DecideResponse(*h, c.close_requested);
    EXPECT_EQ(d.kind, c.kind) << c.head;
    EXPECT_EQ(d.reusable, c.reusable) << c.head << " head request " << c.head_request;
  }
}

TEST(ClientWireTest, ResponseFromHead) {
  size_t used = 0;
  // The head takes 53 of the 60 bytes. The 7 left over are the 3-byte body and the start of
  // whatever follows; used must stop before the body, since ParseHead does not consume it even
  // though Content-Length is known.
  const std::string_view bytes = "HTTP/1.0 404 Not Found\r\nX-A: 1\r\nContent-Length: 3\r\n\r\nabcNEXT";
  Result<Head> h = ParseHead(bytes, false, false, &used);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(bytes.substr(used), "abcNEXT");
  Response r = ResponseFromHead(std::move(*h));
  EXPECT_EQ(r.status_code, 404);
  EXPECT_EQ(r.status, "404 Not Found");
  EXPECT_EQ(r.proto, "HTTP/1.0");
  EXPECT_EQ(r.proto_major, 1);
  EXPECT_EQ(r.proto_minor, 0);
  EXPECT_EQ(r.header.Get("X-A"), "1");
  EXPECT_EQ(r.content_length, 3);
  EXPECT_FALSE(r.chunked);
  // HTTP/1.0 without a Connection field means that the server closes, so close is set although no
  // field says it.
  EXPECT_TRUE(r.close);

  Result<Head> chunked = ParseHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false);
  ASSERT_TRUE(chunked.ok());
  Response c = ResponseFromHead(std::move(*chunked));
  // A chunked body has no length known in advance. That is reported as -1, because 0 would mean an
  // empty body.
  EXPECT_EQ(c.content_length, -1);
  EXPECT_TRUE(c.chunked);
  EXPECT_FALSE(c.close);

  // Three ways to fail are told apart: the input stops inside a head, there is no input at all,
  // and the input is not HTTP. The second gives plain ErrEOF, so a connection that ended between
  // messages does not look like a broken answer. The third is tested with Is, which leaves the
  // message text open.
  EXPECT_EQ(ParseHead("HTTP/1.1 200 OK\r\nX: y\r\n", false).error(), io::ErrUnexpectedEOF);
  EXPECT_EQ(ParseHead("", false).error(), io::ErrEOF);
  EXPECT_TRUE(Is(ParseHead("HTTP/1.1 abc\r\n\r\n", false).error(), ErrMalformed));
}

}  // namespace
}  // namespace vd::platform::http::wire
