#include "version/version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "version/buildinfo.h"
#include "version/distro/distro.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::version {
namespace {

BuildInfo Record(std::string main_module, std::map<std::string, std::string, std::less<>> settings) {
  BuildInfo b;
  b.Path = main_module + "/cmd/x";
  b.MainModule = std::move(main_module);
  b.Settings = std::move(settings);
  return b;
}

TEST(Version, TextsFromBuildRecord) {
  struct Case {
    const char* name;
    std::optional<BuildInfo> record;
    Stamps stamps;
    std::string want_short, want_long;
  };
  const Stamps none;
  const std::map<std::string, std::string, std::less<>> full = {
      {"vcs.revision", "0123456789abcdef"}, {"vcs.time", "2025-01-31T10:00:00Z"}, {"vcs.modified", "true"}};
  Case cases[] = {
      {"no record", std::nullopt, none, "1.106.7-ERR-BuildInfo", "1.106.7-ERR-BuildInfo"},
      {"no vcs settings", Record("plov-veldrosin", {}), none, "1.106.7-ERR-BuildInfo", "1.106.7-ERR-BuildInfo"},
      {"time too short", Record("other", {{"vcs.revision", "abc"}, {"vcs.time", "2025-01"}}), none,
       "1.106.7-ERR-BuildInfo", "1.106.7-ERR-BuildInfo"},
      {"time without revision", Record("other", {{"vcs.time", "2025-01-31T10:00:00Z"}}), none,
       "1.106.7-ERR-BuildInfo", "1.106.7-ERR-BuildInfo"},
      {"foreign module, dirty", Record("other.example/x", full), none, "1.106.7-dev20250131",
       "1.106.7-dev20250131-g012345678-dirty"},
      {"own module, clean, short commit",
       Record("plov-veldrosin", {{"vcs.revision", "beef"}, {"vcs.time", "2024-12-01T00:00:00Z"}}), none,
       "1.106.7-dev20241201", "1.106.7-dev20241201-tbeef"},
      {"dirty stamp", Record("plov-veldrosin", {{"vcs.revision", "0123456789"}, {"vcs.time", "2024-12-01"}}),
       Stamps{"", "", "", "", true}, "1.106.7-dev20241201", "1.106.7-dev20241201-t012345678-dirty"},
      {"stamps win", Record("other", full), Stamps{"9.8.7", "9.8.7-tabc", "", "", false}, "9.8.7", "9.8.7-tabc"},
  };
  for (const Case& c : cases) {
    EmbeddedInfo e = EmbeddedInfoFrom(c.record);
    EXPECT_EQ(ShortFrom(c.stamps, e), c.want_short) << c.name;
    EXPECT_EQ(LongFrom(c.stamps, e), c.want_long) << c.name;
  }
}

TEST(Version, UnstableByOddMinor) {
  struct {
    const char* v;
    bool want;
  } cases[] = {{"1.107.0", true},     {"1.106.7", false}, {"1.x.0", false},       {"2.3.7", true},
               {"1.107", false},      {"1", false},       {"1.-3.0", false},      {"1..0", false},
               {"1.+5.0-dev", true},  {"0.1.2-ERR", true}, {"1.106.7-ERR-BuildInfo", false}};
  for (const auto& c : cases) EXPECT_EQ(IsUnstableShort(c.v), c.want) << c.v;
}

TEST(Version, PreparedExeNames) {
  struct {
    const char* path;
    std::string want;
    bool gui;
  } cases[] = {
      {"C:\\Program Files\\Veldrosin\\Veldrosin-IPN.exe", "veldrosin-ipn", true},
      {"C:\\bin\\tool-amd64.exe", "tool", false},
      {"VELDROSIN-GUI.EXE", "veldrosin-gui", true},
      {"c:/x/veldrosin-gui-amd64.exe", "veldrosin-gui", true},
      {"veldrosin-gui2.exe", "veldrosin-gui2", false},
      {"C:\\dir.d\\noext", "noext", false},
      {"/usr/bin/plov-veldrosin", "plov-veldrosin", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrepExeNameForCmp(c.path, kArch), c.want) << c.path;
    EXPECT_EQ(IsGUIExeName(c.path), c.gui) << c.path;
  }
}

class ExeFiles : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& contents) { return files_.WriteFile(name, contents); }
  static std::string Blob(const std::string& text, size_t pad_before = 100) {
    return std::string(pad_before, 'x') + ModInfoStartMarker() + text + ModInfoEndMarker() + "trailer";
  }
  vdtest::TempDir files_{"vd-version"};
  const std::string dir_ = files_.path();
};

TEST_F(ExeFiles, CommandNames) {
  struct {
    const char* file;
    std::string contents;
    std::string want;
  } cases[] = {
      {"veldrosin-ipn.exe", Blob("path\tplov-veldrosin/cmd/guiapp\nmod\tx\n"), "veldrosin-ipn"},
      {"other.exe", Blob("path\tplov-veldrosin/cmd/guiapp\n"), "guiapp"},
      {"other.exe", Blob("mod\tx\npath\tplov-veldrosin/cmd/sidecar//\n"), "sidecar"},
      {"other.exe", Blob("path\t\n"), "."},
      {"other.exe", Blob("path\t///\n"), "/"},
      {"no-path.exe", Blob("mod\tx\n"), "no-path"},
      {"no-marker-amd64.exe", std::string(200000, 'y'), "no-marker"},
      {"too-large.exe", Blob("path\ta/big\n" + std::string(70000, 'z')), "too-large"},
      // The start marker straddles the end of the first 64 KiB read.
      {"split.exe", Blob("path\ta/split\n", 65536 - 7), "split"},
      {"far.exe", Blob("path\ta/far\n", 300000), "far"},
  };
  for (const auto& c : cases) {
    std::string path = Write(c.file, c.contents);
    EXPECT_EQ(CmdNameOf(path), c.want) << c.file;
  }
  EXPECT_EQ(CmdNameOf(dir_ + "/missing.exe"), "missing");
}

TEST_F(ExeFiles, ModuleInfoBounds) {
  auto ok = FindModuleInfo(Write("a", Blob("path\tp\n")));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, "path\tp\n");
  auto big = FindModuleInfo(Write("b", Blob(std::string(65537, 'q'))));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "mod info too large");
  EXPECT_TRUE(FindModuleInfo(Write("c", Blob(std::string(65536, 'q')))).ok());
  EXPECT_FALSE(FindModuleInfo(Write("d", std::string(100, 'x') + ModInfoStartMarker() + "no end")).ok());
  EXPECT_FALSE(FindModuleInfo(Write("e", "")).ok());
}

TEST(Version, ThisProgram) {
  EXPECT_EQ(Short(), "1.106.7-ERR-BuildInfo");
  EXPECT_EQ(Long(), "1.106.7-ERR-BuildInfo");
  EXPECT_FALSE(IsUnstableBuild());
  ASSERT_TRUE(ReadBuildInfo().has_value());
  EXPECT_EQ(ReadBuildInfo()->Path, "plov-veldrosin/cmd/plov-veldrosin");
  EXPECT_EQ(ReadBuildInfo()->MainModule, "plov-veldrosin");
  EXPECT_EQ(CmdName(), "plov-veldrosin") << "read from the record embedded in this test's executable";
  EXPECT_FALSE(IsWindowsGUI());
  EXPECT_EQ(OS(), "windows");
  EXPECT_EQ(distro::Get(), "");
}

}  // namespace
}  // namespace vd::version
