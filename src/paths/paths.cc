/*
 * Names the places where server state is kept, prepares state directories, and copies a state file
 * from an old path to a new one. MkStateDir notes whether it created the directory, which helps
 * decide whether access to it is changed. TryConfigFileMigration calls MkStateDir before it writes
 * the copy, and returns the path that holds the state from then on. Both work through a Sys; the
 * overloads without one pass System().
 */
#include "paths/paths.h"

#include "paths/sys.h"
#include "platform/strings/strings.h"

namespace vd::paths {

using platform::Error;
using platform::NewError;
using platform::Result;

namespace {

// Joins path elements with "/", skipping empty ones.
std::string Join(std::initializer_list<std::string_view> elems) {
  std::string out;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += e;
  }
  return out;
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Trailing slashes go first, so "C:/x/Veldrosin/" still yields "Veldrosin".
std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

const Error& ErrInvalid() {
  static const Error err = NewError("invalid argument");
  return err;
}

// The access rule for state directories.
Error ApplyStateDirRule(Sys& sys, const std::string& dir, bool created) {
  auto st = sys.Stat(dir);
  if (!st.ok()) return st.error();
  if (!st->is_dir) return ErrInvalid();
  // An existing directory with another name counts as ours only if it already holds a state file;
  // otherwise its access is left as it was, since it may serve other uses.
  bool ours = created || platform::strings::EqualFold(Base(dir), "veldrosin");
  if (!ours) {
    auto state = sys.Stat(Join({dir, kStateFileName}));
    ours = state.ok() && !state->is_dir;
  }
  if (!ours) return {};
  auto sids = sys.CurrentUserSIDs();
  if (!sids.ok()) return sids.error();
  return sys.ProtectDir(dir, *sids);
}

}  // namespace

std::string DefaultVeldrosindStateFile() {
  return Join({System().KnownFolder(Folder::kProgramData), "Veldrosin", "server-state.conf"});
}

std::string LegacyStateFilePath() {
  return Join({System().KnownFolder(Folder::kLocalAppData), "Veldrosin", "server-state.conf"});
}

std::string WindowsDevVeldrosindSocket() {
  auto sids = System().CurrentUserSIDs();
  return "\\\\.\\pipe\\veldrosin-" + (sids.ok() ? sids->User : std::string());
}

Result<std::string> UserConfigDir() { return System().UserConfigDir(); }

Error MkStateDir(Sys& sys, std::string_view dir_view) {
  std::string dir(dir_view);
  bool created = false;
  if (Error err = sys.MkdirAll(dir, 0700, &created)) return err;
  return ApplyStateDirRule(sys, dir, created);
}

// An existing new file wins and the old one is not read. After a successful copy the old file
// stays in place.
std::string TryConfigFileMigration(Sys& sys, const LogLine& logf, std::string_view old_view,
                                   std::string_view new_view) {
  std::string old_file(old_view), new_file(new_view);
  auto st = sys.Stat(new_file);
  if (st.ok()) return new_file;
  // Only a definite "not found" lets the copy go on. Any other error could hide an existing file
  // that the write would replace.
  if (!sys.IsNotExist(st.error())) {
    logf("TryConfigFileMigration failed; new file: " + st.error().Message());
    return new_file;
  }
  auto contents = sys.ReadFile(old_file);
  // Without a readable old file there is nothing to carry over, so the new path is used.
  if (!contents.ok()) return new_file;
  // From here on a failure returns the old path, because that file is still the complete copy.
  if (Error err = MkStateDir(sys, Dir(new_file))) {
    logf("TryConfigFileMigration failed; MkStateDir: " + err.Message());
    return old_file;
  }
  if (Error err = sys.WriteFile(new_file, *contents, 0600)) {
    Error rm = sys.Remove(new_file);
    // The write is atomic, so a failed one usually left nothing to remove.
    if (rm && !sys.IsNotExist(rm)) {
      logf("TryConfigFileMigration failed; write newFile no cleanup: " + err.Message() +
           ", remove err: " + rm.Message());
    } else {
      logf("TryConfigFileMigration failed; write newFile: " + err.Message());
    }
    return old_file;
  }
  logf("TryConfigFileMigration: successfully migrated: from " + old_file + " to " + new_file);
  return new_file;
}

Error MkStateDir(std::string_view dir) { return MkStateDir(System(), dir); }

std::string TryConfigFileMigration(const LogLine& logf, std::string_view old_file, std::string_view new_file) {
  return TryConfigFileMigration(System(), logf, old_file, new_file);
}

}  // namespace vd::paths
