// Roots over a real directory tree: names resolve inside the root only,
// whatever the name or the links in the tree say.
#include "platform/fs/root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vdtest/tempdir/temp_dir.h"

namespace vd::platform::fs {
namespace {

// dir/
//   served/ a.txt  sub/b.txt  in -> a.txt  out -> ../secret.txt
//           abs -> <dir>/served/a.txt  upsub -> sub/../../secret.txt  fifo
//   secret.txt
class RootTest : public ::testing::Test {
 protected:
  // The links are created as plain text, so their targets are judged only when a test looks them
  // up. A failed ASSERT here ends the setup, and the test body is then not run.
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.Path("served").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.Path("served/sub").c_str(), 0755), 0);
    dir_.WriteFile("served/a.txt", "alpha");
    dir_.WriteFile("served/sub/b.txt", "beta");
    dir_.WriteFile("secret.txt", "secret");
    ASSERT_EQ(::symlink("a.txt", dir_.Path("served/in").c_str()), 0);
    ASSERT_EQ(::symlink("../secret.txt", dir_.Path("served/out").c_str()), 0);
    // The target lies inside the root, but following it would start from "/", which the kernel
    // refuses under RESOLVE_BENEATH.
    ASSERT_EQ(::symlink(dir_.Path("served/a.txt").c_str(), dir_.Path("served/abs").c_str()), 0);
    ASSERT_EQ(::symlink("sub/../../secret.txt", dir_.Path("served/upsub").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir_.Path("served/fifo").c_str(), 0644), 0);
    auto root = Root::Open(dir_.Path("served"));
    ASSERT_TRUE(root.ok()) << root.error().Message();
    root_ = std::move(*root);
  }

  std::string ReadAll(File& f) {
    std::string out;
    uint8_t buf[3];  // small, so that offsets advance over several reads
    for (;;) {
      // The text gathered so far gives the next offset. "alpha" is read as 3 bytes at 0, 2 bytes
      // at 3, and the end of the file at 5.
      io::IoResult r = f.ReadAt(buf, static_cast<int64_t>(out.size()));
      out.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err == io::ErrEOF) return out;
      // The failure becomes the returned text, so a comparison with the wanted body fails and
      // shows the reason.
      if (r.err) return "read failed: " + r.err.Message();
    }
  }

  // Declared before root_ and so destroyed after it: the root's descriptor is closed before the
  // directory object goes.
  vdtest::TempDir dir_;
  std::unique_ptr<Root> root_;
};

// Checks the raw Root, which reports the kernel's own errno. Stat must agree with OpenFile on each
// name, since both resolve it through the same lookup.
TEST_F(RootTest, NamesResolveInsideTheRootOnly) {
  struct Case {
    std::string name;
    int want_errno;  // 0: opens
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"a.txt", 0, "alpha"},
      {"sub/b.txt", 0, "beta"},
      {"sub/../a.txt", 0, "alpha"},  // ".." that stays inside is resolved
      {"in", 0, "alpha"},            // a link inside the root is followed
      {"../secret.txt", EXDEV, ""},
      {"sub/../../secret.txt", EXDEV, ""},
      {"out", EXDEV, ""},    // a link that points out
      {"upsub", EXDEV, ""},  // a link that climbs out through a subdirectory
      {"abs", EXDEV, ""},    // an absolute link, even to a file inside
      {dir_.Path("secret.txt"), EXDEV, ""},  // an absolute name
      {"missing", ENOENT, ""},
      {"a.txt/x", ENOTDIR, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = root_->OpenFile(c.name);
    if (c.want_errno != 0) {
      ASSERT_FALSE(f.ok());
      auto* pe = As<PathError>(f.error());
      ASSERT_NE(pe, nullptr) << f.error().Message();
      EXPECT_EQ(pe->Errno(), c.want_errno) << f.error().Message();
      // EXDEV does not count as missing here; it is ConfinedFS that turns it into a missing name.
      EXPECT_EQ(IsNotExist(f.error()), c.want_errno == ENOENT || c.want_errno == ENOTDIR);
      EXPECT_FALSE(root_->Stat(c.name).ok());
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(ReadAll(**f), c.want_body);
    auto info = root_->Stat(c.name);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_TRUE(info->IsRegular());
    // Holds for "in" as well: Stat follows the link, so the size is that of a.txt, 5, and not the
    // length of the link's target.
    EXPECT_EQ(info->size, static_cast<int64_t>(c.want_body.size()));
  }
}

TEST_F(RootTest, StatDescribesTypesAndAFifoOpensWithoutBlocking) {
  auto dir = root_->Stat(".");
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->IsDir());
  auto fifo = root_->Stat("fifo");
  ASSERT_TRUE(fifo.ok());
  // TypeOf has no kind of its own for a FIFO, so it falls through to kOther.
  EXPECT_EQ(fifo->type, FileType::kOther);
  EXPECT_EQ(fifo->name, "fifo");
  auto f = root_->OpenFile("fifo");  // no writer: would block without O_NONBLOCK
  EXPECT_TRUE(f.ok()) << f.error().Message();
}

