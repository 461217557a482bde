/*
 * The two single-file writers share one helper that checks, creates, writes, closes and renames,
 * and differ only in a flag for its two syncs. The list version first prepares all temporary files
 * and only then renames, so a failure while preparing touches no target. Both ways move files with
 * Rename, which falls back to a plain rename when the target is missing. The cleanup recognises
 * leftovers by name and by being regular files, so the names built on writing and the pattern
 * matched there must change together. Overloads without a FileSys pass System().
 */
#include "atomicfile/atomicfile.h"

#include <string>

#include "atomicfile/sys.h"

namespace vd::atomicfile {

using platform::Error;
using platform::NewError;

namespace {

// The directory and last element of a slash-separated path.
std::pair<std::string, std::string> SplitPath(std::string_view path) {
  // A bare "state" splits into "." and "state". For "/state" the slash is at 0, which leaves an
  // empty directory part, so "/" is put back.
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string dir(path.substr(0, slash));
  if (dir.empty()) dir = "/";
  return {dir, std::string(path.substr(slash + 1))};
}

// Whether name is one of WriteFile's temporary files for the file named base.
bool TemporaryName(std::string_view name, std::string_view base) {
  // The name is cut from the front as it matches: with base "f", "f.tmp42" shrinks to "42" and
  // passes, while "f.tmp" has no digit left and fails.
  if (!name.starts_with(base)) return false;
  name.remove_prefix(base.size());
  if (!name.starts_with(".tmp")) return false;
  name.remove_prefix(4);
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The path of name in dir, as WriteFile names its temporary files.
std::string Join(const std::string& dir, const std::string& name) { return (dir == "/" ? "" : dir) + "/" + name; }

}  // namespace

Error Rename(FileSys& fs, std::string_view old_path, std::string_view new_path) {
  std::string o(old_path), n(new_path);
  // ReplaceFile takes the target first, RenameFile the source first.
  Error err = fs.ReplaceFile(n, o);
  if (!err) return {};
  // The target does not exist yet: a plain rename creates it.
  if (fs.IsNotExist(err)) return fs.RenameFile(o, n);
  return err;
}

namespace {

Error writeFile(FileSys& fs, std::string_view path, std::string_view data, mode_t mode, bool sync) {
  std::string target(path);
  // A failed Stat is let through, since a target that does not exist yet is a normal case.
  if (auto info = fs.Stat(target); info.ok() && !info->regular) {
    return NewError(target + " already exists and is not a regular file");
  }
  auto [dir, base] = SplitPath(target);
  std::string tmp;
  platform::Result<std::unique_ptr<File>> file = NewError("no temporary file");
  // Only a name collision is worth another suffix; any other create error ends the loop at once.
  // If all attempts collide, the last create error is returned.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = Join(dir, base + ".tmp" + std::to_string(fs.RandomSuffix()));
    file = fs.CreateExclusive(tmp, mode);
    if (file.ok() || !fs.IsExist(file.error())) break;
  }
  if (!file.ok()) return file.error();
  File& f = **file;

