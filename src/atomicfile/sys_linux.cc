// Linux file services: rename(2) replaces a file atomically (and creates a
// missing target), and fsync on the directory makes the rename durable.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "atomicfile/sys.h"
#include "util/rands/rands.h"

namespace vd::atomicfile {

using platform::Error;
using platform::Result;

namespace {

// Takes the code as an argument so that callers can save errno before cleanup calls that may
// overwrite it.
Error Errno(std::string op, const std::string& path, int code) {
  return Error(std::make_shared<PathError>(std::move(op), path, code, std::strerror(code)));
}

class LinuxFile final : public File {
 public:
  LinuxFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LinuxFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Error Write(std::string_view data) override {
    // write may accept fewer bytes than offered, so the loop goes on with the rest: of 10 bytes
    // with 4 taken, the next call offers 6. Empty data makes no system call and succeeds.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errno("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Error Sync() override {
    if (::fsync(fd_) != 0) return Errno("sync", path_, errno);
    return {};
  }
  Error Close() override {
    // A second Close reports EBADF and leaves the descriptor table alone.
    if (fd_ < 0) return Errno("close", path_, EBADF);
    int rc = ::close(fd_);
    // Linux releases the descriptor even when close fails, so it is forgotten either way.
    // Otherwise the destructor could close a number that has since been given to another file.
    fd_ = -1;
    // After EINTR the descriptor is gone as well, so it counts as closed.
    if (rc != 0 && errno != EINTR) return Errno("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class LinuxFileSys final : public FileSys {
 public:
  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Errno("stat", path, errno);
    // stat follows symbolic links, so a link to a regular file counts as regular.
    return FileInfo{S_ISREG(st.st_mode)};
  }
  Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, mode_t mode) override {
    // O_EXCL makes an existing path, even a dangling symbolic link, fail with EEXIST, which
    // IsExist recognises.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Errno("open", path, errno);
    // The umask may have taken bits away; the file gets exactly mode.
    if (::fchmod(fd, mode) != 0) {
      // Built before close and unlink, which may change errno. The new file is removed so that a
      // failure leaves nothing behind.
      Error err = Errno("chmod", path, errno);
      ::close(fd);
      ::unlink(path.c_str());
      return err;
    }
    return std::unique_ptr<File>(std::make_unique<LinuxFile>(fd, path));
  }
  Error ReplaceFile(const std::string& replaced, const std::string& replacement) override {
    return RenameFile(replacement, replaced);
  }
  Error RenameFile(const std::string& old_path, const std::string& new_path) override {
    if (::rename(old_path.c_str(), new_path.c_str()) != 0) return Errno("rename", old_path + " " + new_path, errno);
    return {};
  }
  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Errno("remove", path, errno);
    return {};
  }
  Result<std::vector<std::string>> ReadDirNames(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Errno("open", dir, errno);
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared before the call
      // tells them apart.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int code = errno;
    ::closedir(d);
    // A failure part way drops the names gathered so far, so a short list is not taken for the
    // whole directory.
    if (code != 0) return Errno("readdir", dir, code);
    return names;
  }
  Error SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Errno("open", dir, errno);
    int rc = ::fsync(fd);
    // Saved before close can overwrite it; it has a meaning only when rc is not 0.
    int code = errno;
    ::close(fd);
    // Some file systems cannot sync a directory; there is nothing more to do.
    if (rc != 0 && code != EINVAL && code != ENOTSUP) return Errno("sync", dir, code);
    return {};
  }
  bool CanSyncFileSystem() override { return true; }
  Error SyncFileSystem(const std::string& path) override {
    // syncfs needs just some open descriptor on the file system, so path may be a file or a
    // directory and is opened for reading.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errno("open", path, errno);
    int rc = ::syncfs(fd);
    int code = errno;
    ::close(fd);
    if (rc != 0) return Errno("syncfs", path, code);
    return {};
  }
  bool IsNotExist(const Error& err) override {
    const PathError* e = platform::As<PathError>(err);
    return e && e->code() == ENOENT;
  }
  bool IsExist(const Error& err) override {
    const PathError* e = platform::As<PathError>(err);
    return e && e->code() == EEXIST;
  }
  uint32_t RandomSuffix() override { return static_cast<uint32_t>(rands::Uint64()); }
};

}  // namespace

FileSys& System() {
  // Built on the first call, even with several threads calling at once, and shared by all callers.
  static LinuxFileSys fs;
  return fs;
}

}  // namespace vd::atomicfile
