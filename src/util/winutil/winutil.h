// Helpers over the system's account, registry and edition services: the
// product's settings in the machine registry, the process's account
// identifiers, server-or-workstation, group membership and account lookup.
//
// Every call opens and closes its own handles; all functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vd::winutil {

// The product's settings key under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kRegBase = "SOFTWARE\\Veldrosin";
// The product's policy key under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kPolicyKey = "SOFTWARE\\Policies\\Veldrosin";

// The security identifiers of the process's account.
struct UserSIDs {
  std::string User;
  std::string PrimaryGroup;
  bool operator==(const UserSIDs&) const = default;
};

// An account as the operating system's account database returns it.
struct Account {
  std::string Uid;
  std::string Gid;
  std::string Username;
  std::string Name;  // display name
  std::string HomeDir;
  bool operator==(const Account&) const = default;
};

// The text value name under the product settings key; empty on any failure.
// Failures other than "not found" are logged to the process's standard log.
std::string GetRegString(std::string_view name);
// The integer value name under the product settings key; 0 on any failure,
// logged like GetRegString's.
uint64_t GetRegInteger(std::string_view name);

platform::Result<UserSIDs> GetCurrentUserSIDs();

// True unless the system reports the workstation product type (a failed
// query counts as a server).
bool IsWindowsServer();

// Whether the named account belongs to the named group. A group or account
// that does not exist is an error, not false.
platform::Result<bool> IsMemberOfGroup(std::string_view group, std::string_view user_name);

platform::Result<Account> LookupByUsername(std::string_view name);

}  // namespace vd::winutil
