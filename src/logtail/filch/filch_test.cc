#include "logtail/filch/filch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/io/io.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::filch {
namespace {

// Sets a file's modification time to t seconds after the epoch.
void SetMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

std::unique_ptr<Filch> Open(const std::string& prefix, Options opts = {}) {
  auto f = Filch::New(prefix, opts);
  EXPECT_TRUE(f.ok()) << f.error().Message();
  return f.ok() ? std::move(*f) : nullptr;
}

// Reads lines until the buffer has nothing for now; fails the test on an error.
std::vector<std::string> Drain(Filch& f) {
  std::vector<std::string> got;
  for (int i = 0; i < 10000; ++i) {
    logtail::ReadLine r = f.TryReadLine();
    EXPECT_FALSE(r.err) << r.err.Message();
    if (!r.line || r.err) break;
    got.emplace_back(*r.line);
  }
  return got;
}

using Lines = std::vector<std::string>;

// Which file takes new lines and which is read first, by what the two files
// hold and which was modified earlier.
TEST(FilchTest, RolesFollowContentThenModificationTime) {
  struct Case {
    std::string name;
    std::optional<std::string> log1, log2;  // nullopt: missing
    time_t mtime1 = 0, mtime2 = 0;          // 0: as written
    std::string log1_after, log2_after;     // after writing "new"
    Lines read;                             // everything, in order
  } cases[] = {
      {"both missing", std::nullopt, std::nullopt, 0, 0, "new\n", "", {"new\n"}},
      {"only log2 holds data", "", "b\n", 0, 0, "new\n", "b\n", {"b\n", "new\n"}},
      {"only log1 holds data", "a\n", "", 0, 0, "a\n", "new\n", {"a\n", "new\n"}},
      {"log1 modified earlier", "a\n", "b\n", 1000, 2000, "a\n", "b\nnew\n", {"a\n", "b\n", "new\n"}},
      {"log2 modified earlier", "a\n", "b\n", 2000, 1000, "a\nnew\n", "b\n", {"b\n", "a\n", "new\n"}},
      {"same time", "a\n", "b\n", 1000, 1000, "a\nnew\n", "b\n", {"b\n", "a\n", "new\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vdtest::TempDir dir;
    const std::string prefix = dir.Path("vd");
    if (c.log1) dir.WriteFile("vd.log1.txt", *c.log1);
    if (c.log2) dir.WriteFile("vd.log2.txt", *c.log2);
    if (c.mtime1) SetMtime(prefix + ".log1.txt", c.mtime1);
    if (c.mtime2) SetMtime(prefix + ".log2.txt", c.mtime2);
    auto f = Open(prefix);
    ASSERT_TRUE(f);
    platform::io::IoResult w = f->Write(std::string_view("new"));
    ASSERT_FALSE(w.err) << w.err.Message();
    EXPECT_EQ(dir.ReadFile("vd.log1.txt"), c.log1_after);
    EXPECT_EQ(dir.ReadFile("vd.log2.txt"), c.log2_after);
    EXPECT_EQ(Drain(*f), c.read);
    EXPECT_FALSE(f->Close());
  }
}

TEST(FilchTest, EmptyFilesGiveNothingWithoutError) {
  vdtest::TempDir dir;
  auto f = Open(dir.Path("vd"));
  ASSERT_TRUE(f);
  for (int i = 0; i < 3; ++i) {
    logtail::ReadLine r = f->TryReadLine();
    EXPECT_FALSE(r.line);
    EXPECT_FALSE(r.err) << r.err.Message();
  }
}

TEST(FilchTest, FilesAreCreatedPrivate) {
  vdtest::TempDir dir;
  dir.WriteFile("vd.log2.txt", "");
  ASSERT_EQ(::chmod(dir.Path("vd.log2.txt").c_str(), 0644), 0);
  auto f = Open(dir.Path("vd"));
  ASSERT_TRUE(f);
  for (const char* name : {"vd.log1.txt", "vd.log2.txt"}) {
    struct stat st{};
    ASSERT_EQ(::stat(dir.Path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(FilchTest, WritesAddTheNewlineAndRefuseLongLines) {
  const std::string max_line = std::string(65535, 'x') + "\n";
  const std::string over_line = std::string(65536, 'x') + "\n";
  struct Case {
    std::string name, in;
    size_t n;
    std::string err, stored;
  } cases[] = {
      {"no newline", "abc", 3, "", "abc\n"},
      {"with newline", "abc\n", 4, "", "abc\n"},
      {"empty", "", 0, "", "\n"},
      {"two lines", "a\nb", 3, "", "a\nb\n"},
      {"65,536 bytes with newline", max_line, max_line.size(), "", max_line},
      {"65,536 bytes without newline", std::string(65536, 'x'), 0, "filch: line too long", ""},
      {"65,537 bytes", over_line, 0, "filch: line too long", ""},
      {"one long line among short ones", "a\n" + over_line + "b\n", 0, "filch: line too long", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vdtest::TempDir dir;
    auto f = Open(dir.Path("vd"));
    ASSERT_TRUE(f);
    platform::io::IoResult r = f->Write(std::string_view(c.in));
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err);
    // Compared as a truth value: a failure would print 64 KiB twice.
    const std::string stored = dir.ReadFile("vd.log1.txt");
    EXPECT_TRUE(stored == c.stored) << stored.size() << " bytes stored, want " << c.stored.size();
  }
}

TEST(FilchTest, LastLineWithoutNewlineThenTheOtherFile) {
  vdtest::TempDir dir;
  dir.WriteFile("vd.log1.txt", "one\ntwo");
  dir.WriteFile("vd.log2.txt", "three\n");
  SetMtime(dir.Path("vd.log1.txt"), 1000);
  SetMtime(dir.Path("vd.log2.txt"), 2000);
  auto f = Open(dir.Path("vd"));
  ASSERT_TRUE(f);
  EXPECT_EQ(Drain(*f), (Lines{"one\n", "two", "three\n"}));
}

TEST(FilchTest, OverLongStoredLinesAreDroppedOneByOne) {
  vdtest::TempDir dir;
  const std::string long1(300, 'a'), long2(5000, 'b');
  dir.WriteFile("vd.log1.txt", "x\n" + long1 + "\n" + long2 + "\ny\n");
  auto f = Open(dir.Path("vd"), {.ReplaceStderr = false, .MaxLineSize = 100, .MaxFileSize = 0});
  ASSERT_TRUE(f);
  std::vector<std::string> got;
  int too_long = 0;
  for (int i = 0; i < 20; ++i) {
    logtail::ReadLine r = f->TryReadLine();
    if (r.err) {
      EXPECT_EQ(r.err.Message(), "filch: line too long");
      EXPECT_FALSE(r.line);
      ++too_long;
      continue;
    }
    if (!r.line) break;
    got.emplace_back(*r.line);
  }
  EXPECT_EQ(got, (Lines{"x\n", "y\n"}));
  EXPECT_EQ(too_long, 2);
}

TEST(FilchTest, EntriesSurviveReopening) {
  vdtest::TempDir dir;
  {
    auto f = Open(dir.Path("vd"));
    ASSERT_TRUE(f);
    for (const char* s : {"a", "b", "c"}) ASSERT_FALSE(f->Write(std::string_view(s)).err);
    // One line read before the restart is gone for good only if the file
    // rotated; here it is read again, as at-least-once delivery wants.
    ASSERT_FALSE(f->Close());
  }
  auto f = Open(dir.Path("vd"));
  ASSERT_TRUE(f);
  EXPECT_EQ(Drain(*f), (Lines{"a\n", "b\n", "c\n"}));
  ASSERT_FALSE(f->Write(std::string_view("d")).err);
  ASSERT_FALSE(f->Close());
  // Both files read: the next run sees only the newest line.
  f = Open(dir.Path("vd"));
  ASSERT_TRUE(f);
  EXPECT_EQ(Drain(*f), Lines{"d\n"});
}

TEST(FilchTest, FullNewerFileDropsTheUnreadRestOfTheOlder) {
  vdtest::TempDir dir;
  // 100 bytes a file; the size is checked on the first write and every
  // hundredth, and whenever the running count passes the limit.
  auto f = Open(dir.Path("vd"), {.ReplaceStderr = false, .MaxLineSize = 0, .MaxFileSize = 200});
  ASSERT_TRUE(f);
  auto line = [](int i) { return "line " + std::to_string(100 + i) + " ......"; };  // 17 bytes with newline
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(f->Write(std::string_view(line(i))).err);
  // Swap: the six lines are now in the older file.
  ASSERT_EQ(f->TryReadLine().line.value_or(""), line(0) + "\n");
  // Six lines after the swap the newer file is past its limit; the seventh
  // write rotates, dropping lines 1 to 5 of the older file, never read.
  for (int i = 6; i < 14; ++i) ASSERT_FALSE(f->Write(std::string_view(line(i))).err);
  Lines got = Drain(*f);
  Lines want;
  for (int i = 6; i < 14; ++i) want.push_back(line(i) + "\n");
  EXPECT_EQ(got, want);
}

TEST(FilchTest, ClosedBufferRefusesBoth) {
  vdtest::TempDir dir;
  auto f = Open(dir.Path("vd"));
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Close());
  platform::io::IoResult w = f->Write(std::string_view("x"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.Message(), "filch: buffer is closed");
  logtail::ReadLine r = f->TryReadLine();
  EXPECT_FALSE(r.line);
  EXPECT_EQ(r.err, platform::io::ErrEOF);
  EXPECT_FALSE(f->Close());
}

TEST(FilchTest, OpenFailureNamesTheFile) {
  vdtest::TempDir dir;
  auto f = Filch::New(dir.Path("missing/vd"));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "filch: open " + dir.Path("missing/vd.log1.txt") + ": no such file or directory");
}

void WriteFd(int fd, std::string_view s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

TEST(FilchTest, RedirectedStandardErrorFollowsRotations) {
  vdtest::TempDir dir;
  struct stat before{};
  ASSERT_EQ(::fstat(STDERR_FILENO, &before), 0);
  {
    auto f = Open(dir.Path("vd"), {.ReplaceStderr = true, .MaxLineSize = 0, .MaxFileSize = 0});
    ASSERT_TRUE(f);
    ASSERT_GE(f->OrigStderr(), 0);
    WriteFd(STDERR_FILENO, "raw one\n");
    ASSERT_FALSE(f->Write(std::string_view("entry")).err);
    EXPECT_EQ(dir.ReadFile("vd.log1.txt"), "raw one\nentry\n");
    // The first read finds the older file (log2) empty and swaps: standard
    // error now lands in log2 while log1 is read.
    EXPECT_EQ(f->TryReadLine().line.value_or(""), "raw one\n");
    WriteFd(STDERR_FILENO, "raw two\n");
    EXPECT_EQ(dir.ReadFile("vd.log2.txt"), "raw two\n");
    EXPECT_EQ(dir.ReadFile("vd.log1.txt"), "raw one\nentry\n");
    EXPECT_EQ(Drain(*f), (Lines{"entry\n", "raw two\n"}));
    ASSERT_FALSE(f->Close());
    EXPECT_EQ(f->OrigStderr(), -1);
  }
  struct stat after{};
  ASSERT_EQ(::fstat(STDERR_FILENO, &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_dev, before.st_dev);
}

TEST(FilchTest, StandardErrorBytesCountTowardsTheLimit) {
  vdtest::TempDir dir;
  auto f = Open(dir.Path("vd"), {.ReplaceStderr = true, .MaxLineSize = 0, .MaxFileSize = 200});
  ASSERT_TRUE(f);
  const std::string raw = std::string(150, 'e') + "\n";
  WriteFd(STDERR_FILENO, raw);
  // The first write checks the size, finds the bytes that bypassed the
  // buffer past the 100-byte limit and rotates before writing.
  ASSERT_FALSE(f->Write(std::string_view("x")).err);
  EXPECT_EQ(dir.ReadFile("vd.log1.txt"), raw);
  EXPECT_EQ(dir.ReadFile("vd.log2.txt"), "x\n");
  EXPECT_EQ(Drain(*f), (Lines{raw, "x\n"}));
  ASSERT_FALSE(f->Close());
}

}  // namespace
}  // namespace vd::filch
