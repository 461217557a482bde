// Pipe: one direction of an in-memory connection, a bounded blocking byte
// queue with read and write deadlines.
//
// Bytes arrive in order; a write blocks while max_buf bytes are unread and
// is delivered in pieces as the reader drains it; a read returns whatever is
// buffered without waiting for more. Close is final: buffered bytes stay
// readable, then reads give io::ErrEOF; writes fail with net::ErrClosed. A
// deadline (zero Time: none) makes calls blocked or started at or after it
// fail with net::ErrDeadlineExceeded ("i/o timeout"), a read even when bytes
// are buffered; a new deadline applies to calls already blocked. Blocked calls
// wait on the pipe's own condition variables with the deadline as their time
// limit, so a deadline needs no timer task. Every method is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/io/io.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"

namespace vd::memnet {

using platform::Time;
using platform::io::IoResult;

class Pipe {
 public:
  Pipe(std::string name, size_t max_buf);
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  IoResult Read(std::span<uint8_t> buf);
  IoResult Write(std::span<const uint8_t> data);
  void Close();
  void SetReadDeadline(Time t);
  void SetWriteDeadline(Time t);

  const std::string& name() const { return name_; }
  size_t max_buf() const { return max_buf_; }
  // Unread bytes (for tests and diagnostics).
  size_t Buffered() const;

 private:
  // Waits on cv until woken or the deadline; false when the deadline passed.
  bool WaitLocked(platform::CondVar& cv, Time deadline) REQUIRES(mu_);

  const std::string name_;
  const size_t max_buf_;

  mutable platform::Mutex mu_;
  platform::CondVar readable_;  // bytes arrived, closed, or a deadline changed
  platform::CondVar writable_;  // room freed, closed, or a deadline changed
  bool closed_ GUARDED_BY(mu_) = false;
  std::unique_ptr<uint8_t[]> ring_ GUARDED_BY(mu_);  // max_buf_ bytes, allocated on first write
  size_t head_ GUARDED_BY(mu_) = 0;                  // index of the first unread byte
  size_t size_ GUARDED_BY(mu_) = 0;                  // unread bytes
  Time read_deadline_ GUARDED_BY(mu_);
  Time write_deadline_ GUARDED_BY(mu_);
};

}  // namespace vd::memnet
