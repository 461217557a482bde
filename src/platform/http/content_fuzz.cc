// Fuzzes the content server's request headers: the input's first line is a
// Range header, the rest further header lines (conditions). Every parsed
// range must lie inside the content, and every answer's length must match
// its body.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/http/content.h"
#include "platform/http/message.h"

namespace {

using namespace vd::platform;

class StringReaderAt final : public io::ReaderAt {
 public:
  explicit StringReaderAt(std::string s) : s_(std::move(s)) {}
  io::IoResult ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    if (offset < 0) __builtin_trap();
    if (offset >= static_cast<int64_t>(s_.size())) return {0, io::ErrEOF};
    size_t n = std::min(buf.size(), s_.size() - static_cast<size_t>(offset));
    std::memcpy(buf.data(), s_.data() + offset, n);
    return {n, Error()};
  }

 private:
  std::string s_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view range = in.substr(0, nl);
  for (int64_t content_size : {0, 1, 100}) {
    http::ParsedRanges parsed = http::ParseRange(range, content_size);
    for (const http::ByteRange& br : parsed.ranges) {
      if (br.start < 0 || br.length <= 0 || br.start + br.length > content_size) __builtin_trap();
    }
  }
  std::string text = "GET /f HTTP/1.1\r\nHost: h\r\nRange: " + std::string(range) + "\r\n";
  if (nl != std::string_view::npos) {
    std::string rest(in.substr(nl + 1));
    for (char& c : rest) {
      if (c == '\n') c = '\r';  // one header per line of the input
    }
    size_t pos = 0;
    while ((pos = rest.find('\r', pos)) != std::string::npos) {
      rest.insert(pos + 1, "\n");
      pos += 2;
    }
    text += rest + "\r\n";
  }
  text += "\r\n";
  auto req = http::ReadRequest(text);
  if (!req.ok()) return 0;
  http::ResponseRecorder w;
  StringReaderAt content(std::string(100, 'x'));
  http::ServeContent(w, *req, "f.txt", Time::FromUnix(1700000000), content, 100);
  std::string len = w.Headers().Get("Content-Length");
  if ((w.Code() == 200 || w.Code() == 206) && len != std::to_string(w.Body().size())) __builtin_trap();
  return 0;
}
