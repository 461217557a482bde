/*
 * Reads settings, identities and group membership through a Sys, so the same logic runs over the
 * platform's services or over a test's. The overloads without a Sys forward here with System(),
 * and the registry ones also pass the standard log. Registry reads turn a failure into an empty
 * string or 0 and log the unexpected ones, while the account calls return their errors to the
 * caller.
 */
#include "util/winutil/winutil.h"

#include <algorithm>

#include "platform/log/log.h"
#include "util/winutil/sys.h"

namespace vd::winutil {

using platform::Error;
using platform::Result;

Error NewSysError(uint32_t code, std::string text) {
  return Error(std::make_shared<SysError>(code, std::move(text)));
}

uint32_t SysErrorCode(const Error& err) {
  const SysError* e = platform::As<SysError>(err);
  return e ? e->code() : 0;
}

namespace {

void StdLog(const std::string& line) { platform::log::Output(line); }

// An error without a system code gives 0 here, not 2, so it counts as unexpected and gets logged.
bool IsNotFound(const Error& err) { return SysErrorCode(err) == kErrorFileNotFound; }

// Opens the product settings key; logs unexpected failures.
std::unique_ptr<RegKey> OpenProductKey(Sys& sys, const LogLine& log) {
  std::string path(kRegBase);
  auto key = sys.OpenLocalMachineKey(path);
  if (!key.ok()) {
    if (!IsNotFound(key.error())) log("registry.OpenKey(" + path + "): " + key.error().Message());
    return nullptr;
  }
  return std::move(*key);
}

}  // namespace

std::string GetRegString(Sys& sys, const LogLine& log, std::string_view name) {
  std::unique_ptr<RegKey> key = OpenProductKey(sys, log);
  // OpenProductKey has already logged the failure if it was worth a line, so nothing is added
  // here.
  if (!key) return "";
  auto v = key->GetStringValue(name);
  if (!v.ok()) {
    if (!IsNotFound(v.error())) log("registry.GetStringValue(" + std::string(name) + "): " + v.error().Message());
    return "";
  }
  return std::move(*v);
}

uint64_t GetRegInteger(Sys& sys, const LogLine& log, std::string_view name) {
  std::unique_ptr<RegKey> key = OpenProductKey(sys, log);
  if (!key) return 0;
  auto v = key->GetIntegerValue(name);
  if (!v.ok()) {
    if (!IsNotFound(v.error())) log("registry.GetIntegerValue(" + std::string(name) + "): " + v.error().Message());
    return 0;
  }
  return *v;
}

Result<UserSIDs> GetCurrentUserSIDs(Sys& sys) { return sys.CurrentProcessSIDs(); }

bool IsWindowsServer(Sys& sys) { return !sys.VerifyWorkstationProductType(); }

Result<bool> IsMemberOfGroup(Sys& sys, std::string_view group, std::string_view user_name) {
  // The user is looked up before the group, so when both names are unknown the error is about the
  // user.
  auto user = sys.LookupUser(user_name);
  if (!user.ok()) return user.error();
  auto g = sys.LookupGroup(group);
  if (!g.ok()) return g.error();
  auto ids = sys.GroupIds(*user);
  if (!ids.ok()) return ids.error();
  // Compares identifiers, not names: with ids 1001 and 27, a group with Gid 27 gives true and one
  // with Gid 50 gives false.
  return std::find(ids->begin(), ids->end(), g->Gid) != ids->end();
}

Result<Account> LookupByUsername(Sys& sys, std::string_view name) { return sys.LookupUser(name); }

std::string GetRegString(std::string_view name) { return GetRegString(System(), StdLog, name); }
uint64_t GetRegInteger(std::string_view name) { return GetRegInteger(System(), StdLog, name); }
Result<UserSIDs> GetCurrentUserSIDs() { return GetCurrentUserSIDs(System()); }
bool IsWindowsServer() { return IsWindowsServer(System()); }
Result<bool> IsMemberOfGroup(std::string_view group, std::string_view user_name) {
  return IsMemberOfGroup(System(), group, user_name);
}
Result<Account> LookupByUsername(std::string_view name) { return LookupByUsername(System(), name); }

}  // namespace vd::winutil
