/*
 * Answers a request for a file from whichever stored form suits the client. ServeFile checks the
 * name, lets negotiate pick one coding from Accept-Encoding, and tries that variant, then the
 * plain file, then each variant it can decompress. A form that does not exist leads on to the
 * next, while another error ends the search. Whatever is found goes through serve to the HTTP
 * library's content serving.
 */
#include "client/web/compserve.h"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/fs/fs.h"
#include "platform/http/content.h"
#include "platform/io/io.h"
#include "platform/strings/strings.h"
#include "platform/zstd/zstd.h"

namespace vd::web::compserve {

namespace http = platform::http;
namespace strings = platform::strings;

namespace {

Error notExist(std::string_view name) { return platform::fs::NewPathError("open", std::string(name), ENOENT); }

// The largest plain content a stored variant may decompress to: the files
// are the program's own and small.
constexpr uint64_t kMaxPlainSize = 64 << 20;

Result<std::string> decompressZstd(std::string_view in) {
  std::vector<uint8_t> out;
  if (Error err = platform::zstd::AppendDecompress(
          out, platform::zstd::ByteView(reinterpret_cast<const uint8_t*>(in.data()), in.size()),
          {.max_size = kMaxPlainSize})) {
    return err;
  }
  return std::string(out.begin(), out.end());
}

Result<std::string> decompressGzip(std::string_view in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return platform::NewError("gzip: cannot start the decoder");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16 << 10];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // The whole input is handed over at the start, and each round only supplies a fresh output
    // buffer. Input cut short therefore ends in Z_BUF_ERROR, when no more progress is possible.
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return platform::NewError(rc == Z_BUF_ERROR ? "gzip: unexpected EOF" : "gzip: invalid header or data");
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after each append, so the text passes the limit by at most one 16 KiB buffer before
    // decoding stops.
    if (out.size() > kMaxPlainSize) {
      inflateEnd(&zs);
      return platform::zstd::ErrSizeLimit;
    }
  }
  inflateEnd(&zs);
  return out;
}

class stringReaderAt final : public platform::io::ReaderAt {
 public:
  explicit stringReaderAt(std::string_view s) : s_(s) {}
  platform::io::IoResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    // A read that reaches past the end returns what there is together with EOF: at offset 8 of 10
    // bytes, a buffer of 4 gets 2.
    if (off < 0 || static_cast<size_t>(off) >= s_.size()) return {0, platform::io::ErrEOF};
    size_t n = std::min(p.size(), s_.size() - static_cast<size_t>(off));
    std::memcpy(p.data(), s_.data() + off, n);
    return {n, n < p.size() ? platform::io::ErrEOF : Error()};
  }

 private:
  std::string_view s_;
};

// The reader only borrows content, which must stay alive until this returns.
void serve(http::ResponseWriter& w, http::Request& r, std::string_view name, Time mod, std::string_view content) {
  stringReaderAt reader(content);
  http::ServeContent(w, r, name, mod, reader, static_cast<int64_t>(content.size()));
}

struct acceptTable {
  std::map<std::string, double, std::less<>> q;
  bool wildcard = false;
  double wildcard_q = 0;
};

