/*
 * Resolves names under an open directory descriptor and hands out files, their information and
 * narrower roots. Lookups under a root go through OpenBeneath, so the confinement rests on its
 * resolve flags and not on string checks. Root holds a path-only descriptor and OsFile a readable
 * one, each closed by its owner's destructor. ConfinedFS cleans a name with CleanPath, opens it
 * through its Root and narrows the errors. OpenParentRoot splits a plain path into a root and a
 * name to look up in it.
 */
#include "platform/fs/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vd::platform::fs {
namespace {

// openat2 confined to dirfd: no "..", absolute name or symbolic link leaves
// it, and magic links are refused. Retried on EINTR and on EAGAIN, which the
// kernel returns when a rename raced the lookup.
int OpenBeneath(int dirfd, std::string_view name, uint64_t flags) {
  std::string n(name.empty() ? std::string_view(".") : name);
  // Zeroed as a whole because the kernel rejects a nonzero mode when no file is being created.
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, n.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EINTR is retried without a bound, EAGAIN only while attempt is below 16, so constant renames
    // end in a failure and not in an endless loop.
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    return -1;
  }
}

FileType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileInfo InfoOf(const struct stat& st, std::string name) {
  FileInfo info;
  info.name = std::move(name);
  info.size = st.st_size;
  info.mod_time = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.type = TypeOf(st.st_mode);
  // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the nine access bits;
  // the file type bits go into type.
  info.mode = st.st_mode & 07777;
  return info;
}

std::string BaseName(std::string_view name) {
  std::string clean = CleanPath(name);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos || clean == "/") return clean;
  return clean.substr(slash + 1);
}

class OsFile final : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override { ::close(fd_); }

  Result<FileInfo> Stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return NewPathError("stat", name_, errno);
    return InfoOf(st, BaseName(name_));
  }

  io::IoResult ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    // pread returns 0 for an empty buffer too, which would be taken for the end of the file below.
    if (buf.empty()) return {};
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
      if (n > 0) return {static_cast<size_t>(n), Error()};
      if (n == 0) return {0, io::ErrEOF};
      if (errno == EINTR) continue;
      return {0, NewPathError("read", name_, errno)};
    }
  }

  Result<std::vector<FileInfo>> ReadDir() override {
    // A directory stream of its own, so this file's descriptor keeps no
    // position and is closed once, by this object.
    int dfd = OpenBeneath(fd_, ".", O_RDONLY | O_DIRECTORY);
    if (dfd < 0) return NewPathError("readdir", name_, errno);
    // On success the stream owns dfd and closedir closes it; on failure it is still ours to close.
    DIR* dir = ::fdopendir(dfd);
    if (dir == nullptr) {
      int err = errno;
      ::close(dfd);
      return NewPathError("readdir", name_, err);
    }
    std::vector<FileInfo> out;
    Error failed;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared in each round because a failed fstatat below may have left it set.
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) failed = NewPathError("readdir", name_, errno);
        break;
      }
      std::string_view n = ent->d_name;
      if (n == "." || n == "..") continue;
      // An entry whose fstatat fails, such as one removed since readdir returned it, is left out
      // and does not fail the listing.
      struct stat st {};
      // Entries are described as themselves: a symbolic link is listed as
      // one, never followed here.
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      out.push_back(InfoOf(st, std::string(n)));
    }
    ::closedir(dir);
    // A listing that broke off is dropped whole, so a caller never takes a partial one for
    // complete.
    if (failed) return failed;
    std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return out;
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the element before it unless that is itself a kept "..". For "a/../.." the
      // first removes "a" and the second is kept, giving ".."; in a rooted path the second would
      // be dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k != 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<std::unique_ptr<Root>> Root::Open(const std::string& dir) {
  int fd;
  do {
    // O_PATH is enough for lookups relative to the descriptor and needs no read permission on the
    // directory. The path of the root itself is resolved in the ordinary way, links included.
    fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return NewPathError("open", dir, errno);
  return std::unique_ptr<Root>(new Root(fd, dir));
}

Root::~Root() { ::close(fd_); }

Result<FileInfo> Root::Stat(std::string_view name) const {
  // O_PATH does not open the object itself, so this needs no read permission on it and does not
  // wait on a FIFO.
  int fd = OpenBeneath(fd_, name, O_PATH);
  if (fd < 0) return NewPathError("stat", std::string(name), errno);
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // Saved before close, which may change errno; it means something only when rc is not 0.
  int err = errno;
  ::close(fd);
  if (rc != 0) return NewPathError("stat", std::string(name), err);
  return InfoOf(st, BaseName(name));
}

Result<std::unique_ptr<File>> Root::OpenFile(std::string_view name) const {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; reads of regular
  // files and directories ignore it.
  int fd = OpenBeneath(fd_, name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return NewPathError("open", std::string(name), errno);
  return std::unique_ptr<File>(new OsFile(fd, std::string(name)));
}

Result<std::unique_ptr<Root>> Root::OpenRoot(std::string_view name) const {
  int fd = OpenBeneath(fd_, name, O_PATH | O_DIRECTORY);
  if (fd < 0) return NewPathError("open", std::string(name), errno);
  return std::unique_ptr<Root>(new Root(fd, name_ + "/" + std::string(name)));
}

Result<std::unique_ptr<File>> ConfinedFS::Open(std::string_view name) {
  // The leading slash makes the path rooted, so CleanPath drops a ".." at the top: "../x" becomes
  // "/x" and is looked up as "x".
  std::string clean = CleanPath("/" + std::string(name));
  std::string rel = clean == "/" ? "." : clean.substr(1);
  // The system call takes a C string, which would end at the NUL and open a different, shorter
  // name.
  if (rel.find('\0') != std::string::npos) return NewPathError("open", std::string(name), ENOENT);
  auto f = root_->OpenFile(rel);
  if (f.ok() || IsNotExist(f.error()) || IsPermission(f.error())) return f;
  return NewPathError("open", std::string(name), ENOENT);
}

Result<ParentRoot> OpenParentRoot(std::string_view path) {
  std::string clean = CleanPath(path);
  std::string parent, name;
  size_t slash = clean.rfind('/');
  if (clean == "/") {
    parent = "/";
    name = ".";
  } else if (slash == std::string::npos) {
    parent = ".";
    name = clean;
  } else {
    // "/f" splits into "/" and "f", "a/b" into "a" and "b"; without the special case the parent of
    // "/f" would be empty.
    parent = slash == 0 ? "/" : clean.substr(0, slash);
    name = clean.substr(slash + 1);
  }
  if (name == "..") {
    // A relative path of ".." elements alone: its parent is not lexical.
    parent = clean;
    name = ".";
  }
  auto root = Root::Open(parent);
  if (!root.ok()) return root.error();
  return ParentRoot{std::move(*root), std::move(name)};
}

}  // namespace vd::platform::fs
