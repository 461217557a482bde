// The file-system services behind atomicfile. The build compiles one
// implementation per platform; System() returns it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vd::atomicfile {

// A failed system call: the operation, the path(s) and the system's code.
class PathError final : public platform::ErrorNode {
 public:
  PathError(std::string op, std::string path, int code, std::string text)
      : op_(std::move(op)), path_(std::move(path)), code_(code), text_(std::move(text)) {}
  std::string Message() const override { return op_ + " " + path_ + ": " + text_; }
  int code() const { return code_; }

 private:
  std::string op_, path_;
  int code_;
  std::string text_;
};

// What a look at a path found.
struct FileInfo {
  bool regular = false;
};

// An open, writable file; closed when destroyed if Close was not called.
class File {
 public:
  virtual ~File() = default;
  virtual platform::Error Write(std::string_view data) = 0;
  virtual platform::Error Sync() = 0;
  virtual platform::Error Close() = 0;
};

class FileSys {
 public:
  virtual ~FileSys() = default;
  virtual platform::Result<FileInfo> Stat(const std::string& path) = 0;
  // Creates path exclusively (never replacing anything) with exactly mode.
  virtual platform::Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, mode_t mode) = 0;
  // Replaces the existing file replaced by replacement (the system's
  // replace-file call); fails with a not-exist error when replaced is missing.
  virtual platform::Error ReplaceFile(const std::string& replaced, const std::string& replacement) = 0;
  // Renames old_path to new_path, replacing an existing file.
  virtual platform::Error RenameFile(const std::string& old_path, const std::string& new_path) = 0;
  virtual platform::Error Remove(const std::string& path) = 0;
  // The names of the entries of dir ("." and ".." left out).
  virtual platform::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) = 0;
  // Makes a completed rename inside dir durable.
  virtual platform::Error SyncDir(const std::string& dir) = 0;
  // Whether SyncFileSystem works; without it WriteFiles syncs file by file.
  virtual bool CanSyncFileSystem() { return false; }
  // Makes everything written to the file system that holds path durable, in
  // one step (WriteFiles).
  virtual platform::Error SyncFileSystem(const std::string& path) {
    return platform::NewError("syncing " + path + ": not supported");
  }
  // Whether err says that a file does not exist.
  virtual bool IsNotExist(const platform::Error& err) = 0;
  // Whether err says that the path exists already.
  virtual bool IsExist(const platform::Error& err) = 0;
  // A random number for temporary-file names.
  virtual uint32_t RandomSuffix() = 0;
};

FileSys& System();

}  // namespace vd::atomicfile
