/*
 * Checks the writers both on the real file system and with chosen steps made to fail. The fixture
 * gives each test a directory to write in and helpers that read back names, contents and modes.
 * FailingFs passes its calls on to System(), logs most of them by name and refuses one chosen
 * step, so a test can compare the exact order of steps as well as what is left on disk. One test
 * kills a writing child process at random moments, and the last one covers the cleanup of
 * leftovers.
 */
#include "atomicfile/atomicfile.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "atomicfile/sys.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::atomicfile {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shared by all the tests here. The helpers look at the directory with plain system and stream
// calls rather than through FileSys, so they do not depend on the code under test.
class TempDir : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  // A sorted set, so that ElementsAre can list the names in alphabetical order whatever order
  // readdir gives.
  std::set<std::string> Entries() const {
    std::set<std::string> out;
    DIR* d = opendir(dir_.path().c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
    return out;
  }
  // A file that cannot be opened reads as an empty string, so a comparison with non-empty contents
  // also shows that the file exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The mask 07777 keeps the set-id and sticky bits besides the permissions, so a stray one would
  // fail the comparison.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  vdtest::TempDir dir_{"vd-atomicfile"};
};

TEST_F(TempDir, CreatesAndReplacesWithExactMode) {
  // Under this umask a plain create with 0640 would give 0640 & ~077 = 0600, so the mode check
  // below can tell the two apart.
  mode_t old_mask = umask(077);
  std::string p = Path("state.conf");
  ASSERT_FALSE(WriteFile(p, "first", 0640));
  EXPECT_EQ(Read(p), "first");
  EXPECT_EQ(Mode(p), 0640u) << "the umask does not narrow the requested mode";

  struct stat before;
  ASSERT_EQ(stat(p.c_str(), &before), 0);
  ASSERT_FALSE(WriteFile(p, "second, longer", 0600));
  struct stat after;
  ASSERT_EQ(stat(p.c_str(), &after), 0);
  // The old file still holds its inode while the temporary one is created, so the numbers must
  // differ unless the old file was written in place.
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file took the old one's place";
  EXPECT_EQ(Read(p), "second, longer");
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_THAT(Entries(), ElementsAre("state.conf")) << "no temporary file is left";
  umask(old_mask);
}

TEST_F(TempDir, RefusesNonRegularTarget) {
  std::string sub = Path("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  platform::Error err = WriteFile(sub, "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), sub + " already exists and is not a regular file");
  // The refusal comes before any temporary file is created, so the directory still holds only what
  // the test put there.
  EXPECT_THAT(Entries(), ElementsAre("sub"));
}

TEST_F(TempDir, RelativePathAndMissingDirectory) {
  EXPECT_TRUE(WriteFile(Path("nodir/file"), "x", 0600)) << "the directory is not created";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A bare name has no slash, so its temporary file is made in "."; the working directory has to
  // be the test's own for that.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  platform::Error err = WriteFile("rel", "relative", 0600);
  // Goes back before err is checked, because a failed assertion returns at once and would leave
  // later tests in this directory.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Read(Path("rel")), "relative");
}

// The real file system with one step made to fail.
class FailingFs final : public FileSys {
 public:
  // kReplaceNotExist makes only the replace report a missing target, so the plain rename then runs
  // for real; kRename does the same and makes that rename fail too.
  enum Step { kNone, kCreate, kWrite, kSync, kClose, kReplace, kReplaceNotExist, kRename, kSyncDir, kRemove, kReadDir };
  explicit FailingFs(Step fail) : fail_(fail) {}
  // Names of the steps in the order they were asked for, the refused one included. Stat and the
  // error predicates are not logged.
  std::vector<std::string> calls;

  // Puts an open file's own steps into the same log and under the same injected failure as the
  // file system's. It keeps a bare pointer to the FailingFs, which must outlive it.
  class Wrapped final : public File {
   public:
    Wrapped(std::unique_ptr<File> f, FailingFs* fs) : f_(std::move(f)), fs_(fs) {}
    platform::Error Write(std::string_view d) override { return fs_->Maybe(kWrite, "write", [&] { return f_->Write(d); }); }
    platform::Error Sync() override { return fs_->Maybe(kSync, "sync", [&] { return f_->Sync(); }); }
    platform::Error Close() override { return fs_->Maybe(kClose, "close", [&] { return f_->Close(); }); }

   private:
    std::unique_ptr<File> f_;
    FailingFs* fs_;
  };

  template <class Fn>
  platform::Error Maybe(Step s, const char* name, Fn fn) {
    // Logs before deciding, so a refused step shows up in calls although the real operation is not
    // run.
    calls.push_back(name);
    if (s == fail_) return platform::NewError(std::string("injected ") + name);
    return fn();
  }

