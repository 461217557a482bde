/*
 * Turns a path into an open state store and keeps file-backed state in step with its cache. New
 * picks a provider by path prefix or falls back to the plain file, going through the legacy
 * migration, CheckFormat and NewFileStore in that order. CheckFormat may convert the file by
 * copying its entries into a second store and renaming the result over the original. An open
 * FileStore answers reads from memory, and a batch that changes something rewrites the whole file.
 * The provider registry is shared by the process and has no lock of its own.
 */
#include "ipn/store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "ipn/store/mem/mem.h"
#include "paths/paths.h"
#include "platform/fmt/fmt.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"

namespace vd::store {

namespace json = platform::json;
using platform::ErrnoText;
using platform::Errorf;

namespace {

constexpr std::string_view kSealedPrefix = "tpmseal:";
constexpr mode_t kFileMode = 0600;

// Built on the first call, so a Register call made during static initialization still finds the
// map ready. The transparent comparator lets find take a string_view without building a string.
std::map<std::string, Provider, std::less<>>& Registry() {
  static std::map<std::string, Provider, std::less<>> registry = {{"mem:", mem::New}};
  return registry;
}

const Provider* FindProvider(std::string_view prefix) {
  auto it = Registry().find(prefix);
  return it == Registry().end() ? nullptr : &it->second;
}

// A bare name such as "state" gives ".", "/state" gives "/", and "/var/x/state" gives "/var/x".
std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Base64 members decode to byte vectors, which are then copied into strings. out is cleared only
// after decoding succeeds, so an error leaves it as it was.
Error DecodeStateFile(std::string_view data, std::map<ipn::StateKey, std::string>& out) {
  std::map<std::string, std::vector<uint8_t>> raw;
  if (Error err = json::Unmarshal(data, raw)) return err;
  out.clear();
  for (auto& [k, v] : raw) out.emplace(k, std::string(v.begin(), v.end()));
  return {};
}

// Checks that the file at path (a "tpmseal:" prefix asks for the sealed
// format) is in the wanted format, converting it when a sealed-store provider
// exists.
Error CheckFormat(logger::Logf logf, std::string_view path) {
  const bool want_sealed = path.starts_with(kSealedPrefix);
  if (want_sealed) path.remove_prefix(kSealedPrefix.size());
  const std::string file(path);
  auto data = platform::fs::ReadFileIfExists(file);
  if (!data.ok()) return data.error();
  // A missing or empty file has no format yet, so either kind of store may create it.
  if (!*data || (*data)->empty()) return {};
  std::map<std::string, json::Value> members;
  if (Error err = json::Unmarshal(**data, members)) return Errorf("failed to unmarshal %q: %w", file, err);
  // Exactly these three names mark a sealed file; with a fourth member, or with one missing, it
  // counts as plain.
  const bool sealed = members.size() == 3 && members.count("data") && members.count("key") && members.count("nonce");
  if (sealed == want_sealed) return {};

  const Provider* sealer = FindProvider(kSealedPrefix);
  if (sealer == nullptr) return platform::NewError("this build does not support TPM integration");
  const std::string tmp = file + ".tmp";
  Result<StorePtr> source = platform::NewError("no source");
  Result<StorePtr> target = platform::NewError("no target");
  if (want_sealed) {
    source = NewFileStore(logf, file);
    if (!source.ok()) return Errorf("NewFileStore(%q): %w", file, source.error());
    target = (*sealer)(logf, std::string(kSealedPrefix) + tmp);
    if (!target.ok()) return Errorf("newTPMStore(%q): %w", tmp, target.error());
  } else {
    source = (*sealer)(logf, std::string(kSealedPrefix) + file);
    if (!source.ok()) return Errorf("newTPMStore(%q): %w", file, source.error());
    target = NewFileStore(logf, tmp);
    if (!target.ok()) return Errorf("NewFileStore(%q): %w", tmp, target.error());
  }
  // From here on each return deletes the temporary file. After a successful rename that name is
  // gone and the unlink has no effect. tmp is declared earlier, so it outlives this reference to
  // it.
  struct RemoveTmp {
    const std::string& p;
    ~RemoveTmp() { unlink(p.c_str()); }
  } remove_tmp{tmp};
  ipn::StateStore& source_store = **source;
  auto* exportable = dynamic_cast<ExportableStore*>(&source_store);
  if (exportable == nullptr) {
    return Errorf("%s does not implement the exportableStore interface", typeid(source_store).name());
  }
  Error copy_err;
  exportable->All([&](const ipn::StateKey& k, std::string_view v) {
    copy_err = (*target)->WriteState(k, v);
    // Stops at the first failed write; the error is kept in copy_err because All itself returns
    // nothing.
    return !copy_err;
  });
  if (copy_err) return copy_err;
  // The rename comes only after the copy ended without an error, so an earlier failure leaves the
  // original file in place.
  if (Error err = atomicfile::Rename(tmp, file)) return err;
  logf(want_sealed ? "migrated %q from plaintext to TPM-sealed format" : "migrated %q from TPM-sealed to plaintext format",
       file);
  return {};
}

}  // namespace

void Register(std::string prefix, Provider provider) {
  if (prefix.empty()) platform::Fatal("prefix is empty");
  if (Registry().count(prefix)) platform::Fatal(platform::Sprintf("%q already registered", prefix));
  Registry().emplace(std::move(prefix), std::move(provider));
}

std::string TryWindowsAppDataMigration(logger::Logf logf, std::string_view path) {
  if (path != paths::DefaultVeldrosindStateFile()) return std::string(path);
  paths::TryConfigFileMigration([&](const std::string& line) { logf("%s", line); }, paths::LegacyStateFilePath(),
                                path);
  return std::string(path);
}

Result<StorePtr> New(logger::Logf logf, std::string_view path) {
  // The map iterates in byte order and the first match wins, so of two prefixes where one begins
  // the other, the shorter is taken.
  for (const auto& [prefix, provider] : Registry()) {
    if (!path.starts_with(prefix)) continue;
    if (prefix == kSealedPrefix) {
      std::string rest = TryWindowsAppDataMigration(logf, path.substr(prefix.size()));
      // The prefix is cut off for the migration, which compares plain paths, and put back because
      // CheckFormat tells the wanted format by it.
      std::string sealed_path = std::string(kSealedPrefix) + rest;
      if (Error err = CheckFormat(logf, sealed_path)) {
        return Errorf("failed to migrate existing state file to TPM-sealed format: %w", err);
      }
      return provider(logf, sealed_path);
    }
    return provider(logf, path);
  }
  std::string file = TryWindowsAppDataMigration(logf, path);
  if (Error err = CheckFormat(logf, file)) {
    return Errorf("failed to migrate existing TPM-sealed state file to plaintext format: %w", err);
  }
  return NewFileStore(logf, file);
}

// The map's ascending order fixes the member order, so equal entries give identical bytes. An
// entry "a" holding "one" becomes the line "a": "b25l", indented by two spaces between the braces.
std::string EncodeStateFile(const std::map<ipn::StateKey, std::string>& entries) {
  if (entries.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : entries) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::Writer key_writer(out);
    key_writer.String(k);
    out += ": ";
    json::Writer value_writer(out);
    value_writer.Base64(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
  }
  out += "\n}";
  return out;
}

Result<StorePtr> NewFileStore(logger::Logf logf, std::string_view path_view) {
  const std::string path(path_view);
  if (Error err = paths::MkStateDir(Dir(path))) return Errorf("creating state directory: %w", err);
  // A process killed in the middle of a write leaves its temporary file;
  // nothing else removes it. What is left is only logged: the store works
  // without the cleanup.
  auto removed = atomicfile::RemoveTemporaryFiles(path);
  if (!removed.ok()) logf("store.NewFileStore(%q): removing unfinished writes: %v", path, removed.error());
  for (const std::string& tmp : removed.ok() ? *removed : std::vector<std::string>{}) {
    logf("store.NewFileStore(%q): removed %q, left by a write that did not finish", path, tmp);
  }
  auto data = platform::fs::ReadFileIfExists(path);
  if (!data.ok()) return data.error();
  if (*data && (*data)->empty()) {
    logf("store.NewFileStore(%q): file empty; treating it like a missing file [warning]", path);
    // From here an empty file takes the missing-file branch below and gets "{}".
    data->reset();
  }
  std::shared_ptr<FileStore> fs(new FileStore(path));
  if (!*data) {
    // Nothing waits for the disk here: a crash that loses the new file (or
    // leaves it empty) leaves what opens as this same empty store, and the
    // first write of an entry syncs the whole file.
    if (Error err = atomicfile::WriteFileUnsynced(path, "{}", kFileMode)) return err;
    return StorePtr(fs);
  }
  std::map<ipn::StateKey, std::string> entries;
  // Bytes that do not decode end the open with an error before the state file is written, so a
  // corrupt file stays as found.
  if (Error err = DecodeStateFile(**data, entries)) return err;
  {
    platform::WriterMutexLock lock(fs->mu_);
    fs->cache_ = std::move(entries);
  }
  return StorePtr(fs);
}

Result<std::map<ipn::StateKey, std::string>> ReadStateFile(std::string_view path) {
  auto data = platform::fs::ReadFileIfExists(std::string(path));
  if (!data.ok()) return data.error();
  std::map<ipn::StateKey, std::string> entries;
  if (*data && !(*data)->empty()) {
    if (Error err = DecodeStateFile(**data, entries)) return err;
  }
  return entries;
}

Result<std::string> FileStore::ReadState(const ipn::StateKey& id) {
  platform::ReaderMutexLock lock(mu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return ipn::ErrNoSuchState;
  return it->second;
}

Error FileStore::WriteState(const ipn::StateKey& id, std::optional<std::string_view> bs) {
  const ipn::StateWrite one{id, bs ? std::optional<std::string>(*bs) : std::nullopt};
  return WriteStates(std::span(&one, 1));
}

Error FileStore::WriteStates(std::span<const ipn::StateWrite> writes) {
  platform::WriterMutexLock lock(mu_);
  // What the changed entries held before (nullopt: none), for putting the
  // cache back should the file keep them.
  std::map<ipn::StateKey, std::optional<std::string>> previous;
  for (const ipn::StateWrite& w : writes) {
    auto it = cache_.find(w.id);
    std::string_view have = it == cache_.end() ? std::string_view() : std::string_view(it->second);
    if (have == w.bs.value_or(std::string())) continue;
    // Only the first change of a key records its old value. For the writes b="first", b="second"
    // on a store without b, previous holds nullopt for b, so a rollback erases it instead of
    // restoring "first".
    if (!previous.contains(w.id)) {
      // The old string can be moved out because the entry is overwritten or erased just below;
      // have may point into it and must not be used after this.
      previous.emplace(w.id, it == cache_.end() ? std::nullopt : std::optional<std::string>(std::move(it->second)));
    }
    if (w.bs) {
      cache_[w.id] = *w.bs;
    } else {
      cache_.erase(w.id);
    }
  }
  if (previous.empty()) return {};
  Error err = atomicfile::WriteFile(path_, EncodeStateFile(cache_), kFileMode);
  if (err) {
    // Put the old values back: the file still holds them.
    for (auto& [id, old] : previous) {
      if (old) {
        cache_[id] = std::move(*old);
      } else {
        cache_.erase(id);
      }
    }
  }
  return err;
}

// The views passed to yield point into cache_ and are good only during the call; a caller that
// keeps a value must copy it.
void FileStore::All(const std::function<bool(const ipn::StateKey&, std::string_view)>& yield) {
  platform::WriterMutexLock lock(mu_);
  for (const auto& [k, v] : cache_) {
    if (!yield(k, v)) return;
  }
}

std::string FileStore::String() const { return platform::Sprintf("FileStore(%q)", path_); }

}  // namespace vd::store
