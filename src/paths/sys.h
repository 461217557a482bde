// The operating-system services behind paths: known folders, directory
// creation and protection, and plain file reads. The build compiles one
// implementation per platform; System() returns it.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/error/error.h"
#include "util/winutil/winutil.h"

namespace vd::paths {

enum class Folder {
  kProgramData,   // machine-wide application data
  kLocalAppData,  // per-user, machine-local application data
};

struct StatInfo {
  bool is_dir = false;
};

class Sys {
 public:
  virtual ~Sys() = default;
  // The folder's path; empty when the system names none.
  virtual std::string KnownFolder(Folder f) = 0;
  virtual platform::Result<std::string> UserConfigDir() = 0;
  virtual platform::Result<StatInfo> Stat(const std::string& path) = 0;
  virtual bool IsNotExist(const platform::Error& err) = 0;
  // Creates path and its missing parents with mode; *created tells whether
  // path itself was made by this call.
  virtual platform::Error MkdirAll(const std::string& path, mode_t mode, bool* created) = 0;
  // Gives the directory to the account alone: owner sids.User, group
  // sids.PrimaryGroup, full access for the account (and the administrators),
  // nothing inherited from the parents.
  virtual platform::Error ProtectDir(const std::string& path, const winutil::UserSIDs& sids) = 0;
  virtual platform::Result<std::string> ReadFile(const std::string& path) = 0;
  virtual platform::Error Remove(const std::string& path) = 0;
  // Replaces path atomically with data of the given mode.
  virtual platform::Error WriteFile(const std::string& path, const std::string& data, mode_t mode) = 0;
  virtual platform::Result<winutil::UserSIDs> CurrentUserSIDs() = 0;
};

Sys& System();

}  // namespace vd::paths
