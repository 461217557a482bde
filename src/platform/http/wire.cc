/*
 * Reads HTTP/1.1 messages off a connection in two layers: ConnReader holds a byte buffer that Fill
 * tops up, and ParserImpl puts the buffered bytes through a Beast parser and consumes only what
 * the parser accepted. ReadHead has to succeed before ReadBody is called, since it sets the
 * framing fields of Head and then turns on eager parsing. Body bytes are copied from the reader's
 * buffer straight into the caller's span. A parser serves one message, while the ConnReader lives
 * on across messages and carries the leftover bytes.
 */
#include "platform/http/wire.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

namespace vd::platform::http::wire {

const Error ErrMalformed = NewError("malformed HTTP message");
const Error ErrHeaderTooLarge = NewError("http: request header too large");
const Error ErrChunkLineTooLarge = NewError("http: chunk line or trailer too large");

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// The buffer a connection starts with, and the least room a read gets.
constexpr size_t kReadBuffer = 16 << 10;
constexpr size_t kMinRead = 4 << 10;

}  // namespace

// Makes room before reading: rewinds when nothing is unread, else slides the unread bytes down or
// moves them to a bigger buffer. Views obtained from Buffered() must not be used after this call.
Error ConnReader::Fill() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
    if (cap_ > kReadBuffer) {
      // A long message grew the buffer; once it is read, the room goes back.
      buf_.reset();
      // Zero capacity fails both room checks below, so this same call allocates a fresh buffer of
      // kReadBuffer bytes.
      cap_ = 0;
    }
  }
  if (cap_ - end_ < kMinRead) {
    const size_t unread = end_ - pos_;
    // With cap_ 16384, pos_ 3000 and end_ 14000, 11000 bytes are unread; 11000 + 4096 fits, so
    // they slide to the front without an allocation. The two ranges overlap, hence memmove.
    if (unread + kMinRead <= cap_) {
      std::memmove(buf_.get(), buf_.get() + pos_, unread);
    } else {
      // A full buffer of 16384 unread bytes grows to 32768; doubling keeps the copying in
      // proportion to the message size.
      const size_t cap = std::max({kReadBuffer, 2 * cap_, unread + kMinRead});
      std::unique_ptr<char[]> bigger(new char[cap]);  // left uninitialised: reads fill it
      if (unread > 0) std::memcpy(bigger.get(), buf_.get() + pos_, unread);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    pos_ = 0;
    end_ = unread;
  }
  net::IoResult r = conn_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.get()) + end_, cap_ - end_));
  end_ += r.n;
  // Bytes win over an error that came with them, and r.err is not kept. No bytes and no error
  // counts as the end of the stream.
  if (r.n > 0) return {};
  return r.err ? r.err : io::ErrEOF;
}

std::string ConnReader::TakeBuffered() {
  std::string out(Buffered());
  pos_ = end_ = 0;
  return out;
}

