/*
 * Puts a fixed buffer between a caller and a byte stream, in both directions. On the reading side
 * Fill appends stream bytes at w_, while Discard and Read consume them by advancing r_; Peek only
 * looks. An error that arrives along with data is held in err_ until the data has been handed on.
 * On the writing side bytes collect up to n_ and leave through Flush, and the first failure stays
 * in err_ until Reset.
 */
#include "platform/bufio/bufio.h"

#include <algorithm>
#include <cstring>

namespace vd::platform::bufio {

const Error ErrBufferFull = NewError("bufio: buffer full");
const Error ErrShortWrite = NewError("short write");

namespace {
// A stream that keeps answering with no bytes and no error is broken; give
// up after this many such reads instead of spinning.
constexpr int kMaxEmptyReads = 100;
const Error ErrNoProgress = NewError("multiple Read calls return no data or error");
}  // namespace

// size_ is declared before buf_, so the allocation already sees the raised size: a request for 4
// gets 16 bytes.
Reader::Reader(io::Reader* rd, size_t size)
    : rd_(rd), size_(std::max<size_t>(size, 16)), buf_(new uint8_t[size_]) {}

void Reader::Reset(io::Reader* rd) {
  rd_ = rd;
  r_ = w_ = 0;
  err_ = Error();
}

Error Reader::Fill() {
  // With r_ = 5 and w_ = 9 the four unread bytes move to offset 0 and w_ becomes 4. This
  // overwrites what earlier views point at.
  if (r_ > 0) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ == size_) return ErrBufferFull;
  if (err_) {
    Error err = err_;
    err_ = Error();
    return err;
  }
  for (int i = 0; i < kMaxEmptyReads; ++i) {
    io::IoResult res = rd_->Read(std::span<uint8_t>(buf_.get() + w_, size_ - w_));
    w_ += res.n;
    if (res.err) {
      if (res.n == 0) return res.err;
      err_ = res.err;  // returned by the next Fill
      return Error();
    }
    if (res.n > 0) return Error();
  }
  return ErrNoProgress;
}

PeekResult Reader::Peek(size_t n) {
  // The second condition ends the loop once the buffer is full, so an oversized n reaches the
  // check below.
  while (w_ - r_ < n && w_ - r_ < size_) {
    if (Error err = Fill()) return {BufferedView(), err};
  }
  if (n > size_) return {BufferedView(), ErrBufferFull};
  return {std::span<const uint8_t>(buf_.get() + r_, n), Error()};
}

io::IoResult Reader::Discard(size_t n) {
  size_t done = 0;
  while (done < n) {
    if (r_ == w_) {
      if (Error err = Fill()) return {done, err};
    }
    size_t skip = std::min(n - done, w_ - r_);
    r_ += skip;
    done += skip;
  }
  return {done, Error()};
}

io::IoResult Reader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (r_ == w_) {
    // A held error must come out before the direct read below, or the stream would be read again
    // past it.
    if (err_) {
      Error err = err_;
      err_ = Error();
      return {0, err};
    }
    if (p.size() >= size_) return rd_->Read(p);  // nothing to gain from copying
    r_ = w_ = 0;
    if (Error err = Fill()) return {0, err};
  }
  size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.get() + r_, n);
  r_ += n;
  return {n, Error()};
}

Writer::Writer(io::Writer* wr, size_t size)
    : wr_(wr), size_(std::max<size_t>(size, 16)), buf_(new uint8_t[size_]) {}

void Writer::Reset(io::Writer* wr) {
  wr_ = wr;
  n_ = 0;
  err_ = Error();
}

Error Writer::Flush() {
  if (err_) return err_;
  if (n_ == 0) return Error();
  io::IoResult res = wr_->Write(std::span<const uint8_t>(buf_.get(), n_));
  if (!res.err && res.n < n_) res.err = ErrShortWrite;
  if (res.err) {
    // Keep what did not go out, so the error is the only thing lost.
    if (res.n > 0 && res.n < n_) std::memmove(buf_.get(), buf_.get() + res.n, n_ - res.n);
    n_ -= std::min(res.n, n_);
    err_ = res.err;
    return err_;
  }
  n_ = 0;
  return Error();
}

io::IoResult Writer::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  // Data that exactly fills the free space stays buffered; only a larger write forces a flush.
  while (p.size() - done > Available()) {
    if (err_) return {done, err_};
    if (n_ == 0) {
      // Nothing buffered: a large write goes straight out.
      io::IoResult res = wr_->Write(p.subspan(done));
      if (res.err) err_ = res.err;
      return {done + res.n, res.err};
    }
    size_t take = Available();
    std::memcpy(buf_.get() + n_, p.data() + done, take);
    n_ += take;
    done += take;
    if (Error err = Flush()) return {done, err};
  }
  if (err_) return {done, err_};
  if (p.size() > done) {
    std::memcpy(buf_.get() + n_, p.data() + done, p.size() - done);
    n_ += p.size() - done;
  }
  return {p.size(), Error()};
}

}  // namespace vd::platform::bufio
