// Conn: the control transport after a finished handshake, an encrypted and
// framed stream over any platform Conn (records in record.h).
//
// One Read and one Write may run at once: each direction has its own lock,
// held for the whole call, so the records of concurrent writes never
// interleave. A Write longer than one record is cut into records of at most
// 4077 plaintext bytes. A Read returns bytes of one record at most and keeps
// the rest for the next call; several small records that arrive together
// cost one read of the underlying connection.
//
// Failures are final per direction: a record that fails authentication
// ends reading (every later Read gives net::ErrClosed), and any write error
// ends writing (every later Write gives the first error again). Close closes
// the underlying connection first, so a call blocked in it returns, then
// drops both ciphers; the calls it wakes, every later one and a second Close
// fail with an error that Is net::ErrClosed, whatever the underlying
// connection's own close rule (an in-memory pipe's closed end reads its end
// of stream and closes twice quietly). The address and deadline operations
// are those of the underlying connection. A record stream has no half close:
// CloseWrite fails and changes nothing.
//
// Buffers are 4096-byte blocks from one process-wide pool: a Write takes one
// for the call; a Read takes one when the first byte of a record arrives and
// gives it back when it has to wait with nothing buffered, so an idle
// connection holds none. Records are decrypted in place.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "control/controlbase/record.h"
#include "platform/crypto/aead.h"
#include "platform/net/conn.h"
#include "platform/net/forwarding_conn.h"
#include "platform/sync/mutex.h"
#include "types/key/machine.h"

namespace vd::controlbase {

namespace net = platform::net;
using platform::io::IoResult;

// "cipher exhausted, no more nonces available for current key"
extern const Error ErrCipherExhausted;

// A record could not be written whole: the peer's receiving counter is out
// of step from here on. Unwraps to the write's error; not a time-out.
class PartialWriteError final : public platform::ErrorNode {
 public:
  explicit PartialWriteError(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {cause_}; }

 private:
  Error cause_;
};

// A record header announced more than 4096 bytes in all.
class ReadTooBigError final : public platform::ErrorNode {
 public:
  explicit ReadTooBigError(size_t requested) : requested_(requested) {}
  std::string Message() const override;
  size_t Requested() const { return requested_; }

 private:
  size_t requested_;
};

// A pooled 4096-byte block; returns to the pool when destroyed.
class PooledBuffer {
 public:
  using Block = std::array<uint8_t, kMaxMessageSize>;
  PooledBuffer() = default;
  static PooledBuffer Get();
  PooledBuffer(PooledBuffer&& o) noexcept : b_(std::move(o.b_)) {}
  PooledBuffer& operator=(PooledBuffer&& o) noexcept;
  ~PooledBuffer() { Release(); }

  explicit operator bool() const { return b_ != nullptr; }
  uint8_t* data() { return b_->data(); }
  void Release();

 private:
  std::unique_ptr<Block> b_;
};

class Conn final : public net::ForwardingConn<> {
 public:
  // The transport over conn, from the keys of a finished handshake: tx_key
  // seals what this side sends, rx_key opens what it receives.
  Conn(std::unique_ptr<net::Conn> conn, uint16_t version, key::MachinePublic peer, const Key32& handshake_hash,
       const Key32& tx_key, const Key32& rx_key);
  ~Conn() override;

  IoResult Read(std::span<uint8_t> buf) override EXCLUDES(rx_.mu);
  IoResult Write(std::span<const uint8_t> data) override EXCLUDES(tx_.mu);
  Error Close() override EXCLUDES(rx_.mu, tx_.mu);
  // Shutting the underlying stream would cut the peer's records short.
  Error CloseWrite() override { return net::Conn::CloseWrite(); }

  // The protocol version of the handshake.
  uint16_t ProtocolVersion() const { return version_; }
  // The peer's static key (control's, on the node).
  const key::MachinePublic& Peer() const { return peer_; }
  // The final handshake hash, the same on both ends.
  const Key32& HandshakeHash() const { return handshake_hash_; }

  // For tests: sets the counters of both directions.
  void SetNoncesForTest(uint64_t tx, uint64_t rx) EXCLUDES(rx_.mu, tx_.mu);

 private:
  Error DecryptOneLocked() REQUIRES(rx_.mu);
  Error DecryptLocked(size_t start) REQUIRES(rx_.mu);
  Error ReadNLocked(size_t count) REQUIRES(rx_.mu);
  // err, or net::ErrClosed in its place once Close has begun.
  Error closedOr(Error err) const;

  const uint16_t version_;
  // Set as Close begins, before the underlying connection is closed, so the
  // calls that close wakes see it.
  std::atomic<bool> closed_{false};
  const key::MachinePublic peer_;
  const Key32 handshake_hash_;

  struct RxState {
    platform::Mutex mu;
    std::optional<platform::crypto::ChaCha20Poly1305> cipher GUARDED_BY(mu);
    NonceCounter nonce GUARDED_BY(mu);
    PooledBuffer buf GUARDED_BY(mu);
    size_t n GUARDED_BY(mu) = 0;     // bytes held in buf
    size_t next GUARDED_BY(mu) = 0;  // offset of the first record not yet consumed
    // The decrypted bytes of the current record not yet returned.
    size_t plaintext_off GUARDED_BY(mu) = 0;
    size_t plaintext_len GUARDED_BY(mu) = 0;
  } rx_;

  struct TxState {
    platform::Mutex mu;
    std::optional<platform::crypto::ChaCha20Poly1305> cipher GUARDED_BY(mu);
    NonceCounter nonce GUARDED_BY(mu);
    Error err GUARDED_BY(mu);  // sticky: every later write fails with it
  } tx_;
};

}  // namespace vd::controlbase
