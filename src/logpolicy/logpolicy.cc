/*
 * Creates, loads, checks and saves a log identity, and picks the directory for log files. A Config
 * comes from NewConfig or, through JSON decoding, from ConfigFromFile and ConfigFromBytes.
 * Decoding does not compare the IDs or the collection, so a caller that needs those checks must
 * call Validate on what it loaded. Save derives the public ID again before it writes.
 */
#include "logpolicy/logpolicy.h"

#include <dirent.h>

#include <cstdlib>

#include "envknob/envknob.h"
#include "paths/sys.h"
#include "platform/fmt/fmt.h"
#include "version/version.h"

namespace vd::logpolicy {

platform::Error Config::Validate(std::string_view collection) const {
  if (Collection != collection) {
    return platform::Errorf("config collection %q does not match %q", Collection, collection);
  }
  // Tested before the comparison below so that an unset key gets its own message.
  if (PrivateID.IsZero()) return platform::NewError("config has zero PrivateID");
  if (PrivateID.Public() != PublicID) return platform::NewError("config PrivateID does not match PublicID");
  return {};
}

std::string Config::ToBytes() const { return platform::json::MarshalIndent(*this, "", "\t"); }

platform::Error Config::Save(std::string_view path) {
  PublicID = PrivateID.Public();
  const std::string p(path);
  // Neither "x" nor "/x" has a directory to make; "/a/x" makes "/a".
  if (const size_t slash = p.rfind('/'); slash != std::string::npos && slash > 0) {
    bool created = false;
    if (platform::Error err = paths::System().MkdirAll(p.substr(0, slash), 0750, &created)) return err;
  }
  return paths::System().WriteFile(p, ToBytes(), 0600);
}

namespace {

// An unset or empty base leaves just the name, a relative path; "/a" and "/a/" both give
// "/a/Veldrosin" for the name "Veldrosin".
std::string joinDir(const char* base, std::string_view name) {
  std::string dir = base ? base : "";
  if (dir.empty()) return std::string(name);
  if (dir.back() != '/') dir += '/';
  return dir + std::string(name);
}

// Made (with its parents, mode 0700) and listable.
bool programDataAccessible(const std::string& dir) {
  bool created = false;
  if (paths::System().MkdirAll(dir, 0700, &created)) return false;
  // A directory that already exists may still be unreadable, so it is opened as well.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  ::closedir(d);
  return true;
}

}  // namespace

std::string logsDirFor(std::string_view cmdName, const logger::Logf& logf) {
  if (std::string d = envknob::String("VD_LOGS_DIR"); !d.empty()) {
    auto st = paths::System().Stat(d);
    // A value that names no directory is passed over without a message, and the search goes on.
    if (st.ok() && st->is_dir) return d;
  }
  if (cmdName == "veldrosind") {
    const std::string dir = joinDir(std::getenv("ProgramData"), "Veldrosin");
    if (programDataAccessible(dir)) {
      logf("logpolicy: using dir %v", dir);
      return dir;
    }
  }
  const std::string dir = joinDir(std::getenv("LocalAppData"), "Veldrosin");
  logf("logpolicy: using LocalAppData dir %v", dir);
  return dir;
}

std::string LogsDir(const logger::Logf& logf) { return logsDirFor(version::CmdName(), logf); }

Config NewConfig(std::string_view collection) {
  auto id = logid::NewPrivateID();
  // Without an ID there is no identity to return, so the process stops.
  if (!id.ok()) platform::Fatal("logpolicy: " + id.error().Message());
  Config c;
  c.Collection = std::string(collection);
  c.PrivateID = *id;
  c.PublicID = id->Public();
  return c;
}

platform::Result<Config> ConfigFromFile(std::string_view path) {
  auto data = paths::System().ReadFile(std::string(path));
  if (!data.ok()) return data.error();
  return ConfigFromBytes(*data);
}

platform::Result<Config> ConfigFromBytes(std::string_view data) {
  Config c;
  if (platform::Error err = platform::json::Unmarshal(data, c)) return err;
  return c;
}

}  // namespace vd::logpolicy
