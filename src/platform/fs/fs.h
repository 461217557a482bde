// Files as servers see them: what a name's information holds, a read-only
// file, and a file system that opens names. The static file server is
// written against FileSystem, so what it may reach is decided by whoever
// supplies one (a Root confines it to one directory).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/io/io.h"
#include "platform/time/time.h"

namespace vd::platform::fs {

// A name that does not exist: "file does not exist". A PathError for ENOENT
// or ENOTDIR also Is it.
extern const Error ErrNotExist;
// A name that is already taken: "file already exists". A PathError for
// EEXIST also Is it.
extern const Error ErrExist;
// Access refused: "permission denied". A PathError for EACCES or EPERM also
// Is it.
extern const Error ErrPermission;

// The failure of one operation on one name: "open a/b: no such file or
// directory". Errno() gives the system's code back.
class PathError final : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override;
  bool Is(const Error& target) const override;
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errno_; }

 private:
  std::string op_, path_;
  int errno_;
};
Error NewPathError(std::string op, std::string path, int err);

bool IsNotExist(const Error& err);
bool IsPermission(const Error& err);

// The whole file at path; nullopt when it does not exist. Any other failure
// is a PathError ("open p: ...", "read p: ..."), so a broken disk does not
// look like a missing file.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  std::string name;  // the last element of the name
  int64_t size = 0;
  Time mod_time;
  FileType type = FileType::kOther;
  uint32_t mode = 0;  // permission bits

  bool IsDir() const { return type == FileType::kDirectory; }
  bool IsRegular() const { return type == FileType::kRegular; }
};

// An open file. One user at a time; ReadAt does not move a position, so
// several readers of one file each keep their own offset.
class File : public io::ReaderAt {
 public:
  virtual Result<FileInfo> Stat() = 0;
  // A directory's entries sorted by name ("." and ".." left out); a file
  // that is no directory fails.
  virtual Result<std::vector<FileInfo>> ReadDir() = 0;
};

// Opens slash-separated names relative to some root ("." for the root
// itself). A failure to find the name Is ErrNotExist.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) = 0;
};

}  // namespace vd::platform::fs
