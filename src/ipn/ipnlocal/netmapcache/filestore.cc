// The file store: one file per record in one directory, named by the hex of
// the record's key. Writes are plain (not atomic): a torn record fails the
// next load, which then waits for the control plane like a missing cache.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "ipn/ipnlocal/netmapcache/netmapcache.h"
#include "platform/fmt/fmt.h"

namespace vd::netmapcache {

using platform::Error;
using platform::Errorf;
using platform::ErrnoText;

namespace {

// No record of a map comes near this; a larger file is not read.
constexpr off_t kMaxRecordSize = 64 << 20;

// The directory's entries that are not directories, sorted by name; false
// when the directory does not exist.
platform::Result<bool> listNames(const std::string& dir, std::vector<std::string>& names) {
  // The overloads taking an error_code report failures through it instead of throwing, so they
  // come back as an Error like the rest of the store's failures.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // A missing directory is an answer, not a failure: List then ends without calling f, and Clear
    // has nothing to remove.
    if (ec == std::errc::no_such_file_or_directory) return false;
    return Errorf("open %s: %s", dir, ec.message());
  }
  // A failed increment(ec) turns the iterator into the end iterator, so the loop also stops on a
  // read error; only the check of ec after it tells that from a complete listing.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // A separate code keeps this check from overwriting ec. When the type cannot be read,
    // is_directory gives false and the name stays in the list.
    if (it->is_directory(type_ec)) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) return Errorf("read %s: %s", dir, ec.message());
  // In ASCII '0'-'9' come before 'a'-'f', so sorting lowercase hex names gives the byte order of
  // the keys themselves.
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

// Hex leaves no '/' or '.' in the name, so whatever a key holds, its file lies directly in dir_.
std::string FileStore::path(std::string_view key) const { return dir_ + "/" + EncodeKey(key); }

platform::Result<std::string> FileStore::Load(const platform::Context&, std::string_view key) {
  const std::string p = path(key);
  // O_NOFOLLOW makes the open fail when the name is a symbolic link.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Wrapping with %w lets Cache recognise the missing record through Is; the other open errors
    // must not look like it.
    if (errno == ENOENT) return Errorf("key %q not found: %w", key, ErrKeyNotFound);
    return Errorf("open %s: %s", p, ErrnoText(errno));
  }
  struct stat st {};
  // Opening a directory for reading succeeds, so the type has to be checked here. A file of
  // exactly 67108864 bytes (64 << 20) still passes.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRecordSize) {
    ::close(fd);
    return Errorf("read %s: not a regular file of at most %d bytes", p, kMaxRecordSize);
  }
  std::string data;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return Errorf("read %s: %s", p, ErrnoText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file can grow after fstat, so the limit is checked again on what was actually read.
    if (static_cast<off_t>(data.size()) > kMaxRecordSize) {
      ::close(fd);
      return Errorf("read %s: longer than %d bytes", p, kMaxRecordSize);
    }
  }
  ::close(fd);
  return data;
}

Error FileStore::Store(const platform::Context&, std::string_view key, std::string_view value) {
  const std::string p = path(key);
  // O_TRUNC empties an existing record before the new bytes go in. The mode 0600 applies only when
  // the file is created.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("open %s: %s", p, ErrnoText(errno));
  while (!value.empty()) {
    ssize_t n = ::write(fd, value.data(), value.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Errorf("write %s: %s", p, ErrnoText(err));
    }
    // write may take only a part: if 65536 of 100000 bytes went out, the next round starts at the
    // remaining 34464.
    value.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return Errorf("close %s: %s", p, ErrnoText(errno));
  return {};
}

Error FileStore::Remove(const platform::Context&, std::string_view key) {
  const std::string p = path(key);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Errorf("remove %s: %s", p, ErrnoText(errno));
  return {};
}

void FileStore::List(const platform::Context&, std::string_view prefix, const ListFunc& f) {
  std::vector<std::string> names;
  platform::Result<bool> listed = listNames(dir_, names);
  // This tests whether the Result holds an error, not the bool in it: false for a missing
  // directory passes and leaves names empty.
  if (!listed) {
    (void)f(std::string(), listed.error());  // the listing ends either way
    return;
  }
  for (const std::string& name : names) {
    std::string key;
    // Names are decoded before the prefix is compared, so one foreign file ends a listing for any
    // prefix that reaches it.
    if (!DecodeKey(name, key)) {
      (void)f(std::string(), Errorf("invalid cache file name %q", name));  // the listing ends either way
      return;
    }
    if (key.starts_with(prefix) && !f(key, {})) return;
  }
}

Error FileStore::Clear(const platform::Context& ctx) {
  std::vector<Error> errs;
  std::vector<std::string> keys;
  List(ctx, "", [&](const std::string& key, const Error& err) {
    if (err) {
      errs.push_back(Errorf("list cache contents: %w", err));
      return false;
    }
    keys.push_back(key);
    return true;
  });
  // Keys listed before an error are still removed, and one failed removal does not stop the
  // others; all the errors are joined.
  for (const std::string& key : keys) {
    if (Error err = Remove(ctx, key)) errs.push_back(Errorf("discard cache key %q: %w", key, err));
  }
  return platform::Join(std::move(errs));
}

platform::Result<std::unique_ptr<FileStore>> OpenStore(const platform::Context&, const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // The null pointer is a successful result, so callers must test the pointer as well as the
    // error.
    if (errno == ENOENT) return std::unique_ptr<FileStore>();
    return Errorf("stat %s: %s", dir, ErrnoText(errno));
  }
  return std::make_unique<FileStore>(dir);
}

}  // namespace vd::netmapcache
