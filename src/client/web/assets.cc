// The interface's files, held in the program. The index page is small and
// names its script and stylesheet; its one inline script only marks that
// scripts run, and its hash is what the security policy allows inline.
#include "client/web/assets.h"

#include <cstring>
#include <string_view>

#include "platform/crypto/sha.h"
#include "platform/encoding/base64.h"
#include "platform/http/content.h"
#include "platform/io/io.h"

namespace vd::web {
namespace {

namespace http = platform::http;

constexpr std::string_view kInlineScript = "document.documentElement.dataset.js = \"on\";";

const std::string& indexPage() {
  static const std::string page = std::string(
                                      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                                      "<title>Node management</title>\n"
                                      "<link rel=\"stylesheet\" href=\"/index.css\">\n<script>") +
                                  std::string(kInlineScript) +
                                  "</script>\n<script defer src=\"/index.js\"></script>\n</head>\n"
                                  "<body><main id=\"app\">Loading...</main></body>\n</html>\n";
  return page;
}

class stringReaderAt final : public platform::io::ReaderAt {
 public:
  explicit stringReaderAt(std::string_view s) : s_(s) {}
  platform::io::IoResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    if (off < 0 || static_cast<size_t>(off) >= s_.size()) return {0, platform::io::ErrEOF};
    size_t n = std::min(p.size(), s_.size() - static_cast<size_t>(off));
    std::memcpy(p.data(), s_.data() + off, n);
    return {n, n < p.size() ? platform::io::ErrEOF : platform::Error()};
  }

 private:
  std::string_view s_;
};

}  // namespace

const std::string& indexScriptHashSource() {
  static const std::string source = [] {
    auto d = platform::crypto::Sha384::Sum(
        platform::crypto::ByteView(reinterpret_cast<const uint8_t*>(kInlineScript.data()), kInlineScript.size()));
    return "'sha384-" + platform::encoding::Base64Encode(platform::encoding::kStdEncoding, d) + "'";
  }();
  return source;
}

Assets newAssets(bool, const std::function<void(const std::string&)>&) {
  Assets a;
  a.handler = [](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path != "/" && r.url.path != "/index.html") return http::NotFound(w, r);
    stringReaderAt content(indexPage());
    http::ServeContent(w, r, "index.html", platform::Time(), content, static_cast<int64_t>(indexPage().size()));
  };
  return a;
}

}  // namespace vd::web
