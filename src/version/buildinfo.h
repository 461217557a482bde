// The build record of the running program and the pure rules that turn it
// into version texts and command names. version.h's answers are these rules
// applied to this program's own record and executable.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vd::version {

// The product's own module path.
inline constexpr std::string_view kModulePath = "plov-veldrosin";
// The release number of the node, major.minor.patch, as it is stored (with
// its line end).
inline constexpr std::string_view kVersionFile = "1.106.7\n";
// The architecture name removed from executable names.
inline constexpr std::string_view kArch = "amd64";

// The build record: the main package and module, and the build settings.
struct BuildInfo {
  std::string Path;        // main package path
  std::string MainModule;  // main module path
  std::map<std::string, std::string, std::less<>> Settings;
};

// Parses module information text ("path\t...", "mod\t...", "build\tk=v" lines).
BuildInfo ParseBuildInfo(std::string_view modinfo);
// This program's build record; nullopt when it has none.
const std::optional<BuildInfo>& ReadBuildInfo();

// What the build record says about the program's sources.
struct EmbeddedInfo {
  bool valid = false;
  std::string mainModule;
  std::string commit;
  std::string commitDate;  // yyyymmdd
  std::string commitTime;
  bool dirty = false;

  // The first 9 characters of commit.
  std::string commitAbbrev() const { return commit.substr(0, 9); }
};
EmbeddedInfo EmbeddedInfoFrom(const std::optional<BuildInfo>& record);

// Texts a release build may stamp into the program; empty ones are unset.
struct Stamps {
  std::string shortVersion;
  std::string longVersion;
  std::string gitCommit;
  std::string extraGitCommit;
  bool dirty = false;
};

std::string ShortFrom(const Stamps& s, const EmbeddedInfo& e);
std::string LongFrom(const Stamps& s, const EmbeddedInfo& e);
// Whether a short version's minor number is odd.
bool IsUnstableShort(std::string_view short_version);

// The executable name prepared for comparison: last path element ("\" and
// "/" separate), extension removed, lower-cased, "-<arch>" suffix removed.
std::string PrepExeNameForCmp(std::string_view path, std::string_view arch);
bool IsGUIExeName(std::string_view path);
// The command name of the executable at path (the CmdName rule).
std::string CmdNameOf(std::string_view exe_path);

// The module information between the two markers in the file at path.
platform::Result<std::string> FindModuleInfo(std::string_view path);
// The markers around module information (decoded at run time, so that only
// the embedded record holds them in an executable).
std::string ModInfoStartMarker();
std::string ModInfoEndMarker();

}  // namespace vd::version
