// Buffered reading and writing over a stream, with a buffer of fixed size.
//
//   bufio::Reader br(&conn, 4096);
//   auto [head, err] = br.Peek(5);     // look without consuming
//   br.Discard(5);
//   bufio::Writer bw(&conn, 4096);
//   bw.Write(bytes); bw.Flush();
//
// The buffer is allocated once, when the object is made, and never grows, so
// steady-state reading and writing allocate nothing. A view returned by Peek
// or Buffered stays valid until the next call that reads, discards or fills.
// Neither type is thread-safe: each has one user at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/error/error.h"
#include "platform/io/io.h"

namespace vd::platform::bufio {

// Peek asked for more bytes than the buffer holds: "bufio: buffer full".
extern const Error ErrBufferFull;
// A stream's Write reported success for fewer bytes than it was given.
extern const Error ErrShortWrite;

struct PeekResult {
  std::span<const uint8_t> data;
  Error err;
};

class Reader final : public io::Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // Reads from rd, which must outlive the Reader (or be replaced by Reset).
  explicit Reader(io::Reader* rd, size_t size = kDefaultSize);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  size_t Size() const { return size_; }
  // Bytes read from the stream and not yet consumed.
  size_t Buffered() const { return w_ - r_; }
  std::span<const uint8_t> BufferedView() const { return {buf_.get() + r_, w_ - r_}; }

  // The next n bytes without consuming them, reading from the stream as
  // needed. Fewer than n only together with an error: the stream's error
  // (io::ErrEOF at its end) or ErrBufferFull when n > Size().
  PeekResult Peek(size_t n);
  // Consumes n bytes, reading as needed; n is how many were consumed, with
  // the stream's error when fewer.
  io::IoResult Discard(size_t n);
  // Reads one more chunk from the stream into the free end of the buffer
  // (moving the unread bytes to the front first). ErrBufferFull when no room
  // is left; otherwise the stream's error when nothing arrived.
  Error Fill();

  // Copies buffered bytes first; a read larger than the buffer with nothing
  // buffered goes straight to the stream.
  io::IoResult Read(std::span<uint8_t> p) override;

  // Drops the buffered bytes and reads from rd from now on.
  void Reset(io::Reader* rd);

 private:
  io::Reader* rd_;
  const size_t size_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t r_ = 0, w_ = 0;  // unread bytes are [r_, w_)
  Error err_;             // a stream error not yet returned
};

class Writer final : public io::Writer {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit Writer(io::Writer* wr, size_t size = kDefaultSize);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  size_t Size() const { return size_; }
  size_t Buffered() const { return n_; }
  size_t Available() const { return size_ - n_; }

  // Buffers p, sending full buffers to the stream; data larger than the
  // buffer goes straight out when nothing is buffered. After a failure every
  // later Write and Flush returns the same error (the buffer is of no use).
  io::IoResult Write(std::span<const uint8_t> p) override;
  io::IoResult Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Sends what is buffered.
  Error Flush();
  Error err() const { return err_; }

  void Reset(io::Writer* wr);

 private:
  io::Writer* wr_;
  const size_t size_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t n_ = 0;
  Error err_;
};

}  // namespace vd::platform::bufio
