// Filch: a log buffer on disk made of two files that take turns. New entries
// are appended to one of them (the newer) while the reader works through the
// other (the older); when the reader has finished the older file it is
// emptied and the two swap roles, and when the newer file grows past its
// limit the unread rest of the older one is dropped and they swap as well.
// The files keep their content across runs, so lines logged while the log
// service was unreachable, or just before the process stopped, are uploaded
// by the next run.
//
// For a prefix P the files are P.log1.txt and P.log2.txt: plain lines, each
// ended by a newline, created with mode 0600 and never truncated on open.
// With ReplaceStderr the process's standard error (descriptor 2) points at
// the newer file and follows it across rotations until Close.
//
// Every method is thread-safe; TryReadLine is meant for one reader.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logtail/buffer.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"

namespace vd::filch {

struct Options {
  // Point the process's standard error at the newer file.
  bool ReplaceStderr = false;
  // Longest line in bytes, its newline included; ≤ 0 selects 65,536.
  int64_t MaxLineSize = 0;
  // Both files together, in bytes; ≤ 0 selects 50 MiB. Each file gets half.
  int64_t MaxFileSize = 0;
};

inline constexpr int64_t kDefaultMaxLineSize = 64 << 10;
inline constexpr int64_t kDefaultMaxFileSize = 50 << 20;

class Filch final : public logtail::Buffer {
 public:
  // Opens or creates prefix + ".log1.txt" and prefix + ".log2.txt". Errors
  // read "filch: " and the failure.
  static platform::Result<std::unique_ptr<Filch>> New(std::string_view prefix, Options opts = {});
  ~Filch() override;
  Filch(const Filch&) = delete;
  Filch& operator=(const Filch&) = delete;

  // The oldest line with its newline (a last line of the older file may
  // lack it). "filch: line too long" drops a line over the limit; io::ErrEOF
  // after Close.
  logtail::ReadLine TryReadLine() override EXCLUDES(mu);
  // Appends b, adding a newline when it lacks one; returns the bytes of b
  // written. "filch: line too long" writes nothing; "filch: buffer is
  // closed" after Close.
  platform::io::IoResult Write(std::span<const uint8_t> b) override EXCLUDES(mu);
  using logtail::Buffer::Write;
  // Gives standard error back (when it was replaced) and closes both files.
  platform::Error Close() EXCLUDES(mu);

  // The descriptor standard error had before the redirection; -1 when it
  // was not replaced. Written to, it reaches the terminal.
  int OrigStderr() const EXCLUDES(mu);

 private:
  // One of the two files.
  struct File {
    int fd = -1;
    std::string path;
  };
  Filch() = default;

  void statAndUpdateBytes() REQUIRES(mu);
  platform::Error rotateLocked() REQUIRES(mu);
  platform::io::IoResult writeLocked(std::span<const uint8_t> data) REQUIRES(mu);

  mutable platform::Mutex mu;
  // The saved standard error, or -1.
  int origStderr GUARDED_BY(mu) = -1;
  int64_t maxLineSize = kDefaultMaxLineSize;
  int64_t maxFileSize = kDefaultMaxFileSize / 2;
  File newer GUARDED_BY(mu);
  File older GUARDED_BY(mu);
  int64_t newlyWrittenBytes GUARDED_BY(mu) = 0;
  int64_t newlyFilchedBytes GUARDED_BY(mu) = 0;
  std::vector<uint8_t> wrBuf GUARDED_BY(mu);
  size_t wrBufMaxLen GUARDED_BY(mu) = 0;
  size_t rdBufIdx GUARDED_BY(mu) = 0;
  // Capacity is rdBuf.size(); rdBufLen bytes of it hold data.
  std::vector<uint8_t> rdBuf GUARDED_BY(mu);
  size_t rdBufLen GUARDED_BY(mu) = 0;
  size_t rdBufMaxLen GUARDED_BY(mu) = 0;
  uint64_t writeCalls GUARDED_BY(mu) = 0;
};

}  // namespace vd::filch
