// What the running program is: its version texts, whether it is an unstable
// build, the running command's name, and the platform it was built for.
//
// Every answer except CmdName is computed once, on first use, and reused; all
// functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vd::version {

// The short version, e.g. "1.106.7-ERR-BuildInfo" for a build whose build
// record carries no source-control facts.
const std::string& Short();
// The long version: as Short, plus the commit and dirty marks when known.
const std::string& Long();
// Whether the minor number of Short is odd.
bool IsUnstableBuild();
// The name of the running command, from the module information embedded in
// the executable, else from the executable's file name. Computed on each call.
std::string CmdName();
// Whether the running executable is one of the product's desktop-application
// executables ("veldrosin-ipn" or "veldrosin-gui").
bool IsWindowsGUI();

// The operating system this program was built for.
inline constexpr std::string_view OS() { return "windows"; }
inline constexpr bool IsSandboxedMacOS() { return false; }
inline constexpr bool IsMacSys() { return false; }
inline constexpr bool IsMacAppStore() { return false; }
inline constexpr bool IsAppleTV() { return false; }

}  // namespace vd::version
