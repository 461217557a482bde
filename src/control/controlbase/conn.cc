/*
 * Carries a byte stream over an underlying connection as sealed records, with sending and
 * receiving state under separate locks. Outgoing data is cut, sealed into a pooled block and
 * written one record at a time. Incoming bytes gather in one block, where Read has the next record
 * opened in place and hands out its plaintext over later calls if need be. An engaged cipher marks
 * a direction as usable; failed authentication, a failed write, a used-up sending counter or Close
 * empties it for good.
 */
#include "control/controlbase/conn.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/fmt/fmt.h"

namespace vd::controlbase {

using platform::Errorf;
using platform::MutexLock;

const Error ErrCipherExhausted = platform::NewError("cipher exhausted, no more nonces available for current key");

std::string PartialWriteError::Message() const {
  return platform::Sprintf("cipher state desynchronized due to partial write (%v)", cause_);
}

std::string ReadTooBigError::Message() const {
  return platform::Sprintf("requested read of %d bytes exceeds max allowed Noise frame size", requested_);
}

namespace {

// The process-wide pool of record blocks. It keeps at most kMaxIdle idle
// blocks, so a burst of connections does not pin its memory for good.
class BlockPool {
 public:
  static constexpr size_t kMaxIdle = 512;

  std::unique_ptr<PooledBuffer::Block> Get() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<PooledBuffer::Block> b = std::move(idle_.back());
        idle_.pop_back();
        return b;
      }
    }
    return std::make_unique<PooledBuffer::Block>();
  }
  void Put(std::unique_ptr<PooledBuffer::Block> b) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(b));
  }

 private:
  platform::Mutex mu_;
  std::vector<std::unique_ptr<PooledBuffer::Block>> idle_ GUARDED_BY(mu_);
};

// Never destroyed: connections may return blocks during process exit.
BlockPool& Pool() {
  static BlockPool* pool = new BlockPool;
  return *pool;
}

Error WrongType(uint8_t got) {
  return Errorf("received message with unexpected type %d, want %d", got, kMsgTypeRecord);
}

}  // namespace

PooledBuffer PooledBuffer::Get() {
  PooledBuffer b;
  b.b_ = Pool().Get();
  return b;
}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& o) noexcept {
  if (this != &o) {
    Release();
    b_ = std::move(o.b_);
  }
  return *this;
}

void PooledBuffer::Release() {
  // The move leaves b_ null, so a second Release does nothing; the test keeps null blocks out of
  // the pool.
  if (b_) Pool().Put(std::move(b_));
}

Conn::Conn(std::unique_ptr<net::Conn> conn, uint16_t version, key::MachinePublic peer, const Key32& handshake_hash,
           const Key32& tx_key, const Key32& rx_key)
    : ForwardingConn(std::move(conn)), version_(version), peer_(peer), handshake_hash_(handshake_hash) {
  MutexLock rl(rx_.mu);
  MutexLock tl(tx_.mu);
  rx_.cipher.emplace(rx_key);
  tx_.cipher.emplace(tx_key);
}

Conn::~Conn() { (void)Close(); }  // a second Close fails with the closed error, which is expected here

void Conn::SetNoncesForTest(uint64_t tx, uint64_t rx) {
  MutexLock rl(rx_.mu);
  MutexLock tl(tx_.mu);
  tx_.nonce.SetForTest(tx);
  rx_.nonce.SetForTest(rx);
}

IoResult Conn::Write(std::span<const uint8_t> data) {
  MutexLock lock(tx_.mu);
  // The sticky error is tested before the cipher because a failure also drops the cipher; in the
  // other order later calls would report net::ErrClosed instead of the cause.
  if (tx_.err) return {0, tx_.err};
  if (!tx_.cipher) return {0, net::ErrClosed};
  if (data.empty()) return {};
  PooledBuffer buf = PooledBuffer::Get();
  size_t sent = 0;
  Error err;
  while (sent < data.size()) {
    // 5000 bytes go out as pieces of 4077 and 923.
    const size_t piece = std::min(kMaxPlaintextSize, data.size() - sent);
    if (tx_.nonce.Exhausted()) {
      err = ErrCipherExhausted;
      break;
    }
    const size_t len = SealRecord(*tx_.cipher, tx_.nonce, data.subspan(sent, piece),
                                  MutableByteView(buf.data(), kMaxMessageSize));
    // Counts the nonce as used before the write can fail, so it never seals a second record.
    tx_.nonce.Increment();
    IoResult w = inner().Write(std::span<const uint8_t>(buf.data(), len));
    if (w.err) {
      err = closedOr(w.err);
      tx_.err = Error(std::make_shared<PartialWriteError>(err));
      break;
    }
    // Only whole records count: if the second record of a 5000-byte write fails, the result is
    // 4077 with the error.
    sent += piece;
  }
  if (err) {
    tx_.cipher.reset();
    if (!tx_.err) tx_.err = err;
  }
  return {sent, err};
}

