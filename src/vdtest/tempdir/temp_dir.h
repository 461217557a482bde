// TempDir: a fresh directory for one test's files, removed with everything
// in it when the object goes.
//
//   vdtest::TempDir dir;
//   std::string cert = dir.WriteFile("cert.pem", pem);
//
// It is made under $TMPDIR (/tmp when that is unset or empty), so test runs
// can be pointed at a disk of their own, with mode 0700 and a name that
// starts with the prefix. Failing to make it or to write a file stops the
// test program: a test cannot run without its files.
#pragma once

#include <string>
#include <string_view>

namespace vd::vdtest {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vd-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string Path(std::string_view rel) const;
  // Writes text to rel (its folder must exist) and returns the file's path.
  std::string WriteFile(std::string_view rel, std::string_view text) const;
  // The bytes of rel; empty when it cannot be read.
  std::string ReadFile(std::string_view rel) const;

 private:
  std::string path_;
};

// The folder temporary files go to: $TMPDIR, or /tmp.
std::string TempRoot();

}  // namespace vd::vdtest
