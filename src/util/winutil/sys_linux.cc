// Linux equivalents of the services winutil uses: no machine registry is
// configured (every key reads as missing), the process token is the effective
// uid and gid, and accounts come from the passwd and group databases.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/winutil/sys.h"

namespace vd::winutil {

using platform::Error;
using platform::NewError;
using platform::Result;

namespace {

// Calls fn(buf, size) with a buffer that grows while fn reports ERANGE.
template <class Fn>
int WithGrowingBuffer(std::vector<char>& buf, Fn fn) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  buf.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    int rc = fn(buf.data(), buf.size());
    if (rc != ERANGE || buf.size() >= (1u << 20)) return rc;
    buf.resize(buf.size() * 2);
  }
}

Account FromPasswd(const passwd& pw) {
  Account a;
  a.Uid = std::to_string(pw.pw_uid);
  a.Gid = std::to_string(pw.pw_gid);
  a.Username = pw.pw_name ? pw.pw_name : "";
  std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
  a.Name = gecos.substr(0, gecos.find(','));
  a.HomeDir = pw.pw_dir ? pw.pw_dir : "";
  return a;
}

class LinuxSys final : public Sys {
 public:
  Result<std::unique_ptr<RegKey>> OpenLocalMachineKey(std::string_view) override {
    return NewSysError(kErrorFileNotFound, "The system cannot find the file specified.");
  }

  Result<UserSIDs> CurrentProcessSIDs() override {
    return UserSIDs{std::to_string(geteuid()), std::to_string(getegid())};
  }

  // Linux has no server product type; the sidecar runs beside a desktop
  // application, so the machine answers as a workstation.
  bool VerifyWorkstationProductType() override { return true; }

  Result<Account> LookupUser(std::string_view name) override {
    std::string n(name);
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf;
    int rc = WithGrowingBuffer(buf, [&](char* b, size_t len) { return getpwnam_r(n.c_str(), &pw, b, len, &found); });
    if (rc != 0) return NewError("user: lookup username " + n + ": " + std::strerror(rc));
    if (!found) return NewError("user: unknown user " + n);
    return FromPasswd(pw);
  }

  Result<Group> LookupGroup(std::string_view name) override {
    std::string n(name);
    group gr{};
    group* found = nullptr;
    std::vector<char> buf;
    int rc = WithGrowingBuffer(buf, [&](char* b, size_t len) { return getgrnam_r(n.c_str(), &gr, b, len, &found); });
    if (rc != 0) return NewError("user: lookup groupname " + n + ": " + std::strerror(rc));
    if (!found) return NewError("group: unknown group " + n);
    return Group{std::to_string(gr.gr_gid), gr.gr_name ? gr.gr_name : ""};
  }

  Result<std::vector<std::string>> GroupIds(const Account& account) override {
    char* end = nullptr;
    errno = 0;
    unsigned long gid = std::strtoul(account.Gid.c_str(), &end, 10);
    if (account.Gid.empty() || *end != '\0' || errno != 0) return NewError("user: invalid gid " + account.Gid);
    std::vector<gid_t> groups(32);
    for (;;) {
      int n = static_cast<int>(groups.size());
      if (getgrouplist(account.Username.c_str(), static_cast<gid_t>(gid), groups.data(), &n) >= 0) {
        groups.resize(static_cast<size_t>(n));
        break;
      }
      if (n <= static_cast<int>(groups.size()) || n > 65536) {
        return NewError("user: list groups for " + account.Username + ": getgrouplist failed");
      }
      groups.resize(static_cast<size_t>(n));
    }
    std::vector<std::string> out;
    out.reserve(groups.size());
    for (gid_t g : groups) out.push_back(std::to_string(g));
    return out;
  }
};

}  // namespace

Sys& System() {
  static LinuxSys sys;
  return sys;
}

}  // namespace vd::winutil