TEST_F(RootTest, ReadDirListsEntriesSortedWithoutFollowingLinks) {
  auto f = root_->OpenFile(".");
  ASSERT_TRUE(f.ok());
  auto entries = (*f)->ReadDir();
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  std::vector<std::string> names;
  for (const FileInfo& e : *entries) names.push_back(e.name);
  // Names compare byte by byte: "a.txt" comes before "abs" because '.' sorts below 'b'. The
  // indexes used next rely on this order, with "in" at 3 and "sub" at 5.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "abs", "fifo", "in", "out", "sub", "upsub"}));
  // The same name through Root::Stat would be a regular file, because Stat follows the link and
  // ReadDir does not.
  EXPECT_EQ((*entries)[3].type, FileType::kSymlink);
  EXPECT_TRUE((*entries)[5].IsDir());
  // Reading twice gives the same list: the file's descriptor keeps no position.
  auto again = (*f)->ReadDir();
  // Each ReadDir opens a new descriptor on "." and starts at the first entry, so the first call
  // leaves nothing behind for the second.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), entries->size());

  auto file = root_->OpenFile("a.txt");
  ASSERT_TRUE(file.ok());
  // ReadDir opens with O_DIRECTORY, which fails on a regular file.
  EXPECT_FALSE((*file)->ReadDir().ok());
}

// The name "../a.txt" would still lie inside the parent root, yet it fails, because the sub root
// is confined to its own directory.
TEST_F(RootTest, ASubRootIsNoWiderThanItsParent) {
  auto sub = root_->OpenRoot("sub");
  ASSERT_TRUE(sub.ok()) << sub.error().Message();
  EXPECT_TRUE((*sub)->OpenFile("b.txt").ok());
  EXPECT_FALSE((*sub)->OpenFile("../a.txt").ok());
  EXPECT_FALSE(root_->OpenRoot("a.txt").ok());  // not a directory
  EXPECT_FALSE(root_->OpenRoot("..").ok());
}

TEST_F(RootTest, AConfinedFileSystemCleansNamesAndHidesWhyANameFails) {
  // A second root on the same directory, because ConfinedFS takes ownership of the one it is
  // given.
  auto root = Root::Open(dir_.Path("served"));
  ASSERT_TRUE(root.ok());
  ConfinedFS cfs(std::move(*root));
  // Names are tried with and without the leading slash, and both "/" and "" open the root
  // directory itself. The name with a NUL is built with an explicit length, since a plain literal
  // would end at the NUL and pass as a.txt.
  struct Case {
    std::string name;
    int want_errno;  // 0: opens
  };
  const std::vector<Case> cases = {
      {"/a.txt", 0},
      {"a.txt", 0},
      {"/", 0},
      {"", 0},
      {"/sub//b.txt", 0},
      {"/../secret.txt", ENOENT},       // cleaned to /secret.txt, which the root lacks
      {"/sub/../../a.txt", 0},          // cleaned to /a.txt
      {"/out", ENOENT},                 // EXDEV from the kernel, reported as missing
      {"/abs", ENOENT},
      {"/a.txt/x", ENOTDIR},
      {std::string("/a.txt\0x", 9), ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = cfs.Open(c.name);
    if (c.want_errno == 0) {
      EXPECT_TRUE(f.ok()) << f.error().Message();
      continue;
    }
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(IsNotExist(f.error())) << f.error().Message();
    auto* pe = As<PathError>(f.error());
    ASSERT_NE(pe, nullptr);
    // ENOTDIR for "/a.txt/x" shows that an error which already means "not existing" is passed on
    // as it is; only other failures are rewritten to ENOENT.
    EXPECT_EQ(pe->Errno(), c.want_errno);
  }
}

// In "a/b/c/../../d" the two ".." remove "c" and then "b", leaving "a/d". In "../../x" there is
// nothing to remove, so both are kept.
TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", "."},           {"/", "/"},         {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},     {"a/../..", ".."},  {"../../x", "../../x"}, {"./", "."},
      {"/a/b/../../..", "/"}, {"a/b/c/../../d", "a/d"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(OpenParentRootTest, SplitsTheLastElement) {
  vdtest::TempDir dir;
  dir.WriteFile("f.txt", "x");
  struct Case {
    std::string path, want_name;
  };
  // The trailing and doubled slashes and the "sub/.." go away in CleanPath before the split. The
  // directory "sub" need not exist, since the cleaning is purely lexical.
  const std::vector<Case> cases = {
      {dir.Path("f.txt"), "f.txt"},
      {dir.path() + "//f.txt/", "f.txt"},
      {dir.path() + "/sub/../f.txt", "f.txt"},
      {"/", "."},
  };
  for (const Case& c : cases) {
    auto pr = OpenParentRoot(c.path);
    ASSERT_TRUE(pr.ok()) << c.path << ": " << pr.error().Message();
    EXPECT_EQ(pr->name, c.want_name) << c.path;
    // The pair must work together: the returned name has to resolve under the returned root, "."
    // under "/" included.
    EXPECT_TRUE(pr->root->Stat(pr->name).ok()) << c.path;
  }
  // Here the parent itself is missing, so opening it fails. A missing last element alone would not
  // fail, because OpenParentRoot does not look it up.
  auto missing = OpenParentRoot(dir.Path("nodir/f.txt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// EIO matches none of the sentinels, so a failing disk is told apart from a missing or forbidden
// name.
TEST(PathErrorTest, TheSentinelsFollowTheErrno) {
  struct Case {
    int err;
    bool not_exist, exist, permission;
  } cases[] = {
      {ENOENT, true, false, false}, {ENOTDIR, true, false, false}, {EEXIST, false, true, false},
      {EACCES, false, false, true}, {EPERM, false, false, true},   {EIO, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Error err = NewPathError("open", "a/b", c.err);
    EXPECT_EQ(Is(err, ErrNotExist), c.not_exist);
    EXPECT_EQ(Is(err, ErrExist), c.exist);
    EXPECT_EQ(Is(err, ErrPermission), c.permission);
  }
  EXPECT_EQ(ErrExist.Message(), "file already exists");
}

}  // namespace
}  // namespace vd::platform::fs
