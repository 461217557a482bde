// Fuzzes the HTTP/1.1 message reader: a request and a response parsed from
// the same bytes, fed in small reads, bodies read to their end.
#include <cstdint>
#include <cstring>

#include "platform/http/url.h"
#include "platform/http/wire.h"

namespace {

using namespace vd::platform;

// Serves the fuzzer's input as a connection, at most 7 bytes a read, so that lines and chunk
// headers split and the parser has to resume: 20 bytes arrive as 7, 7 and 6. Writes claim success
// and go nowhere.
class BytesConn final : public net::Conn {
 public:
  BytesConn(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  net::IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ >= n_) return {0, io::ErrEOF};
    size_t k = std::min<size_t>({buf.size(), n_ - pos_, 7});
    std::memcpy(buf.data(), d_ + pos_, k);
    pos_ += k;
    return {k, Error()};
  }
  net::IoResult Write(std::span<const uint8_t> d) override { return {d.size(), Error()}; }
  Error Close() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::NetAddr LocalAddr() const override { return {}; }
  net::NetAddr RemoteAddr() const override { return {}; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

void ParseAll(const uint8_t* data, size_t size, bool request) {
  BytesConn conn(data, size);
  http::wire::ConnReader rd(&conn);
  // Up to four messages share one ConnReader, each with its own parser, so bytes left behind by
  // one message begin the next, as with pipelining.
  for (int i = 0; i < 4; ++i) {
    auto p = http::wire::MessageParser::New(request, 4096);
    if (p->ReadHead(rd)) return;
    if (request) (void)http::ParseRequestURI(p->head().target, p->head().method == "CONNECT");
    uint8_t buf[64];
    for (;;) {
      io::IoResult r = p->ReadBody(rd, buf);
      // ErrEOF after a whole body and a real failure both end the loop; Done() below tells them
      // apart.
      if (r.err) break;
    }
    // After a failed body the position inside the stream is unknown, so no further head can be
    // looked for.
    if (!p->Done()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseAll(data, size, true);
  ParseAll(data, size, false);
  (void)vd::platform::http::ParseURL(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
