#include "platform/fs/fs.h"

#include <cerrno>

namespace vd::platform::fs {

const Error ErrNotExist = NewError("file does not exist");
const Error ErrPermission = NewError("permission denied");

std::string PathError::Message() const { return op_ + " " + path_ + ": " + ErrnoText(errno_); }

bool PathError::Is(const Error& target) const {
  if (target == ErrNotExist) return errno_ == ENOENT || errno_ == ENOTDIR;
  if (target == ErrPermission) return errno_ == EACCES || errno_ == EPERM;
  return false;
}

Error NewPathError(std::string op, std::string path, int err) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), err));
}

bool IsNotExist(const Error& err) { return platform::Is(err, ErrNotExist); }
bool IsPermission(const Error& err) { return platform::Is(err, ErrPermission); }

}  // namespace vd::platform::fs
