/*
 * Stores and reads updates as one file per hash and answers questions about their graph from an
 * index in memory. Reads go through get, which decodes a file and checks its update against the
 * hash that names it; aumLocked then hides purged records. Writes have two stages: commit prepares
 * a checked file for each hash, and Batch writes the prepared files in one call. Heads, ChildAUMs
 * and AllAUMs run through withIndex, which scans the directory if no index exists.
 * CommitVerifiedAUMs, PurgeAUMs and RemoveAll drop the index before touching the disk, so a
 * partial failure cannot leave a stale one.
 */
#include "vka/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "platform/cbor/cbor.h"
#include "platform/log/log.h"
#include "vka/codec.h"

namespace vd::vka {

using platform::Error;
using platform::Errorf;
using platform::NewError;
using platform::Result;
namespace cbor = platform::cbor;

namespace {

// mkdir narrows this by the process umask, so a directory can end up with fewer permissions.
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// Lives in base beside the prefix directories; scanHashes passes over it because it is a plain
// file.
constexpr char kLastActiveAncestor[] = "last_active_ancestor";

// A failed system call on a path, keeping the errno so that a missing file
// can be told from other failures.
class FileError final : public platform::ErrorNode {
 public:
  FileError(std::string op, std::string path, int code) : op_(std::move(op)), path_(std::move(path)), code_(code) {}
  std::string Message() const override { return op_ + " " + path_ + ": " + platform::ErrnoText(code_); }
  int code() const { return code_; }

