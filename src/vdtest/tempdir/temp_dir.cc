/*
 * Makes a uniquely named directory with mkdtemp, keeps its path for the object's life and deletes
 * the whole tree in the destructor; the file helpers only join names onto that path.
 */
#include "vdtest/tempdir/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/error/error.h"

namespace vd::vdtest {

std::string TempRoot() {
  const char* env = getenv("TMPDIR");
  return env && *env ? env : "/tmp";
}

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the six X's in place, so the template must be a writable string and holds the
  // real name afterwards.
  std::string tmpl = TempRoot() + "/" + std::string(prefix) + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) platform::Fatal("TempDir: cannot make a directory like " + tmpl);
  path_ = std::move(tmpl);
}

TempDir::~TempDir() {
  // Everything goes, read-only files too (folders a test made unwritable it
  // must open again); a failure only leaves the folder behind.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string TempDir::WriteFile(std::string_view rel, std::string_view text) const {
  std::string p = Path(rel);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The flush brings buffered bytes out, so a failed open, write or flush shows here.
  if (!out.flush()) platform::Fatal("TempDir: cannot write " + p);
  return p;
}

std::string TempDir::ReadFile(std::string_view rel) const {
  std::ifstream in(Path(rel), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vd::vdtest
