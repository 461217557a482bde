// Test doubles shared by the uploader's tests.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "logtail/buffer.h"
#include "logtail/membuffer.h"
#include "platform/io/io.h"
#include "platform/sync/mutex.h"

namespace vd::logtail {

// An echo stream that keeps what was written.
class CaptureWriter final : public platform::io::Writer {
 public:
  platform::io::IoResult Write(std::span<const uint8_t> data) override EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {data.size(), platform::Error()};
  }
  // Returns a copy, so a test can inspect the text after the lock is released while the logger
  // goes on writing.
  std::string Text() const EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return text_;
  }

 private:
  mutable platform::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// A memory buffer that counts its reads and can be closed (then every read
// gives the end-of-file error).
class CountingBuffer final : public Buffer {
 public:
  explicit CountingBuffer(size_t places = 1024) : inner_(places) {}
  // The attempt is counted before the closed check, so reads of a closed buffer still show in
  // Reads(); a test can thus tell a waiting upload task from a spinning one. lines_ grows only
  // when a line came out.
  ReadLine TryReadLine() override {
    reads_.fetch_add(1);
    if (closed_.load()) return {std::nullopt, platform::io::ErrEOF};
    ReadLine r = inner_.TryReadLine();
    if (r.line) lines_.fetch_add(1);
    return r;
  }
  // The bytes are recorded before inner_ sees them, so Written() also lists a write that inner_
  // refuses.
  platform::io::IoResult Write(std::span<const uint8_t> b) override EXCLUDES(mu_) {
    {
      platform::MutexLock lock(mu_);
      written_.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return inner_.Write(b);
  }
  using Buffer::Write;
  // Affects reads only: lines still in inner_ become unreachable, while Write goes on recording
  // and storing.
  void Close() { closed_.store(true); }
  int Reads() const { return reads_.load(); }
  int LinesRead() const { return lines_.load(); }
  std::vector<std::string> Written() const EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return written_;
  }

 private:
  memBuffer inner_;
  // Atomic because tests poll the counters while the upload task is reading.
  std::atomic<int> reads_{0};
  std::atomic<int> lines_{0};
  std::atomic<bool> closed_{false};
  mutable platform::Mutex mu_;
  std::vector<std::string> written_ GUARDED_BY(mu_);
};

}  // namespace vd::logtail