IoResult Conn::Read(std::span<uint8_t> out) {
  MutexLock lock(rx_.mu);
  if (!rx_.cipher) return {0, net::ErrClosed};
  if (out.empty()) return {};
  // An empty record opens to no plaintext, so the loop goes on to the next one.
  while (rx_.plaintext_len == 0) {
    if (Error err = DecryptOneLocked()) return {0, closedOr(err)};
  }
  const size_t n = std::min(out.size(), rx_.plaintext_len);
  std::memcpy(out.data(), rx_.buf.data() + rx_.plaintext_off, n);
  rx_.plaintext_off += n;
  rx_.plaintext_len -= n;
  return {n, Error()};
}

Error Conn::DecryptOneLocked() {
  const size_t avail = rx_.n - rx_.next;
  if (avail >= kHeaderLen) {
    const size_t len = AnnouncedLength(std::span<const uint8_t>(rx_.buf.data() + rx_.next, kHeaderLen));
    if (avail >= kHeaderLen + len) {
      const size_t start = rx_.next;
      // Moves past the record before opening it, so one with the wrong type is skipped and the
      // next Read goes on behind it.
      rx_.next += kHeaderLen + len;
      return DecryptLocked(start);
    }
  }
  // Not a whole record: keep the remainder at the front and read more.
  if (rx_.next > 0) {
    // Read calls in only when no plaintext is left, so the move overwrites nothing still owed to
    // the caller.
    std::memmove(rx_.buf.data(), rx_.buf.data() + rx_.next, avail);
    rx_.n = avail;
    rx_.next = 0;
  }
  if (rx_.n == 0) rx_.buf.Release();
  if (Error err = ReadNLocked(kHeaderLen)) return err;
  const size_t len = AnnouncedLength(std::span<const uint8_t>(rx_.buf.data(), kHeaderLen));
  // An announced length of 4094 asks for 4097 bytes and fails; the header stays in the buffer, so
  // each later Read fails the same way.
  if (Error err = ReadNLocked(kHeaderLen + len)) return err;
  rx_.next = kHeaderLen + len;
  return DecryptLocked(0);
}

Error Conn::DecryptLocked(size_t start) {
  uint8_t* rec = rx_.buf.data() + start;
  if (rec[0] != kMsgTypeRecord) return WrongType(rec[0]);
  if (rx_.nonce.Exhausted()) return ErrCipherExhausted;
  const size_t len = AnnouncedLength(std::span<const uint8_t>(rec, kHeaderLen));
  if (!OpenRecord(*rx_.cipher, rx_.nonce, MutableByteView(rec + kHeaderLen, len))) {
    rx_.cipher.reset();
    return ErrMessageAuthentication;
  }
  rx_.nonce.Increment();
  // For a record holding "hello" at start 0, len is 21, and the plaintext is the 5 bytes at offset
  // 3.
  rx_.plaintext_off = start + kHeaderLen;
  rx_.plaintext_len = len - kTagLen;
  return {};
}

Error Conn::ReadNLocked(size_t count) {
  if (count > kMaxMessageSize) return Error(std::make_shared<ReadTooBigError>(count));
  while (rx_.n < count) {
    IoResult r;
    if (!rx_.buf) {
      // Nothing buffered: the header goes to a small buffer until its first
      // byte has come, so a connection waiting for data holds no block.
      uint8_t hdr[kHeaderLen];
      r = inner().Read(std::span<uint8_t>(hdr, kHeaderLen - rx_.n));
      if (r.n > 0) {
        rx_.buf = PooledBuffer::Get();
        std::memcpy(rx_.buf.data(), hdr, r.n);
      }
    } else {
      r = inner().Read(std::span<uint8_t>(rx_.buf.data() + rx_.n, kMaxMessageSize - rx_.n));
    }
    // Bytes are counted before the error is looked at and stay buffered when one is returned, so a
    // Read after a time-out resumes the same record.
    rx_.n += r.n;
    if (r.err) {
      if (r.err == platform::io::ErrEOF) {
        if (rx_.n >= count) break;  // the end shows again on the next read
        // The stream ended inside a record: not a clean end.
        if (rx_.n > 0) return platform::io::ErrUnexpectedEOF;
      }
      return r.err;
    }
  }
  return {};
}

Error Conn::closedOr(Error err) const {
  // Once closed_ is set, a null err also becomes net::ErrClosed, which makes a second Close fail
  // even when the inner one succeeds.
  return closed_.load() && !platform::Is(err, net::ErrClosed) ? net::ErrClosed : err;
}

Error Conn::Close() {
  const bool again = closed_.exchange(true);
  Error err = inner().Close();
  {
    // The locks are taken only after the inner close: a call blocked below holds its direction's
    // lock, and waiting for it first could hang.
    MutexLock lock(rx_.mu);
    rx_.cipher.reset();
    rx_.buf.Release();
    rx_.n = rx_.next = rx_.plaintext_len = 0;
  }
  {
    MutexLock lock(tx_.mu);
    tx_.cipher.reset();
  }
  return again ? closedOr(err) : err;
}

}  // namespace vd::controlbase