  // Keeps the error path from closing twice: a Close that failed still counts as closed.
  bool closed = false;
  Error err = f.Write(data);
  // The contents must be synced before the rename, or a machine crash could leave the target's
  // name on data that never reached the disk.
  if (!err && sync) err = f.Sync();
  if (!err) {
    err = f.Close();
    closed = true;
  }
  if (!err) err = Rename(fs, tmp, target);
  if (err) {
    if (!closed) (void)f.Close();
    (void)fs.Remove(tmp);
    return err;
  }
  return sync ? fs.SyncDir(dir) : Error();
}

}  // namespace

Error WriteFile(FileSys& fs, std::string_view path, std::string_view data, mode_t mode) {
  return writeFile(fs, path, data, mode, /*sync=*/true);
}

Error WriteFileUnsynced(FileSys& fs, std::string_view path, std::string_view data, mode_t mode) {
  return writeFile(fs, path, data, mode, /*sync=*/false);
}

Error WriteFiles(FileSys& fs, const std::vector<PendingFile>& files, mode_t mode, size_t* done) {
  if (done) *done = 0;
  if (files.empty()) return {};
  const bool one_sync = fs.CanSyncFileSystem();
  // Runs parallel to files: tmps[i] is the temporary file for files[i], and drop_from relies on
  // that after a partial rename.
  std::vector<std::string> tmps;
  tmps.reserve(files.size());
  auto drop_from = [&](size_t i) {
    for (; i < tmps.size(); i++) (void)fs.Remove(tmps[i]);
  };
  for (const PendingFile& f : files) {
    if (auto info = fs.Stat(f.path); info.ok() && !info->regular) {
      drop_from(0);
      return NewError(f.path + " already exists and is not a regular file");
    }
    auto [dir, base] = SplitPath(f.path);
    std::string tmp;
    platform::Result<std::unique_ptr<File>> file = NewError("no temporary file");
    for (int attempt = 0; attempt < 10000; ++attempt) {
      tmp = (dir == "/" ? "" : dir) + "/" + base + ".tmp" + std::to_string(fs.RandomSuffix());
      file = fs.CreateExclusive(tmp, mode);
      if (file.ok() || !fs.IsExist(file.error())) break;
    }
    if (!file.ok()) {
      drop_from(0);
      return file.error();
    }
    tmps.push_back(tmp);
    Error err = (*file)->Write(f.data);
    // With a whole-file-system sync available, the per-file sync is left to the single call after
    // the loop.
    if (!err && !one_sync) err = (*file)->Sync();
    // Closes even after a failed write or sync, whose error then takes precedence over the one
    // from Close.
    Error cerr = (*file)->Close();
    if (!err) err = cerr;
    if (err) {
      drop_from(0);
      return err;
    }
  }
  // Every new content is durable before any target is replaced.
  if (one_sync) {
    if (Error err = fs.SyncFileSystem(SplitPath(files[0].path).first)) {
      drop_from(0);
      return err;
    }
  }
  Error failed;
  size_t renamed = 0;
  for (; renamed < files.size(); renamed++) {
    if ((failed = Rename(fs, tmps[renamed], files[renamed].path))) break;
  }
  // If the third of three renames fails, renamed is 2 and the temporary file at index 2 goes;
  // after a full run nothing is left to drop.
  drop_from(renamed);
  Error synced;
  if (one_sync) {
    synced = fs.SyncFileSystem(SplitPath(files[0].path).first);
  } else {
    for (size_t i = 0; i < renamed && !synced; i++) synced = fs.SyncDir(SplitPath(files[i].path).first);
  }
  // Counts renames, not syncs, so it can equal the list's size although a sync error is returned.
  if (done) *done = renamed;
  return failed ? failed : synced;
}

Error WriteFiles(const std::vector<PendingFile>& files, mode_t mode, size_t* done) {
  return WriteFiles(System(), files, mode, done);
}

platform::Result<std::vector<std::string>> RemoveTemporaryFiles(FileSys& fs, std::string_view path) {
  auto [dir, base] = SplitPath(path);
  auto names = fs.ReadDirNames(dir);
  if (!names.ok()) return names.error();
  std::vector<std::string> removed;
  Error first;
  for (const std::string& name : *names) {
    if (!TemporaryName(name, base)) continue;
    // For a bare "state" the directory is ".", so the path reported is of the form "./state.tmp5".
    const std::string tmp = Join(dir, name);
    // Only what WriteFile makes: a directory of that name is somebody's.
    if (auto info = fs.Stat(tmp); !info.ok() || !info->regular) continue;
    if (Error err = fs.Remove(tmp)) {
      if (!first) first = err;
      continue;
    }
    removed.push_back(tmp);
  }
  if (first) return first;
  return removed;
}

Error WriteFile(std::string_view path, std::string_view data, mode_t mode) {
  return WriteFile(System(), path, data, mode);
}

Error WriteFileUnsynced(std::string_view path, std::string_view data, mode_t mode) {
  return WriteFileUnsynced(System(), path, data, mode);
}

Error Rename(std::string_view old_path, std::string_view new_path) { return Rename(System(), old_path, new_path); }

platform::Result<std::vector<std::string>> RemoveTemporaryFiles(std::string_view path) {
  return RemoveTemporaryFiles(System(), path);
}

}  // namespace vd::atomicfile
