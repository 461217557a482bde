/*
 * Runs the connection-based message parser over bytes in memory, and builds responses without a
 * connection. ReadRequest wraps its input in a bytesConn, lets the parser take the head and then
 * the body, and moves the results into a Request. On the way back, a ResponseRecorder collects
 * status, headers and body, which WriteResponse can turn into one string.
 */
#include "platform/http/message.h"

#include "platform/http/wire.h"

namespace vd::platform::http {

namespace {

// A Conn that yields the given bytes and then the end of the stream; the
// parser reads through it.
class bytesConn final : public net::Conn {
 public:
  // Only a view is held, so the bytes must outlive the connection.
  explicit bytesConn(std::string_view b) : b_(b) {}
  io::IoResult Read(std::span<uint8_t> buf) override {
    if (b_.empty()) return {0, io::ErrEOF};
    const size_t n = std::min(buf.size(), b_.size());
    std::copy_n(b_.data(), n, buf.data());
    b_.remove_prefix(n);
    return {n, {}};
  }
  // Written data is dropped but reported as fully accepted.
  io::IoResult Write(std::span<const uint8_t> data) override { return {data.size(), {}}; }
  Error Close() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::NetAddr LocalAddr() const override { return {}; }
  net::NetAddr RemoteAddr() const override { return {}; }

 private:
  std::string_view b_;
};

}  // namespace

Result<Request> ReadRequest(std::string_view bytes, size_t max_header_bytes) {
  bytesConn conn(bytes);
  wire::ConnReader reader(&conn);
  std::unique_ptr<wire::MessageParser> parser = wire::MessageParser::New(true, max_header_bytes);
  if (Error err = parser->ReadHead(reader)) return err;
  wire::Head& h = parser->head();
  Request req;
  req.method = h.method;
  req.request_uri = h.target;
  // A CONNECT target is a host and port rather than a path, so the parser must be told which to
  // expect.
  Result<URL> url = ParseRequestURI(h.target, h.method == "CONNECT");
  if (!url) return url.error();
  req.url = *url;
  req.proto_major = h.major;
  req.proto_minor = h.minor;
  req.proto = "HTTP/" + std::to_string(h.major) + "." + std::to_string(h.minor);
  req.header = std::move(h.header);
  // A host in the target wins over the Host header. The header is then removed, leaving req.host
  // as the one place to look.
  req.host = req.url.host.empty() ? req.header.Get("Host") : req.url.host;
  req.header.Del("Host");
  req.close = !h.keep_alive;
  std::string body;
  if (h.has_body) {
    uint8_t buf[4096];
    for (;;) {
      io::IoResult got = parser->ReadBody(reader, buf);
      // Append before looking at the error, since a read may deliver its last bytes together with
      // the end of the stream.
      body.append(reinterpret_cast<const char*>(buf), got.n);
      if (got.err == io::ErrEOF) break;
      if (got.err) return got.err;
    }
  }
  // The length must be taken before the next line moves the string away. Without a body this gives
  // 0 and an empty, non-null body.
  req.content_length = static_cast<int64_t>(body.size());
  req.body = StringBody(std::move(body));
  req.ctx = Background();
  return req;
}

void ResponseRecorder::WriteHeader(int status) {
  // The first status wins. From here on Header() hands out a separate set that Headers() doesn't
  // show.
  if (wrote_) return;
  code_ = status;
  wrote_ = true;
}

io::IoResult ResponseRecorder::Write(std::span<const uint8_t> data) {
  // Even an empty write settles the status at 200.
  if (!wrote_) WriteHeader(200);
  body_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return {data.size(), {}};
}

std::string WriteResponse(int status, const Header& header, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
  // Work on a copy, so the caller's header stays as it is. The body goes out unchunked, hence no
  // Transfer-Encoding, and Set overrides any length given before.
  Header h = header;
  h.Del("Transfer-Encoding");
  h.Set("Content-Length", std::to_string(body.size()));
  h.WriteTo(out);
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace vd::platform::http
