// Atomic replacement of files.
//
// WriteFile writes data to a temporary file beside the target, created with
// the final mode, syncs it to stable storage, renames it onto the target and
// syncs the directory, so a reader (or a process killed at any moment) finds
// either the old contents or the new ones, never a mix. Two concurrent
// WriteFile calls for one path each use their own temporary file and the last
// rename wins; callers serialise writes to one file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vd::atomicfile {

class FileSys;

// Replaces the file at path with data, created with mode (exactly: the
// process's umask does not apply). Fails with "<path> already exists and is
// not a regular file" when something other than a regular file is there. On
// failure before the rename the old file is untouched and no temporary file is
// left behind; a failure to sync the directory after the rename is returned
// too, with the new contents already in place.
platform::Error WriteFile(std::string_view path, std::string_view data, mode_t mode);

// WriteFile without waiting for the disk (neither sync): a reader still finds
// the old contents or the new ones, but a crash of the machine soon after
// may leave the old ones, or an empty file. For contents that nothing loses
// by that, such as a file's first, empty state.
platform::Error WriteFileUnsynced(std::string_view path, std::string_view data, mode_t mode);

// One file of WriteFiles.
struct PendingFile {
  std::string path;
  std::string data;
};

// Replaces each file as WriteFile does, each one whole, with two syncs of the
// file system for the whole list instead of two per file: every temporary
// file is written, all are synced at once, then each is renamed over its
// target in order, and the renames are synced at once. On a failure the
// files renamed before it keep their new contents (synced before the call
// returns) and no temporary file is left; *done (when given) counts them.
platform::Error WriteFiles(const std::vector<PendingFile>& files, mode_t mode, size_t* done = nullptr);

// Replaces new_path by old_path in one step where the platform allows.
platform::Error Rename(std::string_view old_path, std::string_view new_path);

// Removes what WriteFile calls for path left behind when their process died
// between creating their temporary file and renaming it: the regular files
// beside path named like it followed by ".tmp" and decimal digits. For the
// start of a program that writes path, before its first write (the
// temporary file of a WriteFile running meanwhile would go too). Returns the
// paths removed; a directory that cannot be listed, or the first file that
// cannot be removed (the others are still tried), is the error.
platform::Result<std::vector<std::string>> RemoveTemporaryFiles(std::string_view path);

// The same over given services (tests).
platform::Error WriteFile(FileSys& fs, std::string_view path, std::string_view data, mode_t mode);
platform::Error WriteFileUnsynced(FileSys& fs, std::string_view path, std::string_view data, mode_t mode);
platform::Error Rename(FileSys& fs, std::string_view old_path, std::string_view new_path);
platform::Error WriteFiles(FileSys& fs, const std::vector<PendingFile>& files, mode_t mode, size_t* done = nullptr);
platform::Result<std::vector<std::string>> RemoveTemporaryFiles(FileSys& fs, std::string_view path);

}  // namespace vd::atomicfile
