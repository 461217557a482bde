// Where the node keeps its state on disk: the default and legacy state-file
// paths, state directories that only their owner can enter, and the move of a
// state file from a legacy location.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vd::paths {

class Sys;

// The name of the node's state file inside its state directory.
inline constexpr std::string_view kStateFileName = "veldrosind.state";

// The machine-wide state file: <ProgramData>/Veldrosin/server-state.conf.
std::string DefaultVeldrosindStateFile();
// The per-user legacy location: <LocalAppData>/Veldrosin/server-state.conf.
std::string LegacyStateFilePath();
// The development pipe name: "\\.\pipe\veldrosin-" + the account's user ID.
std::string WindowsDevVeldrosindSocket();
// The user's configuration directory (the roaming application-data folder;
// on Linux $XDG_CONFIG_HOME, else ~/.config).
platform::Result<std::string> UserConfigDir();

// Creates dir and every missing parent with mode 0700, then locks dir down to
// the current account (owner and group the account's, no access for anyone
// else) when it is ours to own: created by this call, already holding the
// state file, or named "veldrosin" in any letter case. A directory that is
// ours to own but that we cannot lock down is an error.
platform::Error MkStateDir(std::string_view dir);

// Receives one log line.
using LogLine = std::function<void(const std::string&)>;

// Returns the path to use for state that may still sit at old_file: new_file
// when it exists or once old_file was copied there (mode 0600); old_file when
// the copy failed. Never fails; problems are logged.
std::string TryConfigFileMigration(const LogLine& logf, std::string_view old_file, std::string_view new_file);

// The same over given services (tests).
platform::Error MkStateDir(Sys& sys, std::string_view dir);
std::string TryConfigFileMigration(Sys& sys, const LogLine& logf, std::string_view old_file,
                                   std::string_view new_file);

}  // namespace vd::paths
