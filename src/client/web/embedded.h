// The web interface's files as the build compiled them into the program:
// the page, and under "assets/" its script and stylesheet (content-hashed
// names, stored zstd-compressed only, with ".zst" appended).
#pragma once

#include <span>
#include <string_view>

namespace vd::web {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

std::span<const EmbeddedFile> EmbeddedFiles();

// The base64 text of the SHA-384 digest of the page's one inline script.
std::string_view IndexScriptHash();

}  // namespace vd::web