  platform::Result<FileInfo> Stat(const std::string& p) override { return real().Stat(p); }
  platform::Result<std::unique_ptr<File>> CreateExclusive(const std::string& p, mode_t m) override {
    calls.push_back("create");
    // The real IsExist does not take this error for a collision, so WriteFile gives up after one
    // "create" instead of trying other suffixes.
    if (fail_ == kCreate) return platform::NewError("injected create");
    auto f = real().CreateExclusive(p, m);
    if (!f.ok()) return f.error();
    return std::unique_ptr<File>(std::make_unique<Wrapped>(std::move(*f), this));
  }
  platform::Error ReplaceFile(const std::string& a, const std::string& b) override {
    calls.push_back("replace");
    if (fail_ == kReplace) return platform::NewError("injected replace");
    // The error has to be a PathError with ENOENT, because the real IsNotExist judges it and
    // Rename falls back only on its yes. Pretending the target is gone lets kRename reach the
    // plain rename even when the target exists.
    if (fail_ == kReplaceNotExist || fail_ == kRename) return platform::Error(std::make_shared<PathError>("replace", a, ENOENT, "gone"));
    return real().ReplaceFile(a, b);
  }
  platform::Error RenameFile(const std::string& a, const std::string& b) override {
    return Maybe(kRename, "rename", [&] { return real().RenameFile(a, b); });
  }
  platform::Error Remove(const std::string& p) override {
    return Maybe(kRemove, "remove", [&] { return real().Remove(p); });
  }
  platform::Result<std::vector<std::string>> ReadDirNames(const std::string& d) override {
    calls.push_back("readdir");
    if (fail_ == kReadDir) return platform::NewError("injected readdir");
    return real().ReadDirNames(d);
  }
  platform::Error SyncDir(const std::string& d) override {
    return Maybe(kSyncDir, "syncdir", [&] { return real().SyncDir(d); });
  }
  // The predicates go to the real file system, so injected errors are classified just as real ones
  // are.
  bool IsNotExist(const platform::Error& e) override { return real().IsNotExist(e); }
  bool IsExist(const platform::Error& e) override { return real().IsExist(e); }
  uint32_t RandomSuffix() override { return real().RandomSuffix(); }

 private:
  static FileSys& real() { return System(); }
  Step fail_;
};

// Each case names the step that fails and the whole log expected. The tail is the cleanup: "close"
// appears once even when Close itself fails, "remove" follows whenever a temporary file was
// created, and no "syncdir" comes after a failed rename.
TEST_F(TempDir, FailedStepsLeaveOldFileAndNoTemporary) {
  std::string p = Path("f");
  struct {
    FailingFs::Step step;
    std::vector<std::string> calls;
  } cases[] = {
      {FailingFs::kCreate, {"create"}},
      {FailingFs::kWrite, {"create", "write", "close", "remove"}},
      {FailingFs::kSync, {"create", "write", "sync", "close", "remove"}},
      {FailingFs::kClose, {"create", "write", "sync", "close", "remove"}},
      {FailingFs::kReplace, {"create", "write", "sync", "close", "replace", "remove"}},
      // A missing target falls back to a plain rename; here that fails too.
      {FailingFs::kRename, {"create", "write", "sync", "close", "replace", "rename", "remove"}},
  };
  for (const auto& c : cases) {
    // Puts "old" back through the real file system before each case, so no case depends on the one
    // before it.
    ASSERT_FALSE(WriteFile(p, "old", 0600));
    FailingFs fs(c.step);
    platform::Error err = WriteFile(fs, p, "new", 0600);
    ASSERT_TRUE(err) << c.step;
    EXPECT_THAT(err.Message(), HasSubstr("injected")) << c.step;
    EXPECT_EQ(fs.calls, c.calls) << c.step;
    EXPECT_EQ(Read(p), "old") << c.step;
    EXPECT_THAT(Entries(), ElementsAre("f")) << c.step;
  }
}

// The unsynced write takes the same steps but the two syncs, and fails as
// cleanly.
TEST_F(TempDir, UnsyncedWriteSkipsOnlyTheSyncs) {
  std::string p = Path("f");
  ASSERT_FALSE(WriteFile(p, "old", 0600));
  FailingFs ok(FailingFs::kNone);
  ASSERT_FALSE(WriteFileUnsynced(ok, p, "new", 0640));
  // The target exists, so the replace succeeds and no "rename" follows.
  EXPECT_EQ(ok.calls, (std::vector<std::string>{"create", "write", "close", "replace"}));
  EXPECT_EQ(Read(p), "new");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  FailingFs failing(FailingFs::kReplace);
  EXPECT_TRUE(WriteFileUnsynced(failing, p, "newer", 0600));
  EXPECT_EQ(Read(p), "new");
  EXPECT_THAT(Entries(), ElementsAre("f"));
}

