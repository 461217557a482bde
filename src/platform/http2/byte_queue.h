// ByteQueue: a stream's body bytes waiting to be sent or read (internal to
// this package).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vd::platform::http2 {

// Body bytes in order: appended at the back, taken from the front by moving
// an offset, so draining a large body a frame or a read at a time costs what
// it copies rather than a shift of everything behind it each time. The taken
// front is dropped once it is at least as large as what is left, which keeps
// the total work linear in the bytes that pass. Storage beyond kKeptCapacity
// is let go whenever the queue runs empty, so a connection that once moved a
// large body does not hold its size while it idles.
class ByteQueue {
 public:
  static constexpr size_t kKeptCapacity = 64 << 10;

  size_t size() const { return buf_.size() - off_; }
  bool empty() const { return off_ == buf_.size(); }
  void Append(std::string_view data) {
    if (empty()) {
      Clear();
    } else if (off_ >= buf_.size() - off_) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    buf_.append(data);
  }
  // Copies up to max bytes from the front to dst and takes them.
  size_t Take(uint8_t* dst, size_t max) {
    size_t n = std::min(max, size());
    if (n == 0) return 0;
    std::memcpy(dst, buf_.data() + off_, n);
    off_ += n;
    if (empty()) Clear();
    return n;
  }
  void Clear() {
    if (buf_.capacity() > kKeptCapacity) {
      std::string().swap(buf_);
    } else {
      buf_.clear();
    }
    off_ = 0;
  }
  // The bytes of storage held.
  size_t capacity() const { return buf_.capacity(); }

 private:
  std::string buf_;
  size_t off_ = 0;
};

}  // namespace vd::platform::http2
