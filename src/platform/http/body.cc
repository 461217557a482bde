/*
 * Supplies bodies that serve text from memory, a wrapper that caps how much may be read, and a
 * loop that collects a reader into a string. An empty body is a text body over an empty string.
 * Bytes and an error can arrive in one result, so readers here use the count before the error.
 */
#include "platform/http/body.h"

#include <atomic>
#include <cstring>

namespace vd::platform::http {

const Error ErrBodyTooLarge = NewError("http: request body too large");
const Error ErrBodyReadAfterClose = NewError("http: invalid Read on closed Body");

namespace {

class StringBodyImpl final : public Body {
 public:
  explicit StringBodyImpl(std::string s) : s_(std::move(s)) {}
  io::IoResult Read(std::span<uint8_t> buf) override {
    if (closed_.load(std::memory_order_acquire)) return {0, ErrBodyReadAfterClose};
    if (buf.empty()) return {};
    if (pos_ >= s_.size()) return {0, io::ErrEOF};
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  Error Close() override {
    closed_.store(true, std::memory_order_release);
    return {};
  }
  int64_t Len() const override { return static_cast<int64_t>(s_.size() - pos_); }

 private:
  std::string s_;
  size_t pos_ = 0;
  // Close may come from another thread while a Read runs (see Body).
  std::atomic<bool> closed_{false};
};

class MaxBytes final : public Body {
 public:
  MaxBytes(std::unique_ptr<Body> b, int64_t limit) : b_(std::move(b)), left_(limit) {}
  io::IoResult Read(std::span<uint8_t> buf) override {
    if (err_) return {0, err_};
    if (buf.empty()) return {};
    // Ask for one byte more than allowed, to tell "exactly at the limit"
    // from "over it".
    size_t want = std::min<uint64_t>(buf.size(), static_cast<uint64_t>(left_) + 1);
    // With 5 bytes left and a large buffer this asks for 6. If 5 come, the next read asks for 1:
    // an end there is fine, a byte is too much. The sum is unsigned so that the largest limit does
    // not overflow.
    io::IoResult r = b_->Read(buf.first(want));
    if (static_cast<int64_t>(r.n) > left_) {
      // The allowed bytes are still delivered, together with the error; the extra byte is consumed
      // but not counted.
      r.n = static_cast<size_t>(left_);
      left_ = 0;
      err_ = ErrBodyTooLarge;
      return {r.n, err_};
    }
    left_ -= static_cast<int64_t>(r.n);
    // The end or a failure is kept, and later reads repeat it without touching the wrapped body.
    if (r.err) err_ = r.err;
    return r;
  }
  Error Close() override { return b_->Close(); }

 private:
  std::unique_ptr<Body> b_;
  int64_t left_;
  Error err_;
};

}  // namespace

std::unique_ptr<Body> StringBody(std::string text) { return std::make_unique<StringBodyImpl>(std::move(text)); }
std::unique_ptr<Body> NoBody() { return std::make_unique<StringBodyImpl>(std::string()); }

std::unique_ptr<Body> MaxBytesBody(std::unique_ptr<Body> body, int64_t limit) {
  // A negative limit becomes 0, which keeps left_ from being negative in Read; only an empty body
  // then passes.
  return std::make_unique<MaxBytes>(std::move(body), limit < 0 ? 0 : limit);
}

Result<std::string> ReadAll(io::Reader& r, size_t limit) {
  std::string out;
  uint8_t buf[16384];
  for (;;) {
    io::IoResult got = r.Read(buf);
    // Checked before appending, so out never exceeds limit; exactly limit bytes are accepted. On
    // any failure the text gathered so far is dropped.
    if (out.size() + got.n > limit) return ErrBodyTooLarge;
    out.append(reinterpret_cast<const char*>(buf), got.n);
    if (got.err == io::ErrEOF) return out;
    if (got.err) return got.err;
  }
}

}  // namespace vd::platform::http