TEST_F(TempDir, WriteFilesReplacesEachWholeWithTheirModes) {
  ASSERT_FALSE(WriteFile(Path("b"), "old b", 0600));
  // Only b exists beforehand, so one call covers both replacing a file and creating new ones; c is
  // far longer than the others.
  const std::vector<PendingFile> files{{Path("a"), "new a"}, {Path("b"), "new b"}, {Path("c"), std::string(70000, 'c')}};
  // 9 is no possible count for three files, so the check for 3 proves that the call stored it.
  size_t done = 9;
  ASSERT_FALSE(WriteFiles(files, 0644, &done));
  EXPECT_EQ(done, 3u);
  for (const PendingFile& f : files) {
    EXPECT_EQ(Read(f.path), f.data);
    EXPECT_EQ(Mode(f.path), 0644u);
  }
  EXPECT_THAT(Entries(), ElementsAre("a", "b", "c"));
  // An empty list succeeds without touching the file system, and done may be left out.
  EXPECT_FALSE(WriteFiles({}, 0644));
}

// Without a whole-file-system sync each file is synced on its own; a failing
// step leaves the old contents and no temporary file.
TEST_F(TempDir, WriteFilesFailuresLeaveNoTemporary) {
  ASSERT_FALSE(WriteFile(Path("a"), "old a", 0600));
  const std::vector<PendingFile> files{{Path("a"), "new a"}, {Path("b"), "new b"}};
  struct {
    FailingFs::Step step;
    std::vector<std::string> calls;
  } cases[] = {
      {FailingFs::kWrite, {"create", "write", "close", "remove"}},
      {FailingFs::kSync, {"create", "write", "sync", "close", "remove"}},
      {FailingFs::kRename,
       {"create", "write", "sync", "close", "create", "write", "sync", "close", "replace", "rename", "remove", "remove"}},
  };
  for (const auto& c : cases) {
    FailingFs fs(c.step);
    size_t done = 9;
    platform::Error err = WriteFiles(fs, files, 0600, &done);
    ASSERT_TRUE(err) << c.step;
    EXPECT_THAT(err.Message(), HasSubstr("injected")) << c.step;
    EXPECT_EQ(fs.calls, c.calls) << c.step;
    // Started at 9, so 0 shows that the count is stored on failure as well.
    EXPECT_EQ(done, 0u) << c.step;
    EXPECT_EQ(Read(Path("a")), "old a") << c.step;
    EXPECT_THAT(Entries(), ElementsAre("a")) << c.step;
  }
  FailingFs fine(FailingFs::kNone);
  ASSERT_FALSE(WriteFiles(fine, files, 0600));
  EXPECT_EQ(Read(Path("b")), "new b");
}

TEST_F(TempDir, RenameFallsBackOnlyWhenTargetMissing) {
  std::string a = Path("a"), b = Path("b");
  ASSERT_FALSE(WriteFile(a, "A", 0600));
  FailingFs missing(FailingFs::kReplaceNotExist);
  ASSERT_FALSE(Rename(missing, a, b));
  EXPECT_EQ(missing.calls, (std::vector<std::string>{"replace", "rename"}));
  EXPECT_EQ(Read(b), "A");

  // The first rename took a away, so it is written again for the second case.
  ASSERT_FALSE(WriteFile(a, "A2", 0600));
  FailingFs other(FailingFs::kReplace);
  platform::Error err = Rename(other, a, b);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "injected replace");
  // An error other than a missing target is returned as it is; falling back to a rename here would
  // hide the real cause.
  EXPECT_EQ(other.calls, (std::vector<std::string>{"replace"}));

  // A directory-sync failure after the rename is reported with the new
  // contents in place.
  FailingFs late(FailingFs::kSyncDir);
  EXPECT_TRUE(WriteFile(late, b, "B", 0600));
  EXPECT_EQ(Read(b), "B");
}

