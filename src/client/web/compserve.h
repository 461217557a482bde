// Serving files that are stored compressed: a file "name" may be stored as
// "name.zst" or "name.gz" beside or instead of the plain file. ServeFile
// picks the stored variant the request's Accept-Encoding allows and sends it
// as stored with its Content-Encoding, else the plain file, else (only
// compressed variants, none acceptable) a variant decompressed. Status,
// conditional requests, ranges, type and length come from the HTTP server's
// content serving.
//
// The file tree is read-only and held in memory; ServeFile keeps no state
// and may run for many requests at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/server.h"
#include "platform/time/time.h"

namespace vd::web::compserve {

using platform::Error;
using platform::Result;
using platform::Time;

// One stored file: its bytes and modification time (zero: none).
struct File {
  std::string_view data = {};
  Time mod_time = {};
};

// A read-only tree of files, by slash-separated name without a leading
// slash ("index.html", "assets/app.js.zst").
class FS {
 public:
  virtual ~FS() = default;
  // The file, or an error that Is fs::ErrNotExist.
  virtual Result<File> Open(std::string_view name) const = 0;
};

// An FS over a table the caller keeps alive.
class MapFS final : public FS {
 public:
  explicit MapFS(std::map<std::string, File, std::less<>> files) : files_(std::move(files)) {}
  Result<File> Open(std::string_view name) const override;

 private:
  std::map<std::string, File, std::less<>> files_;
};

// One stored content coding.
struct Encoding {
  std::string Token = "";  // as in Accept-Encoding and Content-Encoding
  std::string Ext = "";    // appended to the name of the stored variant
  // The plain content of a stored variant; null: never decompressed.
  std::function<Result<std::string>(std::string_view)> Decompress = nullptr;
};

struct Options {
  // In order of preference; empty: zstd (".zst"), then gzip (".gz").
  std::vector<Encoding> Encodings = {};
};

// The default encodings.
const std::vector<Encoding>& DefaultEncodings();

// Serves name from fsys. On an error nothing has been written but "Vary"
// (and possibly "Content-Encoding"); the caller answers it. A name that is
// not a valid unrooted path, or that no file or variant has, gives an error
// that Is fs::ErrNotExist.
Error ServeFile(platform::http::ResponseWriter& w, platform::http::Request& r, const FS& fsys, std::string_view name,
                const Options& opts = {});

// The encoding Accept-Encoding chooses among encs, or null.
const Encoding* negotiate(std::string_view accept_encoding, const std::vector<Encoding>& encs);

// Adds token to the response's Vary unless already listed (any case).
void addVary(platform::http::Header& h, std::string_view token);

// Whether name is slash-separated and unrooted with no empty, "." or ".."
// element ("." alone is the root).
bool validPath(std::string_view name);

}  // namespace vd::web::compserve
