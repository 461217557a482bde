/*
 * Passes bytes through a ring buffer guarded by one mutex. Readers and writers loop: they check
 * the deadline and the closed flag, move what they can, and otherwise wait on a condition
 * variable. Whatever changes one of those conditions signals all waiters on it, which then check
 * again for themselves.
 */
#include "net/memnet/pipe.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/net/errors.h"

namespace vd::memnet {

namespace net = platform::net;

Pipe::Pipe(std::string name, size_t max_buf) : name_(std::move(name)), max_buf_(max_buf) {}

// A true result promises no change: Read and Write loop and test everything again, which also
// covers spurious wakeups.
bool Pipe::WaitLocked(platform::CondVar& cv, Time deadline) {
  if (deadline.IsZero()) {
    cv.Wait(mu_);
    return true;
  }
  platform::Duration left = deadline.Sub(Time::Now());
  if (left <= platform::Duration()) return false;
  cv.WaitUntil(mu_, std::chrono::steady_clock::now() + std::chrono::nanoseconds(left.Nanoseconds()));
  return true;
}

IoResult Pipe::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  size_t n;
  {
    platform::MutexLock lock(mu_);
    for (;;) {
      if (!read_deadline_.IsZero() && !Time::Now().Before(read_deadline_)) return {0, net::ErrDeadlineExceeded};
      // Data is looked at before closed_, so that a closed pipe drains first. A size above zero
      // also means that a write has allocated ring_.
      if (size_ > 0) break;
      if (closed_) return {0, platform::io::ErrEOF};
      WaitLocked(readable_, read_deadline_);
    }
    n = std::min(buf.size(), size_);
    // The unread bytes may wrap. With max_buf_ 10, head_ 8 and size_ 6, a read of 5 copies 2 bytes
    // from the end and 3 from the start, and head_ becomes 3.
    size_t first = std::min(n, max_buf_ - head_);
    std::memcpy(buf.data(), ring_.get() + head_, first);
    std::memcpy(buf.data() + first, ring_.get(), n - first);
    head_ = (head_ + n) % max_buf_;
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }
  writable_.SignalAll();
  return {n, {}};
}

IoResult Pipe::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  platform::MutexLock lock(mu_);
  while (done < data.size()) {
    if (closed_) return {done, net::ErrClosed};
    if (!write_deadline_.IsZero() && !Time::Now().Before(write_deadline_)) return {done, net::ErrDeadlineExceeded};
    size_t room = max_buf_ - size_;
    if (room == 0) {
      WaitLocked(writable_, write_deadline_);
      continue;
    }
    if (!ring_) ring_ = std::make_unique<uint8_t[]>(max_buf_);
    size_t n = std::min(room, data.size() - done);
    // With max_buf_ 10, head_ 2 and size_ 5, tail is 7: of 5 new bytes 3 go to the end and 2 to
    // the start, just up to head_.
    size_t tail = (head_ + size_) % max_buf_;
    size_t first = std::min(n, max_buf_ - tail);
    std::memcpy(ring_.get() + tail, data.data() + done, first);
    std::memcpy(ring_.get(), data.data() + done + first, n - first);
    size_ += n;
    done += n;
    // Signalled for each piece, since this call may have to wait for room next and needs a reader
    // to make it.
    readable_.SignalAll();
  }
  return {done, {}};
}

void Pipe::Close() {
  {
    platform::MutexLock lock(mu_);
    closed_ = true;
  }
  readable_.SignalAll();
  writable_.SignalAll();
}

void Pipe::SetReadDeadline(Time t) {
  {
    platform::MutexLock lock(mu_);
    read_deadline_ = t;
  }
  readable_.SignalAll();
}

void Pipe::SetWriteDeadline(Time t) {
  {
    platform::MutexLock lock(mu_);
    write_deadline_ = t;
  }
  writable_.SignalAll();
}

size_t Pipe::Buffered() const {
  platform::MutexLock lock(mu_);
  return size_;
}

}  // namespace vd::memnet