// Turns "gzip;q=0.5, *;q=0.1" into gzip at 0.5 and a wildcard at 0.1. Tokens are lowercased, a
// coding without q gets 1, and a coding listed twice keeps its last value.
acceptTable parseAcceptEncoding(std::string_view header) {
  acceptTable t;
  while (true) {
    size_t comma = header.find(',');
    std::string_view elem = header.substr(0, comma);
    size_t semi = elem.find(';');
    std::string token = strings::Lower(strings::TrimSpace(elem.substr(0, semi)));
    if (!token.empty()) {
      double q = 1;
      std::string_view params = semi == std::string_view::npos ? std::string_view() : elem.substr(semi + 1);
      while (!params.empty()) {
        size_t s = params.find(';');
        std::string_view p = strings::TrimSpace(params.substr(0, s));
        // Moved on before the checks below, whose continue would otherwise loop on the same
        // parameter.
        params = s == std::string_view::npos ? std::string_view() : params.substr(s + 1);
        if (p.empty()) continue;
        size_t eq = p.find('=');
        if (!strings::EqualFold(strings::TrimSpace(p.substr(0, eq)), "q")) continue;
        std::string v(eq == std::string_view::npos ? std::string_view() : strings::TrimSpace(p.substr(eq + 1)));
        char* end = nullptr;
        errno = 0;
        double parsed = v.empty() ? 0 : std::strtod(v.c_str(), &end);
        // A q that is empty, out of range or followed by other text counts as 0, which refuses the
        // coding.
        q = (v.empty() || errno != 0 || end != v.c_str() + v.size()) ? 0 : parsed;
        break;
      }
      if (token == "*") {
        t.wildcard = true;
        t.wildcard_q = q;
      } else {
        t.q[token] = q;
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return t;
}

}  // namespace

Result<File> MapFS::Open(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return notExist(name);
  return it->second;
}

const std::vector<Encoding>& DefaultEncodings() {
  static const std::vector<Encoding> encs = {
      {.Token = "zstd", .Ext = ".zst", .Decompress = decompressZstd},
      {.Token = "gzip", .Ext = ".gz", .Decompress = decompressGzip},
  };
  return encs;
}

bool validPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty() || name.front() == '/') return false;
  while (true) {
    size_t slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    // Also refuses a trailing slash: "a/" leaves an empty last element.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

void addVary(http::Header& h, std::string_view token) {
  if (const auto* lines = h.Values("Vary")) {
    for (const std::string& line : *lines) {
      std::string_view rest = line;
      while (true) {
        size_t comma = rest.find(',');
        // Vary may span several lines, each a comma-separated list, so elements are compared
        // rather than whole lines.
        if (strings::EqualFold(strings::TrimSpace(rest.substr(0, comma)), token)) return;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  h.Add("Vary", std::string(token));
}

const Encoding* negotiate(std::string_view accept_encoding, const std::vector<Encoding>& encs) {
  if (accept_encoding.empty()) return nullptr;
  acceptTable t = parseAcceptEncoding(accept_encoding);
  const Encoding* best = nullptr;
  double best_q = 0;
  for (const Encoding& e : encs) {
    double q;
    // A coding's own entry beats the wildcard: "*, zstd;q=0" refuses zstd and still allows gzip.
    if (auto it = t.q.find(strings::Lower(e.Token)); it != t.q.end()) {
      q = it->second;
    } else if (t.wildcard) {
      q = t.wildcard_q;
    } else {
      continue;
    }
    // Starting from 0, the strict comparison drops codings with q=0 and leaves ties to the earlier
    // entry in encs. With the defaults, "gzip, zstd" gives zstd, while "zstd;q=0.5, gzip" gives
    // gzip.
    if (q > best_q) {
      best = &e;
      best_q = q;
    }
  }
  return best;
}

Error ServeFile(http::ResponseWriter& w, http::Request& r, const FS& fsys, std::string_view name, const Options& opts) {
  if (!validPath(name)) return notExist(name);
  const std::vector<Encoding>& encs = opts.Encodings.empty() ? DefaultEncodings() : opts.Encodings;
  // Set before any choice, because the answer depends on the header even when the plain file is
  // sent; caches need to know that.
  addVary(w.Header(), "Accept-Encoding");
  // Only the best coding is tried. If gzip wins but just the ".zst" variant is stored, the request
  // falls through to the steps below.
  if (const Encoding* e = negotiate(r.header.Get("Accept-Encoding"), encs)) {
    auto f = fsys.Open(std::string(name) + e->Ext);
    if (f) {
      // The original name is still passed to serve, without the variant's extension.
      w.Header().Set("Content-Encoding", e->Token);
      serve(w, r, name, f->mod_time, f->data);
      return {};
    }
    if (!platform::Is(f.error(), platform::fs::ErrNotExist)) return f.error();
  }
  auto plain = fsys.Open(name);
  if (plain) {
    serve(w, r, name, plain->mod_time, plain->data);
    return {};
  }
  if (!platform::Is(plain.error(), platform::fs::ErrNotExist)) return plain.error();
  // Goes in the order of encs, not the client's preference, and sends the result without
  // Content-Encoding since it is plain again.
  for (const Encoding& e : encs) {
    if (!e.Decompress) continue;
    auto f = fsys.Open(std::string(name) + e.Ext);
    if (!f) {
      if (!platform::Is(f.error(), platform::fs::ErrNotExist)) return f.error();
      continue;
    }
    // Decompressed anew for each such request; the result lives in this scope until serve returns.
    auto content = e.Decompress(f->data);
    if (!content) return content.error();
    serve(w, r, name, f->mod_time, *content);
    return {};
  }
  return notExist(name);
}

}  // namespace vd::web::compserve
