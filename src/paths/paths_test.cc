/*
 * Checks state paths, directory lockdown and migration against the real Linux file system, with
 * modes read back through stat. Environment lookups run as tables, each row under its own
 * ScopedEnv, so the caller's HOME and XDG settings do not leak in. The directory and migration
 * tests share the Dirs fixture, which fixes the umask and gives each test a fresh root. Failures
 * that a disk will not produce on demand come from FailingWrites, a Sys that refuses chosen calls
 * and passes the others to System().
 */
#include "paths/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "paths/sys.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::paths {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Sets or clears environment variables for one scope.
class ScopedEnv {
 public:
  // Each old value is saved before the new one is applied, with nullopt for a variable that was
  // not set, so the destructor can tell unset from empty. A nullopt given as the new value clears
  // the variable.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // Both strings are copied: the memory getenv points to may change with the setenv or
      // unsetenv that follows.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      Apply(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) Apply(name.c_str(), value);
  }

 private:
  static void Apply(const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Paths, StateFileLocations) {
  EXPECT_EQ(DefaultVeldrosindStateFile(), "/var/lib/Veldrosin/server-state.conf");
  struct {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data/Veldrosin/server-state.conf"},
      {std::nullopt, "/home/u", "/home/u/.local/share/Veldrosin/server-state.conf"},
      {"relative", "/home/u", "/home/u/.local/share/Veldrosin/server-state.conf"},
      {std::nullopt, std::nullopt, "Veldrosin/server-state.conf"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the old environment is back before the next row. A
    // relative XDG_DATA_HOME is expected to be ignored, giving the same path as an unset one.
    ScopedEnv env{{"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
    EXPECT_EQ(LegacyStateFilePath(), c.want);
  }
  EXPECT_EQ(WindowsDevVeldrosindSocket(), "\\\\.\\pipe\\veldrosin-" + std::to_string(geteuid()));
}

// Unlike XDG_DATA_HOME above, a relative XDG_CONFIG_HOME is an error and does not fall back to
// HOME, while an empty one counts as unset.
TEST(Paths, UserConfigDir) {
  struct {
    std::optional<std::string> xdg, home;
    std::string want, want_err;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg", ""},
      {std::nullopt, "/home/u", "/home/u/.config", ""},
      {"", "/home/u", "/home/u/.config", ""},
      {"rel/cfg", "/home/u", "", "path in $XDG_CONFIG_HOME is relative"},
      {std::nullopt, std::nullopt, "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}};
    auto dir = UserConfigDir();
    if (c.want_err.empty()) {
      ASSERT_TRUE(dir.ok()) << dir.error().Message();
      EXPECT_EQ(*dir, c.want);
    } else {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().Message(), c.want_err);
    }
  }
}

class Dirs : public ::testing::Test {
 protected:
  // With mask 022, mkdir with 0755 yields exactly 0755 whoever runs the test; a mask of 077 would
  // make it 0700 and hide whether MkStateDir changed anything. The mask belongs to the whole
  // process, hence the restore in TearDown.
  void SetUp() override { old_mask_ = umask(022); }
  void TearDown() override { umask(old_mask_); }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Keeps the setuid, setgid and sticky bits too, so a directory with 02700 does not pass for
    // 0700.
    return st.st_mode & 07777;
  }
  static void Touch(const std::string& path, const std::string& data = "x") { std::ofstream(path) << data; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  vdtest::TempDir dir_{"vd-paths"};
  // Built from dir_, so it must stay declared after it.
  const std::string root_ = dir_.path();
  mode_t old_mask_ = 0;
};

// Files of every size around the reader's growth steps come back whole.
TEST_F(Dirs, ReadFileReturnsEveryByte) {
  // The reader starts with 16384 bytes and doubles when fewer than 4096 are free. 12287 leaves
  // 4097 and 12288 exactly 4096, both without growth; 16384 fills the buffer, which grows to 32768
  // before the end is seen; 200000 takes it up to 262144.
  for (size_t size : {size_t{0}, size_t{1}, size_t{12287}, size_t{12288}, size_t{16384}, size_t{200000}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte
    // 256 is 1792 + 1, which is 1 in the low byte. Blocks that change places therefore show.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    const std::string path = root_ + "/f" + std::to_string(size);
    Touch(path, data);
    auto got = System().ReadFile(path);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->size(), size);
    EXPECT_TRUE(*got == data);
  }
  EXPECT_TRUE(System().IsNotExist(System().ReadFile(root_ + "/missing").error()));
}

TEST_F(Dirs, MkStateDirLocksDownWhatIsOurs) {
  // Existing directories start open to everyone who may read them.
  for (const char* d : {"other", "Veldrosin", "VELDROSIN", "custom", "custom-file"}) {
    // Veldrosin and VELDROSIN stand side by side, which needs a case-sensitive file system under
    // the temporary directory.
    ASSERT_EQ(mkdir(P(d).c_str(), 0755), 0);
  }
  Touch(P("custom/veldrosind.state"));
  Touch(P("custom-file/something.else"));
  struct {
    std::string dir;
    mode_t want;
  } cases[] = {
      {"new/nested/state", 0700},  // created by us, whatever its name
      {"other", 0755},             // not ours: left alone
      {"Veldrosin", 0700},         // the protected name, in any letter case
      {"VELDROSIN", 0700},
      {"custom", 0700},       // already holds the state file
      {"custom-file", 0755},  // holds something else
  };
  for (const auto& c : cases) {
    platform::Error err = MkStateDir(P(c.dir));
    ASSERT_FALSE(err) << c.dir << ": " << err.Message();
    EXPECT_EQ(Mode(P(c.dir)), c.want) << c.dir;
  }
  EXPECT_EQ(Mode(P("new")), 0700u) << "missing parents are created 0700";
  EXPECT_EQ(Mode(P("new/nested")), 0700u);

  struct stat st;
  ASSERT_EQ(stat(P("custom").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());

  Touch(P("plain"));
  EXPECT_TRUE(MkStateDir(P("plain"))) << "a file where the directory should be";
  EXPECT_TRUE(MkStateDir(P("plain/sub")));
}

TEST_F(Dirs, MigrationCases) {
  std::vector<std::string> log;
  auto logf = [&log](const std::string& l) { log.push_back(l); };

  // Neither file: the new path, silently.
  EXPECT_EQ(TryConfigFileMigration(logf, P("old1"), P("n1/state")), P("n1/state"));
  EXPECT_THAT(log, IsEmpty());

  // Only the old one: copied to the new place with mode 0600.
  Touch(P("old2"), "legacy state");
  EXPECT_EQ(TryConfigFileMigration(logf, P("old2"), P("n2/Veldrosin/state")), P("n2/Veldrosin/state"));
  EXPECT_EQ(Read(P("n2/Veldrosin/state")), "legacy state");
  // Touch made old2 under mask 022, so 0600 is the mode the copy was given, not one taken over
  // from the old file.
  EXPECT_EQ(Mode(P("n2/Veldrosin/state")), 0600u);
  EXPECT_EQ(Mode(P("n2/Veldrosin")), 0700u);
  EXPECT_EQ(Read(P("old2")), "legacy state") << "the old file stays";
  EXPECT_THAT(log, ElementsAre("TryConfigFileMigration: successfully migrated: from " + P("old2") + " to " +
                               P("n2/Veldrosin/state")));
  log.clear();

  // The new one exists: nothing moves.
  Touch(P("old3"), "stale");
  Touch(P("new3"), "current");
  EXPECT_EQ(TryConfigFileMigration(logf, P("old3"), P("new3")), P("new3"));
  EXPECT_EQ(Read(P("new3")), "current");
  EXPECT_THAT(log, IsEmpty());

  // Looking at the new path fails otherwise: logged, and the new path is used.
  Touch(P("afile"));
  // afile is a regular file, so stat on afile/state gives ENOTDIR, which IsNotExist does not
  // accept as missing. The new path is expected although old3 exists: an unclear answer about the
  // new file does not bring the old state back into use.
  EXPECT_EQ(TryConfigFileMigration(logf, P("old3"), P("afile/state")), P("afile/state"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("TryConfigFileMigration failed; new file: stat "));
  log.clear();

}

// The real services with a failing write and, optionally, a failing removal.
class FailingWrites final : public Sys {
 public:
  enum Fail { kWrite, kWriteAndRemove, kMkdir };
  explicit FailingWrites(Fail fail) : fail_(fail) {}
  std::string KnownFolder(Folder f) override { return System().KnownFolder(f); }
  platform::Result<std::string> UserConfigDir() override { return System().UserConfigDir(); }
  platform::Result<StatInfo> Stat(const std::string& p) override { return System().Stat(p); }
  bool IsNotExist(const platform::Error& e) override { return System().IsNotExist(e); }
  platform::Error MkdirAll(const std::string& p, mode_t m, bool* c) override {
    return fail_ == kMkdir ? platform::NewError("mkdir refused") : System().MkdirAll(p, m, c);
  }
  platform::Error ProtectDir(const std::string& p, const winutil::UserSIDs& s) override {
    return System().ProtectDir(p, s);
  }
  platform::Result<std::string> ReadFile(const std::string& p) override { return System().ReadFile(p); }
  platform::Error Remove(const std::string& p) override {
    return fail_ == kWriteAndRemove ? platform::NewError("remove refused") : System().Remove(p);
  }
  platform::Error WriteFile(const std::string&, const std::string&, mode_t) override {
    return platform::NewError("disk full");
  }
  platform::Result<winutil::UserSIDs> CurrentUserSIDs() override { return System().CurrentUserSIDs(); }

 private:
  Fail fail_;
};

TEST_F(Dirs, MigrationFailuresKeepTheOldFile) {
  Touch(P("old"), "data");
  struct {
    FailingWrites::Fail fail;
    std::string want_log;
  } cases[] = {
      {FailingWrites::kMkdir, "TryConfigFileMigration failed; MkStateDir: mkdir refused"},
      {FailingWrites::kWrite, "TryConfigFileMigration failed; write newFile: disk full"},
      {FailingWrites::kWriteAndRemove,
       "TryConfigFileMigration failed; write newFile no cleanup: disk full, remove err: remove refused"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    FailingWrites sys(c.fail);
    // No row gets d/new written, so each starts with the new file missing. Under kWrite the real
    // Remove finds nothing to delete, and the expected log shows that a missing file is not
    // reported as a failed cleanup.
    EXPECT_EQ(TryConfigFileMigration(sys, [&log](const std::string& l) { log.push_back(l); }, P("old"), P("d/new")),
              P("old"));
    EXPECT_THAT(log, ElementsAre(c.want_log));
  }
}

}  // namespace
}  // namespace vd::paths
