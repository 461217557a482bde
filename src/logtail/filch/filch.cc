/*
 * Appends lines to one file and reads them back from the other, with mu guarding the roles,
 * counters and buffers. Write estimates how full the newer file is, rotates if it is past the
 * limit, and then appends whole lines through writeLocked. TryReadLine serves lines from rdBuf,
 * refills it from the older file and rotates at its end, which is how freshly written lines become
 * readable. Both paths share rotateLocked, so a rotation caused by a writer also resets the
 * reader's position. Where both locks are needed, mu is taken before stderrMu.
 */
#include "logtail/filch/filch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vd::filch {

using platform::Error;
using platform::NewError;
using platform::io::IoResult;

namespace {

// Rotations of every Filch redirect the one standard error: they take turns.
platform::Mutex& stderrMu() {
  static platform::Mutex mu;
  return mu;
}

// Callers pass errno as an argument, so it is read before the string work here can change it. With
// a path the message reads like "open /d/vd.log1.txt: no such file or directory".
Error sysError(std::string_view op, const std::string& path, int err) {
  std::string msg(op);
  if (!path.empty()) msg += " " + path;
  return NewError(msg + ": " + platform::ErrnoText(err));
}

// A negative descriptor counts as already closed, which lets New clean up after a half-finished
// open and makes a second Close harmless.
Error closeFile(int fd, const std::string& path) {
  if (fd < 0) return {};
  if (::close(fd) != 0) return sysError("close", path, errno);
  return {};
}

platform::Result<int64_t> fileSize(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

// Makes fd the process's descriptor 2; without a file (fd < 0), closes it.
Error dup2Stderr(int fd) {
  if (fd < 0) {
    ::close(STDERR_FILENO);
    return {};
  }
  // dup2 replaces descriptor 2 in one step and is repeated when a signal interrupts it. The copy
  // does not inherit close-on-exec, so child processes keep a standard error.
  int r;
  do {
    r = ::dup2(fd, STDERR_FILENO);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return NewError("dup2Stderr: " + platform::ErrnoText(errno != 0 ? errno : EINVAL));
  return {};
}

// The shrink rule of both scratch buffers at a rotation: a buffer whose
// high-water mark stayed below a quarter of its capacity is replaced by one
// with room for twice the mark, and the mark decays by a quarter. The write
// buffer's room is its capacity; the read buffer's is its size.
void shrinkWrite(std::vector<uint8_t>& buf, size_t& mark) {
  // With a capacity of 4,096 and a mark of 100, 100 < 1,024 holds: the new buffer has room for 200
  // bytes and the mark drops to 75. The old content is discarded, which is fine because Write
  // rotates before it fills wrBuf.
  if (mark < buf.capacity() / 4) {
    std::vector<uint8_t> smaller;
    smaller.reserve(2 * mark);
    buf.swap(smaller);
  }
  mark = (mark / 4) * 3;
}

// The content is lost here too, so the caller must have reset rdBufIdx and rdBufLen. A mark of 0
// leaves a buffer of size 0, which TryReadLine grows again.
void shrinkRead(std::vector<uint8_t>& buf, size_t& mark) {
  if (mark < buf.size() / 4) {
    std::vector<uint8_t> smaller(2 * mark);
    buf.swap(smaller);
  }
  mark = (mark / 4) * 3;
}

}  // namespace

platform::Result<std::unique_ptr<Filch>> Filch::New(std::string_view prefix, Options opts) {
  std::unique_ptr<Filch> f(new Filch());
  File a{.fd = -1, .path = std::string(prefix) + ".log1.txt"};
  File b{.fd = -1, .path = std::string(prefix) + ".log2.txt"};
  // The message already holds its errno text, so the closes cannot alter it.
  auto fail = [&](const Error& err) -> Error {
    (void)closeFile(a.fd, a.path);
    (void)closeFile(b.fd, b.path);
    return NewError("filch: " + err.Message());
  };
  struct stat sa{}, sb{};
  for (File* file : {&a, &b}) {
    // Both files are opened for reading and writing because they swap roles. O_APPEND sends each
    // write to the end of the file, wherever reading or seeking left the offset, and this also
    // holds for descriptor 2 once it is a copy.
    file->fd = ::open(file->path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (file->fd < 0) return fail(sysError("open", file->path, errno));
    // A file left by an older build with wider permissions is narrowed:
    // log lines can carry what only this machine's owner should read.
    (void)::fchmod(file->fd, 0600);
  }
  if (::fstat(a.fd, &sa) != 0) return fail(sysError("stat", a.path, errno));
  if (::fstat(b.fd, &sb) != 0) return fail(sysError("stat", b.path, errno));

  f->maxLineSize = opts.MaxLineSize > 0 ? opts.MaxLineSize : kDefaultMaxLineSize;
  f->maxFileSize = (opts.MaxFileSize > 0 ? opts.MaxFileSize : kDefaultMaxFileSize) / 2;

  auto before = [](const struct stat& x, const struct stat& y) {
    if (x.st_mtim.tv_sec != y.st_mtim.tv_sec) return x.st_mtim.tv_sec < y.st_mtim.tv_sec;
    return x.st_mtim.tv_nsec < y.st_mtim.tv_nsec;
  };
  bool log2Newer;
  if (sa.st_size > 0 && sb.st_size == 0) {
    // The file with data becomes the older one, so its lines are read first and new ones go to the
    // empty file.
    log2Newer = true;
  } else if (sb.st_size > 0 && sa.st_size == 0) {
    log2Newer = false;
  } else if (sa.st_size == 0 && sb.st_size == 0) {
    // Two empty files, as a first run makes them a clock tick apart or not:
    // log1 is written first, whatever their times say.
    log2Newer = false;
  } else {
    // Equal times give false, which makes log1 the newer file.
    log2Newer = before(sa, sb);
  }

  platform::MutexLock lock(f->mu);
  f->newer = log2Newer ? b : a;
  f->older = log2Newer ? a : b;
  // Content from an earlier run counts towards the limit: a newer file that already holds 80 bytes
  // starts at 80.
  f->newlyWrittenBytes = log2Newer ? sb.st_size : sa.st_size;
  if (::lseek(f->older.fd, 0, SEEK_SET) < 0) {
    // f and the local copies name the same descriptors. Emptying f leaves the closing to fail;
    // otherwise f's destructor would close the same numbers again.
    f->newer = {};
    f->older = {};
    return fail(sysError("seek", a.path, errno));
  }
  if (opts.ReplaceStderr) {
    platform::MutexLock slock(stderrMu());
    // The lower bound of 3 keeps the saved copy off the standard descriptors, even if one of them
    // is closed.
    int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    Error err;
    if (saved < 0) {
      err = NewError("dup stderr: " + platform::ErrnoText(errno));
    } else if ((err = dup2Stderr(f->newer.fd))) {
      ::close(saved);
    }
    if (err) {
      f->newer = {};
      f->older = {};
      return fail(err);
    }
    // Set after the redirection has succeeded, because a value >= 0 tells rotateLocked and Close
    // that descriptor 2 is theirs to move.
    f->origStderr = saved;
  }
  return f;
}

Filch::~Filch() { (void)Close(); }

int Filch::OrigStderr() const {
  platform::MutexLock lock(mu);
  return origStderr;
}

// Finds the bytes that reached the newer file without Write, through descriptor 2. If the file
// holds 151 bytes and both counters are 0, extra is 151 and newlyFilchedBytes becomes 151. A
// failed stat leaves the estimate as it was.
void Filch::statAndUpdateBytes() {
  auto size = fileSize(newer.fd, newer.path);
  if (!size.ok()) return;
  const int64_t extra = *size - newlyWrittenBytes - newlyFilchedBytes;
  if (extra > 0) newlyFilchedBytes += extra;
}

Error Filch::rotateLocked() {
  auto olderSize = fileSize(older.fd, older.path);
  if (!olderSize.ok()) return olderSize.error();
  if (*olderSize > 0) {
    // Whatever the reader had not reached yet is lost: the newer file is full.
    if (::ftruncate(older.fd, 0) != 0) return sysError("truncate", older.path, errno);
    if (::lseek(older.fd, 0, SEEK_SET) < 0) return sysError("seek", older.path, errno);
  }
  // The buffered bytes belong to the file just emptied. They must be forgotten before shrinkRead
  // may replace the buffer.
  rdBufIdx = 0;
  rdBufLen = 0;
  std::swap(newer, older);
  // The file that now takes new lines is empty, so both counts restart.
  newlyWrittenBytes = 0;
  newlyFilchedBytes = 0;
  {
    platform::MutexLock slock(stderrMu());
    if (origStderr >= 0) {
      // Without this, direct writes to standard error would keep going to the file that is now
      // being read and is emptied at the next rotation.
      if (Error err = dup2Stderr(newer.fd)) return err;
    }
    if (auto size = fileSize(older.fd, older.path); !size.ok()) return size.error();
  }
  // Appending left this file's offset at its end; without the rewind the reader would see end of
  // file at once.
  if (::lseek(older.fd, 0, SEEK_SET) < 0) return sysError("seek", older.path, errno);
  shrinkWrite(wrBuf, wrBufMaxLen);
  shrinkRead(rdBuf, rdBufMaxLen);
  return {};
}

// Repeats after short or interrupted writes. On an error the bytes already written are still
// counted, since they are in the file.
IoResult Filch::writeLocked(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(newer.fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      newlyWrittenBytes += static_cast<int64_t>(done);
      return {done, sysError("write", newer.path, errno)};
    }
    done += static_cast<size_t>(n);
  }
  newlyWrittenBytes += static_cast<int64_t>(done);
  return {done, Error()};
}

IoResult Filch::Write(std::span<const uint8_t> b) {
  platform::MutexLock lock(mu);
  if (newer.fd < 0) return {0, NewError("filch: buffer is closed")};
  // The size is queried on the first call, on each hundredth, and once the running count passes
  // the limit. The limit is therefore soft: with 100 bytes a file and 17-byte lines, the sixth
  // line brings it to 102 and the seventh write rotates.
  const bool check = newlyWrittenBytes + newlyFilchedBytes > maxFileSize || writeCalls % 100 == 0;
  ++writeCalls;
  if (check) {
    statAndUpdateBytes();
    if (newlyWrittenBytes + newlyFilchedBytes > maxFileSize) {
      if (Error err = rotateLocked()) return {0, err};
    }
  }
  std::span<const uint8_t> data = b;
  const bool added = b.empty() || b.back() != '\n';
  if (added) {
    // Text and newline are joined in one buffer, so they are not sent as two writes with room for
    // standard error output between them. An empty b becomes a lone newline.
    wrBuf.assign(b.begin(), b.end());
    wrBuf.push_back('\n');
    wrBufMaxLen = std::max(wrBufMaxLen, wrBuf.size());
    data = wrBuf;
  }
  // Data within the limit as a whole cannot contain a longer line, so the scan is skipped. The
  // newline counts: 65,536 bytes without one become 65,537 and are refused under the default
  // limit, before anything is written.
  if (static_cast<int64_t>(data.size()) > maxLineSize) {
    auto rest = data;
    while (!rest.empty()) {
      auto nl = std::find(rest.begin(), rest.end(), uint8_t{'\n'});
      const size_t len = static_cast<size_t>(nl - rest.begin()) + (nl != rest.end() ? 1 : 0);
      if (static_cast<int64_t>(len) > maxLineSize) return {0, NewError("filch: line too long")};
      rest = rest.subspan(len);
    }
  }
  IoResult r = writeLocked(data);
  // The added newline is not the caller's: "abc" writes 4 bytes and reports 3.
  if (added) r.n = r.n > 0 ? r.n - 1 : 0;
  r.n = std::min(r.n, b.size());
  return r;
}

logtail::ReadLine Filch::TryReadLine() {
  platform::MutexLock lock(mu);
  if (older.fd < 0) return {std::nullopt, platform::io::ErrEOF};
  bool discarding = false;
  std::optional<std::string_view> line;
  Error err;
  for (;;) {
    const uint8_t* unread = rdBuf.data() + rdBufIdx;
    const size_t u = rdBufLen - rdBufIdx;
    // The test of u keeps memchr away from the possibly null data pointer of an empty buffer.
    if (const void* nl = u > 0 ? std::memchr(unread, '\n', u) : nullptr) {
      line = std::string_view(reinterpret_cast<const char*>(unread),
                              static_cast<size_t>(static_cast<const uint8_t*>(nl) - unread) + 1);
      break;
    }
    if (rdBufLen == rdBuf.size()) {
      const size_t cap = rdBuf.size();
      // The buffer is full and the line already over the limit, so its start is thrown away and
      // reading goes on to its newline. With a limit of 100, a 5,001-byte line may lose 3,793
      // bytes here and its last 1,208 further down, giving one error.
      if (static_cast<int64_t>(u) > maxLineSize) {
        rdBufIdx = 0;
        rdBufLen = 0;
        discarding = true;
      } else if (u < cap / 10) {
        // Little is unread, so moving it forward makes enough room: with 4,096 bytes that means
        // fewer than 409. The ranges can overlap, hence memmove.
        if (u > 0) std::memmove(rdBuf.data(), unread, u);
        rdBufIdx = 0;
        rdBufLen = u;
      } else {
        // At least doubles, so a line is read in a few steps whatever its
        // length; the unread bytes move to the front on the way.
        std::vector<uint8_t> bigger(std::max<size_t>(4096, 2 * cap + 1));
        if (u > 0) std::memcpy(bigger.data(), unread, u);
        rdBuf.swap(bigger);
        rdBufIdx = 0;
        rdBufLen = u;
      }
    }
    // The steps above guarantee free space. A request for 0 bytes would return 0 and look like end
    // of file.
    const ssize_t n = ::read(older.fd, rdBuf.data() + rdBufLen, rdBuf.size() - rdBufLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = sysError("read", older.path, errno);
      break;
    }
    if (n == 0) {
      if (rdBufLen > rdBufIdx) {
        line = std::string_view(reinterpret_cast<const char*>(rdBuf.data() + rdBufIdx), rdBufLen - rdBufIdx);
        break;
      }
      // The older file is used up, so it can be emptied and the roles swapped. The loop continues
      // if the other file has data; if not, the call ends with neither line nor error instead of
      // swapping forever.
      if ((err = rotateLocked())) break;
      auto size = fileSize(older.fd, older.path);
      if (size.ok() && *size > 0) continue;
      break;
    }
    rdBufLen += static_cast<size_t>(n);
    rdBufMaxLen = std::max(rdBufMaxLen, rdBufLen);
  }
  if (line) {
    // The line is consumed before its length is judged, so one that is too long is reported once
    // and not met again.
    rdBufIdx += line->size();
    if (discarding || static_cast<int64_t>(line->size()) > maxLineSize) {
      return {std::nullopt, err ? err : NewError("filch: line too long")};
    }
  }
  return {line, err};
}

Error Filch::Close() {
  platform::MutexLock lock(mu);
  if (origStderr >= 0) {
    platform::MutexLock slock(stderrMu());
    (void)dup2Stderr(origStderr);
    ::close(origStderr);
    // The reset, like the emptied File values below, makes a repeated Close do nothing and lets
    // Write and TryReadLine recognise a closed buffer by its negative descriptors.
    origStderr = -1;
  }
  Error e1 = closeFile(newer.fd, newer.path);
  newer = {};
  Error e2 = closeFile(older.fd, older.path);
  older = {};
  return platform::Join({e1, e2});
}

}  // namespace vd::filch