namespace {

// Receives Beast's callbacks during put(). The head callbacks copy their text, because the views
// point into memory that a later Fill may move or free.
template <bool isRequest>
class Parser final : public bhttp::basic_parser<isRequest> {
 public:
  Head head;
  // Where body bytes go during put().
  uint8_t* sink = nullptr;
  size_t sink_cap = 0;
  size_t sink_len = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
    // Beast passes the version as one number: 11 splits into major 1 and minor 1.
    head.major = version / 10;
    head.minor = version % 10;
  }
  void on_response_impl(int code, beast::string_view reason, int version, beast::error_code&) override {
    head.status = code;
    head.reason.assign(reason.data(), reason.size());
    head.major = version / 10;
    head.minor = version % 10;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    head.header.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  // Returns how much was taken so that Beast leaves the rest unconsumed. With 100 body bytes and
  // room for 64, it copies 64 and sets need_buffer; the other 36 stay in the ConnReader for the
  // next ReadBody.
  size_t Take(beast::string_view body, beast::error_code& ec) {
    size_t n = std::min(body.size(), sink_cap - sink_len);
    if (n > 0) std::memcpy(sink + sink_len, body.data(), n);
    sink_len += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
};

template <bool isRequest>
class ParserImpl final : public MessageParser {
 public:
  ParserImpl(size_t header_limit, bool no_body) : header_limit_(header_limit) {
    p_.header_limit(static_cast<std::uint32_t>(std::min<size_t>(header_limit, UINT32_MAX)));
    p_.body_limit(boost::none);
    // Without eager mode put() stops at the end of the head, so no body callback runs while sink
    // is still null.
    p_.eager(false);
    // The message is then complete at the end of its head, even when a Content-Length announces a
    // body that will not come.
    if (no_body) p_.skip(true);
  }

  Error ReadHead(ConnReader& r) override {
    for (;;) {
      std::string_view buf = r.Buffered();
      beast::error_code ec;
      size_t n = buf.empty() ? 0 : p_.put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
      // An unfinished line is not consumed, so the next put() sees it again with the new bytes
      // behind it.
      r.Consume(n);
      if (p_.is_header_done()) break;
      if (ec && ec != bhttp::error::need_more) return Malformed(ec);
      // Tells a connection closed between messages from one cut inside a head: "GE" and then the
      // end of the stream gives ErrUnexpectedEOF.
      bool nothing_yet = !p_.got_some() && r.Buffered().empty();
      if (Error err = r.Fill()) {
        if (err == io::ErrEOF) return nothing_yet ? io::ErrEOF : io::ErrUnexpectedEOF;
        return err;
      }
    }
    Head& h = p_.head;
    if (auto len = p_.content_length()) {
      // Lengths are signed past this point (-1: unknown).
      if (*len > static_cast<uint64_t>(INT64_MAX)) {
        return WrapError("malformed HTTP message: Content-Length out of range", {ErrMalformed});
      }
      h.content_length = *len;
    }
    h.chunked = p_.chunked();
    h.keep_alive = p_.keep_alive();
    h.upgrade = p_.upgrade();
    // True for a response with neither a Content-Length nor chunked coding, unless it is already
    // complete at its head, as with no_body.
    h.body_to_eof = !isRequest && p_.need_eof() && !p_.is_done();
    h.has_body = !p_.is_done();
    p_.eager(true);  // from here on, parse as far as the buffer and the sink allow
    return {};
  }

  const Head& head() const override { return p_.head; }
  Head& head() override { return p_.head; }
  bool Done() const override { return p_.is_done(); }

  io::IoResult ReadBody(ConnReader& r, std::span<uint8_t> out) override {
    if (out.empty()) return {};
    if (p_.is_done()) return {0, io::ErrEOF};
    p_.sink = out.data();
    p_.sink_cap = out.size();
    p_.sink_len = 0;
    for (;;) {
      std::string_view buf = r.Buffered();
      beast::error_code ec;
      size_t n = 0;
      if (!buf.empty()) {
        n = p_.put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
        r.Consume(n);
      }
      // Delivered bytes are returned before ec is looked at. A 10-byte body read into 64 bytes
      // gives 10 and no error; the next call gives ErrEOF.
      if (p_.sink_len > 0 || p_.is_done()) {
        size_t got = p_.sink_len;
        p_.sink = nullptr;
        return {got, got == 0 ? io::ErrEOF : Error()};
      }
      if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) return {0, Malformed(ec)};
      if (n > 0 && !ec) continue;  // a chunk header was parsed; its data may follow in the buffer
      // What waits in the buffer now is an unfinished chunk line or trailer,
      // held under the same limit as the head.
      if (r.Buffered().size() > header_limit_) return {0, ErrChunkLineTooLarge};
      if (Error err = r.Fill()) {
        if (err == io::ErrEOF) {
          beast::error_code eof_ec;
          p_.put_eof(eof_ec);  // ends a body delimited by the end of the stream
          // A body with a Content-Length of 10 that stops after 6 bytes fails here and is reported
          // as cut short.
          if (!eof_ec && p_.is_done()) return {0, io::ErrEOF};
          return {0, io::ErrUnexpectedEOF};
        }
        return {0, err};
      }
    }
  }

 private:
  static Error Malformed(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return ErrHeaderTooLarge;
    return WrapError("malformed HTTP message: " + ec.message(), {ErrMalformed});
  }

  const size_t header_limit_;
  Parser<isRequest> p_;
};

}  // namespace

std::unique_ptr<MessageParser> MessageParser::New(bool request, size_t header_limit, bool no_body) {
  if (request) return std::make_unique<ParserImpl<true>>(header_limit, no_body);
  return std::make_unique<ParserImpl<false>>(header_limit, no_body);
}

}  // namespace vd::platform::http::wire
