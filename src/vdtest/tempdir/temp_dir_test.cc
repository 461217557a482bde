/*
 * Exercises a directory's whole life: a nested one is made by pointing TMPDIR at an outer one,
 * files are written and read back, and both must be gone once their scopes end.
 */
#include "vdtest/tempdir/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace vd::vdtest {
namespace {

// Sets an environment variable for one scope.
struct ScopedEnv {
  std::string name, old;
  // Tells an unset variable from one set to empty, so the destructor can restore either.
  bool had;
  ScopedEnv(const char* n, const char* value) : name(n) {
    const char* v = getenv(n);
    had = v != nullptr;
    // Copied, because setenv below may invalidate what getenv returned.
    if (had) old = v;
    if (value) {
      setenv(n, value, 1);
    } else {
      unsetenv(n);
    }
  }
  ~ScopedEnv() {
    if (had) {
      setenv(name.c_str(), old.c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

TEST(TempDirTest, UnderTMPDIRAndRemovedWithItsFiles) {
  std::string root_path;
  {
    TempDir root("root");
    root_path = root.path();
    // Declared after root, so TMPDIR is restored before root is removed.
    ScopedEnv env("TMPDIR", root.path().c_str());
    std::string made;
    {
      TempDir dir("case");
      made = dir.path();
      EXPECT_EQ(made.rfind(root.path() + "/case-", 0), 0u) << made;
      struct stat st {};
      ASSERT_EQ(stat(made.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      std::filesystem::create_directory(dir.Path("sub"));
      // The explicit length 3 keeps the zero byte, where a plain C string would end.
      std::string f = dir.WriteFile("sub/a.txt", std::string("x\0y", 3));
      EXPECT_EQ(f, made + "/sub/a.txt");
      EXPECT_EQ(dir.ReadFile("sub/a.txt"), std::string("x\0y", 3));
      dir.WriteFile("sub/a.txt", "shorter");  // rewrites it whole
      EXPECT_EQ(dir.ReadFile("sub/a.txt"), "shorter");
      chmod(f.c_str(), 0400);  // a read-only file goes too
    }
    EXPECT_FALSE(std::filesystem::exists(made));
    EXPECT_EQ(root.ReadFile("missing"), "");
    EXPECT_TRUE(std::filesystem::exists(root.path()));
  }
  EXPECT_FALSE(std::filesystem::exists(root_path));

  ScopedEnv unset("TMPDIR", nullptr);
  EXPECT_EQ(TempRoot(), "/tmp");
  // Undone before unset is, so the variable ends as the test found it.
  ScopedEnv empty("TMPDIR", "");
  EXPECT_EQ(TempRoot(), "/tmp");
}

}  // namespace
}  // namespace vd::vdtest
