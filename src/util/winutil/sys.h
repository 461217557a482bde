// The operating-system services behind winutil: the machine registry, the
// process's account token, the product type and the account database.
//
// One implementation per platform is compiled in (the build chooses the file);
// System() returns it. The helpers' logic is also reachable over any Sys (the
// overloads at the end), which is how tests drive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "util/winutil/winutil.h"

namespace vd::winutil {

// System error codes the helpers tell apart.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorUnsupportedType = 1630;

// A failing system call: its code and the system's text for it.
class SysError final : public platform::ErrorNode {
 public:
  SysError(uint32_t code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
  std::string text_;
};

platform::Error NewSysError(uint32_t code, std::string text);
// The system code carried by err, or 0 when it carries none.
uint32_t SysErrorCode(const platform::Error& err);

// An open registry key; closed when destroyed.
class RegKey {
 public:
  virtual ~RegKey() = default;
  // A string value, plain or expandable, returned without expansion.
  virtual platform::Result<std::string> GetStringValue(std::string_view name) = 0;
  // A 32-bit or 64-bit integer value.
  virtual platform::Result<uint64_t> GetIntegerValue(std::string_view name) = 0;
};

// A group as the account database returns it.
struct Group {
  std::string Gid;
  std::string Name;
};

class Sys {
 public:
  virtual ~Sys() = default;
  // Opens HKEY_LOCAL_MACHINE\<path> with read access.
  virtual platform::Result<std::unique_ptr<RegKey>> OpenLocalMachineKey(std::string_view path) = 0;
  // The user and primary-group identifiers of the running process's token.
  virtual platform::Result<UserSIDs> CurrentProcessSIDs() = 0;
  // Whether the system's product type matches VER_NT_WORKSTATION.
  virtual bool VerifyWorkstationProductType() = 0;
  virtual platform::Result<Account> LookupUser(std::string_view name) = 0;
  virtual platform::Result<Group> LookupGroup(std::string_view name) = 0;
  // The IDs of every group the account belongs to, its primary group included.
  virtual platform::Result<std::vector<std::string>> GroupIds(const Account& account) = 0;
};

// This platform's services.
Sys& System();

// The helpers of winutil.h over the given services; log receives each line
// that would go to the process's standard log.
using LogLine = std::function<void(const std::string&)>;
std::string GetRegString(Sys& sys, const LogLine& log, std::string_view name);
uint64_t GetRegInteger(Sys& sys, const LogLine& log, std::string_view name);
platform::Result<UserSIDs> GetCurrentUserSIDs(Sys& sys);
bool IsWindowsServer(Sys& sys);
platform::Result<bool> IsMemberOfGroup(Sys& sys, std::string_view group, std::string_view user_name);
platform::Result<Account> LookupByUsername(Sys& sys, std::string_view name);

}  // namespace vd::winutil
