// Internal to the HTTP layer: the client's side of HTTP/1.1 without I/O.
//
// The request head the client writes (request line, fields, body framing)
// and what it makes of each response head it reads (skip an interim answer,
// hand the connection over on 101, or read a final answer and say whether
// the connection can carry the next request). The Transport's exchange is a
// write of the encoded head and body, then a read loop over these decisions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/http/wire.h"

namespace vd::platform::http::wire {

// How a request's body is delimited on the wire.
struct BodyFraming {
  int64_t length = -1;  // sent as Content-Length; -1: no length
  bool chunked = false;
};

// The framing of a request: with a body, its declared length (content_length
// when positive, else the body's own, body_len), chunked when neither is
// known; without one, a zero length for the methods that carry a body (POST,
// PUT, PATCH) and none for the others.
BodyFraming RequestFraming(std::string_view method, bool has_body, int64_t content_length, int64_t body_len);

struct RequestHead {
  std::string_view method;
  // Origin form ("/p?q"), absolute form through a proxy, or "host:port" for
  // CONNECT.
  std::string_view target;
  std::string_view host;  // the Host field
  // The caller's fields (may be null). Their Host, Content-Length and
  // Transfer-Encoding are replaced by the ones above and the framing.
  const Header* header = nullptr;
  // Ask for the connection to close after the answer: "Connection: close"
  // unless the caller's fields say otherwise.
  bool close = false;
  std::string_view proxy_authorization{};  // sent when not empty
  BodyFraming framing{};
};

// Appends the head, up to and including the blank line, to out. Refuses,
// appending nothing, what would change the meaning of the bytes that follow:
// a method or field name that is not a token ("net/http: invalid method" /
// "invalid header field name"), a target or Host holding white space or
// control bytes, and a field value holding control bytes other than tab
// (CR and LF are written as spaces, as Header::WriteTo does).
Error AppendRequestHead(std::string& out, const RequestHead& h);

// Appends one chunk of a chunked body; kLastChunk ends the body.
void AppendChunk(std::string& out, std::span<const uint8_t> data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

enum class ResponseKind {
  kInterim,  // 1xx other than 101: the final answer follows on the connection
  kUpgrade,  // 101: the connection now speaks the protocol the answer names
  kFinal,
};

struct ResponseDecision {
  ResponseKind kind = ResponseKind::kFinal;
  // A final answer leaves the connection fit for the next request once its
  // body has been read: the server keeps it open (by version and
  // Connection), the client did not ask to close, and the body does not run
  // to the end of the stream.
  bool reusable = false;
};

// What to do with a response head, for a request that asked to close the
// connection or not.
ResponseDecision DecideResponse(const Head& head, bool close_requested);

// The response a head describes, without its body. The head's fields are
// moved into it. A HEAD request's answer keeps its Content-Length.
Response ResponseFromHead(Head&& head);

// Parses one whole message head from bytes (no connection involved), for
// tests and fuzzing: the head and, in *used, how many bytes it took. no_body
// as for MessageParser::New. Fails as MessageParser::ReadHead does,
// io::ErrUnexpectedEOF for a head cut short.
Result<Head> ParseHead(std::string_view bytes, bool request, bool no_body = false, size_t* used = nullptr);

}  // namespace vd::platform::http::wire