// A child rewrites the file in a loop, alternating two large contents, and is
// killed with SIGKILL at random moments; the file must always hold exactly one
// of the two contents, with mode 0600.
TEST_F(TempDir, SurvivesKillDuringWrites) {
  std::string p = Path("state");
  // The two contents differ in length and in their bytes, so a truncated file or a mix of both
  // equals neither of them.
  const std::string a(300000, 'a');
  std::string b(200000, 'b');
  b[12345] = 'B';
  ASSERT_FALSE(WriteFile(p, a, 0600));
  // Seeded afresh on each run, so the kills fall at different moments from run to run.
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 40; ++round) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // With the read end closed here, the parent holds the only one; if the parent dies, the
      // child's next write to the pipe fails and its endless loop stops.
      close(pipefd[0]);
      for (unsigned i = 0;; ++i) {
        // Even turns write b and odd ones a, so each write changes the contents. _exit leaves
        // without running the test framework's shutdown in the forked copy; its code tells a
        // failed WriteFile (1) from a failed pipe write (2).
        if (WriteFile(p, i % 2 ? a : b, 0600)) _exit(1);
        char c = 'w';
        // One byte for each finished write lets the parent count them.
        if (write(pipefd[1], &c, 1) != 1) _exit(2);
      }
    }
    // Without this the parent would hold a write end itself, and its read would block for good
    // after a child that exits early instead of returning 0.
    close(pipefd[1]);
    // Let the child finish a random number of writes, then kill it a random
    // time into the next one.
    int writes = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int i = 0; i < writes; ++i) {
      char c;
      ASSERT_EQ(read(pipefd[0], &c, 1), 1) << "child stopped writing";
    }
    // Spins for 0 to 3000 microseconds instead of sleeping, as a sleep can wake later than asked
    // and blur such short delays.
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
    while (std::chrono::steady_clock::now() < until) {
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    // Once the child is reaped it can create nothing more, so the checks and the cleanup below do
    // not race with it.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(pipefd[0]);
    // kill also succeeds on a child that has exited but is not yet reaped, so only the wait status
    // shows whether it was still running.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child failed with " << WEXITSTATUS(status);

    std::string got = Read(p);
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": torn file of " << got.size() << " bytes";
    ASSERT_EQ(Mode(p), 0600u);
    // A killed writer may leave its temporary file; the start of the next
    // writer removes it, and the target is all that is left.
    auto removed = RemoveTemporaryFiles(p);
    ASSERT_TRUE(removed.ok()) << removed.error().Message();
    ASSERT_THAT(Entries(), ElementsAre("state")) << "round " << round;
  }
}

// Only WriteFile's temporary files of the one path are removed: regular
// files named like the target with ".tmp" and digits. A failure to remove one
// does not stop the others, and is the answer.
TEST_F(TempDir, RemoveTemporaryFilesTakesOnlyWhatWriteFileLeaves) {
  const std::string p = Path("state");
  ASSERT_FALSE(WriteFile(p, "kept", 0600));
  // Only the first two match. 4294967295 is the largest uint32_t, the type RandomSuffix returns.
  // The others fail on a missing digit, a character that is not a digit, or a name that does not
  // begin with "state"; "state.tmpl" ends in the letter l.
  for (const char* name : {"state.tmp1", "state.tmp4294967295", "state.tmp", "state.tmp12x", "state.tmp-1",
                           "state.tmp1.bak", "other.tmp5", "xstate.tmp5", "state.tmpl"}) {
    std::ofstream(Path(name)) << "leftover";
  }
  // This name does match the pattern, so only the check for a regular file keeps the directory.
  ASSERT_EQ(mkdir(Path("state.tmp77").c_str(), 0700), 0);

  auto removed = RemoveTemporaryFiles(p);
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  // Compared as sets, so the order in which the directory lists its names does not matter.
  EXPECT_EQ(std::set<std::string>(removed->begin(), removed->end()),
            (std::set<std::string>{Path("state.tmp1"), Path("state.tmp4294967295")}));
  EXPECT_EQ(Entries(), (std::set<std::string>{"state", "state.tmp", "state.tmp12x", "state.tmp-1", "state.tmp1.bak",
                                              "other.tmp5", "xstate.tmp5", "state.tmpl", "state.tmp77"}));
  EXPECT_EQ(Read(p), "kept");

  struct Case {
    FailingFs::Step fail;
    const char* want;
    // Both cases leave 2: a failed listing means no removal is tried, and a failing remove is
    // tried on both files without effect.
    size_t left;  // leftovers still there
  } cases[] = {
      {FailingFs::kReadDir, "injected readdir", 2},
      {FailingFs::kRemove, "injected remove", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    for (const char* name : {"state.tmp2", "state.tmp3"}) std::ofstream(Path(name)) << "leftover";
    FailingFs fs(c.fail);
    auto got = RemoveTemporaryFiles(fs, p);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(Entries().count("state.tmp2") + Entries().count("state.tmp3"), c.left);
    if (c.fail == FailingFs::kRemove) {
      // The directory state.tmp77 is still there but is skipped before any remove, so the count is
      // the two files alone.
      EXPECT_EQ(std::count(fs.calls.begin(), fs.calls.end(), "remove"), 2) << "every leftover is tried";
    }
    // Clears the leftovers with the real file system, so the next case starts from the same state.
    ASSERT_TRUE(RemoveTemporaryFiles(p).ok());
  }
}

}  // namespace
}  // namespace vd::atomicfile
