// HTTP/1.x messages handled whole, away from any connection: a request read
// from bytes that carry it (such as a request sent inside another
// protocol's message), a handler's answer recorded, and that answer written
// out as an HTTP/1.1 response message.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/request.h"
#include "platform/http/server.h"

namespace vd::platform::http {

// Reads one request from the front of bytes, as a server reads it: the head
// (at most max_header_bytes), then its body, buffered whole. A malformed or
// cut-off message fails. The request's context is the background.
Result<Request> ReadRequest(std::string_view bytes, size_t max_header_bytes = 1 << 20);

// A ResponseWriter that keeps what the handler wrote. Status 200 unless the
// handler sets another; header changes after the first write are ignored,
// as on a connection. Not thread-safe: one handler writes it.
class ResponseRecorder final : public ResponseWriter {
 public:
  http::Header& Header() override { return wrote_ ? after_ : header_; }
  void WriteHeader(int status) override;
  io::IoResult Write(std::span<const uint8_t> data) override;
  using ResponseWriter::Write;
  Error Flush() override { return {}; }
  // The reply leaves only whole, once the handler is done.
  bool CanFlush() const override { return false; }
  Result<Hijacked> Hijack() override { return ErrNotSupported; }

  int Code() const { return code_; }
  const http::Header& Headers() const { return header_; }
  const std::string& Body() const { return body_; }

 private:
  int code_ = 200;
  bool wrote_ = false;
  http::Header header_;
  http::Header after_;  // what is set once the head counts as sent
  std::string body_;
};

// The HTTP/1.1 response message of status, header and body, its length
// given by Content-Length.
std::string WriteResponse(int status, const Header& header, std::string_view body);

}  // namespace vd::platform::http
