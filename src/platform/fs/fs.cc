/*
 * Turns errno values into errors that callers can test by meaning, and reads a whole file into a
 * string. A PathError keeps the code of one failed call, and its Is maps that code onto the three
 * sentinels. IsNotExist and IsPermission ask through the same mapping.
 */
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vd::platform::fs {

const Error ErrNotExist = NewError("file does not exist");
const Error ErrExist = NewError("file already exists");
const Error ErrPermission = NewError("permission denied");

std::string PathError::Message() const { return op_ + " " + path_ + ": " + ErrnoText(errno_); }

bool PathError::Is(const Error& target) const {
  if (target == ErrNotExist) return errno_ == ENOENT || errno_ == ENOTDIR;
  if (target == ErrExist) return errno_ == EEXIST;
  if (target == ErrPermission) return errno_ == EACCES || errno_ == EPERM;
  return false;
}

Error NewPathError(std::string op, std::string path, int err) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), err));
}

bool IsNotExist(const Error& err) { return platform::Is(err, ErrNotExist); }
bool IsPermission(const Error& err) { return platform::Is(err, ErrPermission); }

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as a missing file here. ENOTDIR comes back as an error, although that
    // error still Is ErrNotExist.
    if (errno == ENOENT) return std::optional<std::string>();
    return NewPathError("open", path, errno);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the code of the failed read is saved first.
      const int err = errno;
      close(fd);
      return NewPathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace vd::platform::fs