 private:
  std::string op_, path_;
  int code_;
};

Error FileErr(std::string op, std::string path, int code) {
  return Error(std::make_shared<FileError>(std::move(op), std::move(path), code));
}

// ENOTDIR counts as missing too: if a parent in the path is a plain file, no record can exist
// below it.
bool IsNotExist(const Error& err) {
  const FileError* f = platform::As<FileError>(err);
  return f && (f->code() == ENOENT || f->code() == ENOTDIR);
}

bool IsExist(const Error& err) {
  const FileError* f = platform::As<FileError>(err);
  return f && f->code() == EEXIST;
}

// Reads until read returns 0 instead of trusting a size taken beforehand. The bytes may include
// zeros, so they are appended by length.
Result<std::string> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileErr("open", path, errno);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return FileErr("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Creates dir and its missing parents; an existing path is no failure here.
Error MkdirAll(const std::string& dir) {
  // Each pass makes one longer prefix: "/a/b" gives "/a", then "/a/b". The search starts one past
  // the last slash, so the leading slash never yields an empty prefix for an absolute path.
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    // EEXIST is accepted even if the existing path is a file; ChonkDir finds that out with its own
    // stat.
    if (::mkdir(cur.c_str(), kDirMode) != 0 && errno != EEXIST) return FileErr("mkdir", cur, errno);
  }
  return {};
}

struct DirEntry {
  std::string name;
  bool dir = false;
};

// The entries of dir in ascending bytewise order of name.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return FileErr("open", dir, errno);
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems don't report a type, so stat decides; if stat fails, the entry counts as
    // no directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({name, is_dir});
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the scan, and so the order of children in the index,
  // repeatable.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Null leaves out at its defaults, and keys that are unknown or not unsigned integers are skipped.
// On an error out may be partly filled; Decode then discards it.
Error DecodeInfo(const cbor::Value& v, fsHashInfo& out) {
  if (v.IsNull()) return {};
  if (v.kind != cbor::Value::Kind::kMap) return cbor::TypeError(v, "vka.fsHashInfo");
  for (size_t i = 0; i < v.MapSize(); i++) {
    // A map's items lie flat, key then value: pair 1 is items[2] and items[3].
    const cbor::Value& k = v.items[2 * i];
    const cbor::Value& f = v.items[2 * i + 1];
    if (k.kind != cbor::Value::Kind::kUint) continue;
    switch (k.u) {
      case 2:
        if (f.IsNull()) {
          out.AUM.reset();
        } else {
          out.AUM.emplace();
          if (Error err = codec::DecodeAUM(f, *out.AUM)) return err;
        }
        break;
      case 3:
      // Both stamps are read the same way; the key only picks the field.
      case 4: {
        Result<int64_t> n = cbor::ReadInt(f, "int64");
        if (!n.ok()) return n.error();
        (k.u == 3 ? out.CreatedUnix : out.PurgedUnix) = *n;
        break;
      }
      default: break;
    }
  }
  return {};
}

// Purging leaves the update in its file, so holding an update is not enough: the purge stamp must
// also be unset.
bool Visible(const fsHashInfo& info) { return info.AUM && info.PurgedUnix <= 0; }

}  // namespace

std::vector<uint8_t> fsHashInfo::Encode() const {
  std::vector<uint8_t> out;
  cbor::Writer w(out);
  // The count must equal the pairs written below, or the map cannot be decoded. With a creation
  // time and no purge time it is 1 + 1 + 0 = 2. The keys go out in ascending order, as the
  // canonical form needs.
  w.MapHeader(1 + (CreatedUnix != 0) + (PurgedUnix != 0));
  w.Uint(2);
  if (AUM) {
    codec::EncodeAUM(w, *AUM);
  } else {
    w.Null();
  }
  if (CreatedUnix != 0) {
    w.Uint(3);
    w.Int(CreatedUnix);
  }
  if (PurgedUnix != 0) {
    w.Uint(4);
    w.Int(PurgedUnix);
  }
  return out;
}

Result<std::unique_ptr<FS>> FS::ChonkDir(const std::string& dir) {
  if (Error err = MkdirAll(dir)) {
    if (!IsExist(err)) return Errorf("creating chonk root dir: %v", err);
  }
  struct stat st;
  // MkdirAll succeeds on an existing file as well, so the type is checked here before a store is
  // made over the path.
  if (::stat(dir.c_str(), &st) != 0) return FileErr("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("chonk directory %q is a file", dir);
  return std::unique_ptr<FS>(new FS(dir));
}

std::pair<std::string, std::string> FS::aumDir(const AUMHash& h) const {
  std::string text = h.String();
  // Braced initializers are evaluated left to right, so the prefix is copied out of text before
  // text is moved away.
  return {base + "/" + text.substr(0, 2), std::move(text)};
}

Result<fsHashInfo> fsHashInfo::Decode(std::span<const uint8_t> data) {
  size_t used = 0;
  Result<cbor::Value> v = cbor::DecodeFirst(data, &used);
  if (!v.ok()) return v.error();
  fsHashInfo info;
  if (Error err = DecodeInfo(*v, info)) return err;
  return info;
}

// Takes no lock itself; its callers hold mu. It returns purged records too, leaving the choice to
// the caller, and a missing file keeps its errno so that IsNotExist can recognize it.
Result<fsHashInfo> FS::get(const AUMHash& h) const {
  auto [dir, name] = aumDir(h);
  const std::string path = dir + "/" + name;
  Result<std::string> data = ReadWhole(path);
  if (!data.ok()) return data.error();
  Result<fsHashInfo> decoded =
      fsHashInfo::Decode(std::span(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
  if (!decoded.ok()) return decoded.error();
  fsHashInfo info = std::move(*decoded);
  // Guards against a file whose content belongs to another hash. A record without an update has
  // nothing to compare and passes.
  if (info.AUM) {
    const AUMHash got = info.AUM->Hash();
    if (got != h) return Errorf("%s: AUM does not match file name hash %s", path, got);
  }
  return info;
}

// Missing, purged and update-less records all answer ErrNotFound; other read failures are passed
// on unchanged.
Result<AUM> FS::aumLocked(const AUMHash& h) const {
  Result<fsHashInfo> info = get(h);
  if (!info.ok()) {
    if (IsNotExist(info.error())) return ErrNotFound;
    return info.error();
  }
  if (!Visible(*info)) return ErrNotFound;
  return std::move(*info->AUM);
}

Result<AUM> FS::AUM(const AUMHash& hash) {
  platform::ReaderMutexLock l(mu);
  return aumLocked(hash);
}

Result<platform::Time> FS::CommitTime(const AUMHash& hash) {
  platform::ReaderMutexLock l(mu);
  Result<fsHashInfo> info = get(hash);
  if (!info.ok()) {
    if (IsNotExist(info.error())) return ErrNotFound;
    return info.error();
  }
  // Only the purge stamp is tested, not Visible, so a record without an update still has a commit
  // time.
  if (info->PurgedUnix > 0) return ErrNotFound;
  if (info->CreatedUnix > 0) return platform::Time::FromUnix(info->CreatedUnix);
  // Written without a creation time: the file's modification time.
  auto [dir, name] = aumDir(hash);
  struct stat st;
  if (::stat((dir + "/" + name).c_str(), &st) != 0) return platform::Time();
  return platform::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Calls visit for each record that is not purged, including one without an update. The caller must
// hold mu. An unreadable record ends the scan with an error, while a name that is no hash is
// logged and skipped.
Error FS::scanHashes(const std::function<void(const AUMHash&, const fsHashInfo&)>& visit) const {
  Result<std::vector<DirEntry>> prefixes = ReadDir(base);
  if (!prefixes.ok()) return Errorf("reading prefix dirs: %v", prefixes.error());
  for (const DirEntry& p : *prefixes) {
    if (!p.dir) continue;
    Result<std::vector<DirEntry>> files = ReadDir(base + "/" + p.name);
    if (!files.ok()) return Errorf("reading prefix dir: %v", files.error());
    for (const DirEntry& f : *files) {
      AUMHash h;
      if (Error err = h.UnmarshalText(f.name)) {
        platform::log::Printf("ignoring unexpected non-AUM: %s: %v", f.name, err);
        continue;
      }
      Result<fsHashInfo> info = get(h);
      if (!info.ok()) return Errorf("reading %x: %v", h, info.error());
      if (info->PurgedUnix <= 0) visit(h, *info);
    }
  }
  return {};
}

// Does nothing if the index is present. Otherwise it fills local containers and moves them in only
// after the whole scan succeeds, so a failure leaves both parts absent.
Error FS::buildIndexLocked() {
  if (aumIndex) return {};
  std::unordered_set<AUMHash, AUMHashHasher> set;
  std::unordered_map<AUMHash, std::vector<AUMHash>, AUMHashHasher> parents;
  Error err = scanHashes([&](const AUMHash& h, const fsHashInfo& info) {
    if (!info.AUM) return;
    set.insert(h);
    // The parent need not be stored itself; its children are listed under its hash either way.
    if (auto [parent, ok] = info.AUM->Parent(); ok) parents[parent].push_back(h);
  });
  if (err) return err;
  aumIndex = std::move(set);
  parentIndex = std::move(parents);
  return {};
}

void FS::invalidateIndexLocked() {
  aumIndex.reset();
  parentIndex.clear();
}

// A shared lock cannot be upgraded, so it is released before the exclusive one is taken. After a
// build, answer runs with the write lock still held, so no writer can drop the index in between.
// Since mu is held on both paths, answer must not lock it.
template <class T>
Result<T> FS::withIndex(const std::function<Result<T>()>& answer) {
  {
    platform::ReaderMutexLock l(mu);
    if (aumIndex) return answer();
  }
  // Another call may have built the index between the two locks: the build
  // checks again.
  platform::WriterMutexLock l(mu);
  if (Error err = buildIndexLocked()) return err;
  return answer();
}

Result<std::vector<AUM>> FS::headsFromIndexLocked() const {
  std::vector<vka::AUM> out;
  for (const AUMHash& h : *aumIndex) {
    auto it = parentIndex.find(h);
    // An update with a stored child is no head. If B is the only child of A, B alone is a head;
    // once B is purged and the index rebuilt, A is one again.
    if (it != parentIndex.end() && !it->second.empty()) continue;
    Result<vka::AUM> a = aumLocked(h);
    if (!a.ok()) return Errorf("reading head %x: %w", h, a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

Result<std::vector<AUM>> FS::childAUMsFromIndexLocked(const AUMHash& prev) const {
  std::vector<vka::AUM> out;
  auto it = parentIndex.find(prev);
  // An unknown hash and an update without children both give an empty list, not an error.
  if (it == parentIndex.end()) return out;
  for (size_t i = 0; i < it->second.size(); i++) {
    Result<vka::AUM> a = aumLocked(it->second[i]);
    if (!a.ok()) return Errorf("reading child %d of %x: %w", i, prev, a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

Result<std::vector<AUM>> FS::Heads() {
  // The analysis cannot see that withIndex holds mu around answer.
  return withIndex<std::vector<vka::AUM>>([this]() NO_THREAD_SAFETY_ANALYSIS { return headsFromIndexLocked(); });
}

Result<std::vector<AUM>> FS::ChildAUMs(const AUMHash& prev) {
  return withIndex<std::vector<vka::AUM>>(
      [this, &prev]() NO_THREAD_SAFETY_ANALYSIS { return childAUMsFromIndexLocked(prev); });
}

Result<std::vector<AUMHash>> FS::AllAUMs() {
  return withIndex<std::vector<AUMHash>>([this]() NO_THREAD_SAFETY_ANALYSIS -> Result<std::vector<AUMHash>> {
    return std::vector<AUMHash>(aumIndex->begin(), aumIndex->end());
  });
}

Result<std::optional<AUMHash>> FS::LastActiveAncestor() {
  platform::ReaderMutexLock l(mu);
  Result<std::string> data = ReadWhole(base + "/" + kLastActiveAncestor);
  if (!data.ok()) {
    // No file means that no ancestor was ever set, which is an answer and not a failure.
    if (IsNotExist(data.error())) return std::optional<AUMHash>();
    return data.error();
  }
  // The copy below always reads 32 bytes, so any other length must be refused first.
  if (data->size() != AUMHash::kSize) {
    return Errorf("stored hash is of wrong length: %d != %d", data->size(), AUMHash::kSize);
  }
  AUMHash h;
  std::memcpy(h.mutable_bytes().data(), data->data(), AUMHash::kSize);
  return std::optional<AUMHash>(h);
}

// The index stays valid, since it is built only from update files.
Error FS::SetLastActiveAncestor(const AUMHash& hash) {
  platform::WriterMutexLock l(mu);
  const std::string_view bytes(reinterpret_cast<const char*>(hash.bytes().data()), AUMHash::kSize);
  return atomicfile::WriteFile(base + "/" + kLastActiveAncestor, bytes, kFileMode);
}

Result<atomicfile::PendingFile> FS::commit(const AUMHash& h, const std::function<void(fsHashInfo&)>& update,
                                           const fsHashInfo* known) {
  fsHashInfo info;
  Result<fsHashInfo> old = known ? Result<fsHashInfo>(*known) : get(h);
  if (!old.ok()) {
    // Only a missing file starts a new record. One that exists but cannot be read stops the
    // commit, so it is not overwritten.
    if (!IsNotExist(old.error())) return old.error();
    // Stamped only for a new record; committing an update again keeps its first creation time.
    info.CreatedUnix = clock.Now().Unix();
  } else {
    info = std::move(*old);
  }
  update(info);
  // Checked after update has run, so whatever it put in the record must still hash to h. Otherwise
  // get would refuse the file later.
  if (info.AUM) {
    const AUMHash got = info.AUM->Hash();
    if (got != h) return Errorf("cannot commit AUM with hash %x to %x", got, h);
  }
  auto [dir, name] = aumDir(h);
  // The file itself is written later by Batch, which needs the directory to exist by then.
  if (Error err = MkdirAll(dir)) {
    if (!IsExist(err)) return Errorf("creating directory: %v", err);
  }
  const std::vector<uint8_t> data = info.Encode();
  return atomicfile::PendingFile{dir + "/" + name, std::string(data.begin(), data.end())};
}

namespace {

// The files prepared so far, and the list position each one is for.
struct Batch {
  std::vector<atomicfile::PendingFile> files;
  std::vector<size_t> index;

  // Writes them; on a write failure, *at is the list position of the first
  // file not written.
  Error Write(size_t* at) {
    size_t done = 0;
    Error err = atomicfile::WriteFiles(files, kFileMode, &done);
    // Turns a count of written files into a position in the caller's list: with index {0, 3, 5}
    // and done 1, *at is 3. The min keeps done in range if it equals the file count. The batch
    // must not be empty, or size() - 1 would wrap around; both callers check this.
    if (err) *at = index[std::min(done, index.size() - 1)];
    return err;
  }
};

}  // namespace

Error FS::CommitVerifiedAUMs(const std::vector<vka::AUM>& updates) {
  platform::WriterMutexLock l(mu);
  invalidateIndexLocked();
  Batch batch;
  Error failed;
  size_t failed_at = 0;
  for (size_t i = 0; i < updates.size(); i++) {
    const AUMHash h = updates[i].Hash();
    Result<atomicfile::PendingFile> f = commit(h, [&](fsHashInfo& info) {
      info.AUM = updates[i];
      // Clearing the stamp makes a purged update visible again when it is committed anew.
      info.PurgedUnix = 0;
    });
    if (!f.ok()) {
      failed = f.error(), failed_at = i;
      break;
    }
    batch.files.push_back(std::move(*f));
    batch.index.push_back(i);
  }
  // The updates before a failure stay written.
  size_t at = 0;
  if (!batch.files.empty()) {
    // A write failure replaces a preparation failure because it lies earlier in the list: if
    // update 3 could not be prepared and writing stopped at update 1, update 1 is reported.
    if (Error err = batch.Write(&at)) failed = err, failed_at = at;
  }
  if (failed) return Errorf("committing update[%d] (%x): %v", failed_at, updates[failed_at].Hash(), failed);
  return {};
}

Error FS::PurgeAUMs(const std::vector<AUMHash>& hashes) {
  // Returns before the index is dropped, so an empty purge costs no rescan.
  if (hashes.empty()) return {};
  platform::WriterMutexLock l(mu);
  invalidateIndexLocked();
  // Read once, so all records purged by this call carry the same second.
  const int64_t now = clock.Now().Unix();
  Batch batch;
  Error failed;
  for (size_t i = 0; i < hashes.size() && !failed; i++) {
    const AUMHash& h = hashes[i];
    // A hash with no file is an error here and ends the preparation, whereas an already purged one
    // is passed over.
    Result<fsHashInfo> info = get(h);
    if (!info.ok()) {
      failed = Errorf("reading %d (%x): %w", i, h, info.error());
      break;
    }
    // Keeps the first purge time of a record that is purged twice.
    if (!Visible(*info)) continue;
    Result<atomicfile::PendingFile> f = commit(h, [&](fsHashInfo& r) { r.PurgedUnix = now; }, &*info);
    if (!f.ok()) {
      failed = Errorf("committing purge[%d] (%x): %w", i, h, f.error());
      break;
    }
    batch.files.push_back(std::move(*f));
    batch.index.push_back(i);
  }
  // The purges before a failure stay written.
  size_t at = 0;
  if (!batch.files.empty()) {
    // Because skipped hashes leave gaps, at comes from the batch's index and not from its file
    // count.
    if (Error err = batch.Write(&at)) return Errorf("committing purge[%d] (%x): %w", at, hashes[at], err);
  }
  return failed;
}

Error FS::RemoveAll() {
  platform::WriterMutexLock l(mu);
  invalidateIndexLocked();
  std::error_code ec;
  // Deletes base itself along with its content; a base that is already gone is no error. A later
  // commit creates the directories again through MkdirAll.
  std::filesystem::remove_all(base, ec);
  if (ec) return Errorf("unlinkat %s: %s", base, ec.message());
  return {};
}

}  // namespace vd::vka
