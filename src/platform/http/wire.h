// Internal to the HTTP layer: reading HTTP/1.1 messages from a Conn.
//
// ConnReader buffers what was read from the connection; MessageParser (Beast's
// parser inside) turns the buffered bytes into a head and then body bytes,
// leaving whatever follows the message in the buffer (the next pipelined
// request, or the first bytes of an upgraded protocol).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/header.h"
#include "platform/io/io.h"
#include "platform/net/conn.h"

namespace vd::platform::http::wire {

class ConnReader {
 public:
  explicit ConnReader(net::Conn* conn) : conn_(conn) {}
  std::string_view Buffered() const { return std::string_view(buf_.get() + pos_, end_ - pos_); }
  void Consume(size_t n) { pos_ += n; }
  // Reads at least one more byte into the buffer, or fails (io::ErrEOF at
  // the end of the stream). The read goes into the buffer's spare room,
  // which is never cleared first.
  Error Fill();
  // Takes the unread bytes out.
  std::string TakeBuffered();
  net::Conn* conn() const { return conn_; }
  void set_conn(net::Conn* c) { conn_ = c; }

 private:
  net::Conn* conn_;
  // Bytes [pos_, end_) of buf_ are read and not yet consumed; [end_, cap_)
  // is room for the next read.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
};

struct Head {
  // Request line.
  std::string method;
  std::string target;
  // Status line.
  int status = 0;
  std::string reason;
  int major = 1, minor = 1;
  Header header;
  std::optional<uint64_t> content_length;
  bool chunked = false;
  bool keep_alive = true;  // by version and Connection
  bool upgrade = false;    // Connection: upgrade with an Upgrade field
  bool body_to_eof = false;  // a response delimited by the end of the stream
  bool has_body = false;
};

// Errors of the wire: a malformed message, a head over the limit, and a chunk
// line (with its extensions) or a trailer over that same limit.
extern const Error ErrMalformed;
extern const Error ErrHeaderTooLarge;
extern const Error ErrChunkLineTooLarge;

class MessageParser {
 public:
  // A parser for one request (request true) or one response. For the
  // response to a HEAD request (or any the caller knows has no body), pass
  // no_body.
  static std::unique_ptr<MessageParser> New(bool request, size_t header_limit, bool no_body = false);
  virtual ~MessageParser() = default;

  // Reads until the head is complete. The stream ending before any byte of
  // the head is io::ErrEOF itself; a malformed head is wrapped ErrMalformed.
  virtual Error ReadHead(ConnReader& r) = 0;
  virtual const Head& head() const = 0;
  virtual Head& head() = 0;
  // Reads body bytes into p; io::ErrEOF once the body is complete; a body
  // cut short is io::ErrUnexpectedEOF; a chunk line or trailer longer than
  // the header limit is ErrChunkLineTooLarge.
  virtual io::IoResult ReadBody(ConnReader& r, std::span<uint8_t> p) = 0;
  virtual bool Done() const = 0;
};

}  // namespace vd::platform::http::wire
