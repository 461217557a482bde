// Linux equivalents: /var/lib holds machine-wide state, $XDG_DATA_HOME
// (~/.local/share) per-user local data and $XDG_CONFIG_HOME (~/.config) the
// user's configuration; a protected directory is one owned by the account with
// mode 0700.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "atomicfile/atomicfile.h"
#include "paths/sys.h"

namespace vd::paths {

using platform::Error;
using platform::NewError;
using platform::Result;

namespace {

// Carries the errno value beside the text, so IsNotExist can decide by code and not by parsing the
// message.
class ErrnoError final : public platform::ErrorNode {
 public:
  ErrnoError(std::string text, int code) : text_(std::move(text)), code_(code) {}
  std::string Message() const override { return text_; }
  int code() const { return code_; }

 private:
  std::string text_;
  int code_;
};

Error Errno(const std::string& op, const std::string& path, int code) {
  return Error(std::make_shared<ErrnoError>(op + " " + path + ": " + std::strerror(code), code));
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class LinuxSys final : public Sys {
 public:
  std::string KnownFolder(Folder f) override {
    switch (f) {
      case Folder::kProgramData:
        return "/var/lib";
      case Folder::kLocalAppData: {
        std::string xdg = Env("XDG_DATA_HOME");
        // A relative value is ignored here and HOME decides, while UserConfigDir reports one as an
        // error. With neither variable usable the result is empty.
        if (!xdg.empty() && xdg[0] == '/') return xdg;
        std::string home = Env("HOME");
        return home.empty() ? "" : home + "/.local/share";
      }
    }
    return "";
  }

  Result<std::string> UserConfigDir() override {
    std::string dir = Env("XDG_CONFIG_HOME");
    if (dir.empty()) {
      std::string home = Env("HOME");
      if (home.empty()) return NewError("neither $XDG_CONFIG_HOME nor $HOME are defined");
      return home + "/.config";
    }
    if (dir[0] != '/') return NewError("path in $XDG_CONFIG_HOME is relative");
    return dir;
  }

  Result<StatInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Errno("stat", path, errno);
    return StatInfo{S_ISDIR(st.st_mode)};
  }

  bool IsNotExist(const Error& err) override {
    const ErrnoError* e = platform::As<ErrnoError>(err);
    // ENOENT alone counts: a path below a regular file gives ENOTDIR and so is not taken for a
    // missing one.
    return e && e->code() == ENOENT;
  }

  Error MkdirAll(const std::string& path, mode_t mode, bool* created) override {
    *created = false;
    struct stat st;
    // An existing directory keeps the mode it has; mode applies just to directories made here.
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return Errno("mkdir", path, ENOTDIR);
    }
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    // Parents come first, from the top down: for /a/b/c the recursion reaches /a, whose slash is
    // at 0, then /a, /a/b and /a/b/c are made in turn. A relative name without a slash has no
    // parent to make.
    if (slash != std::string::npos && slash > 0) {
      bool parent_created;
      if (Error err = MkdirAll(p.substr(0, slash), mode, &parent_created)) return err;
    }
    if (::mkdir(p.c_str(), mode) == 0) {
      *created = true;
      return {};
    }
    // Saved because the stat below may overwrite errno.
    int code = errno;
    // Someone else made it meanwhile.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Errno("mkdir", p, code);
  }

  Error ProtectDir(const std::string& path, const winutil::UserSIDs& sids) override {
    uid_t uid = static_cast<uid_t>(std::strtoul(sids.User.c_str(), nullptr, 10));
    gid_t gid = static_cast<gid_t>(std::strtoul(sids.PrimaryGroup.c_str(), nullptr, 10));
    // Check and change go through one descriptor, so they meet the same directory even if the path
    // is replaced meanwhile; O_DIRECTORY turns a regular file into an error.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Errno("open", path, errno);
    // Owner and mode are changed just where they differ, so a directory already in order needs no
    // call that could be refused. A failed step ends the chain with its error.
    Error err;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      err = Errno("stat", path, errno);
    } else if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0) {
      err = Errno("chown", path, errno);
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
      err = Errno("chmod", path, errno);
    }
    ::close(fd);
    return err;
  }

  Result<std::string> ReadFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errno("open", path, errno);
    // Read straight into the string's spare room: no large buffer on the
    // stack.
    std::string out;
    size_t len = 0;
    for (;;) {
      // Keeps at least 4096 bytes free for each read: an empty string grows to 16384, then to
      // 32768 once more than 12288 are filled.
      if (out.size() - len < 4096) out.resize(std::max<size_t>(2 * out.size(), 16384));
      ssize_t n = ::read(fd, out.data() + len, out.size() - len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Built before close, which may change errno.
        Error err = Errno("read", path, errno);
        ::close(fd);
        return err;
      }
      if (n == 0) break;
      len += static_cast<size_t>(n);
    }
    ::close(fd);
    // Cuts off the unused spare room; an empty file ends as an empty string.
    out.resize(len);
    return out;
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Errno("remove", path, errno);
    return {};
  }

  Error WriteFile(const std::string& path, const std::string& data, mode_t mode) override {
    return atomicfile::WriteFile(path, data, mode);
  }

  Result<winutil::UserSIDs> CurrentUserSIDs() override { return winutil::GetCurrentUserSIDs(); }
};

}  // namespace

Sys& System() {
  // Built on first use and shared by the whole process; LinuxSys has no fields, so callers share
  // no state through it.
  static LinuxSys sys;
  return sys;
}

}  // namespace vd::paths
