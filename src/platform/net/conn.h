// The interfaces every transport implements: stream connections (Conn),
// listeners that accept them (Listener) and datagram sockets (PacketConn).
//
// TCP, the in-memory pipe, TLS, the Noise channel and userspace-stack flows
// are all Conns, so the layers above (HTTP, TLS) work over any of them.
//
// Contract shared by every implementation:
// - Read, Write, Close, the deadline setters and the address getters are safe
//   to call from different threads at once. Concurrent Reads (or concurrent
//   Writes) are serialised; one Read and one Write run in parallel.
// - Close wakes every blocked call at once; those calls, and every later one,
//   fail with an error that Is ErrClosed. A second Close fails the same way.
//   The object itself must outlive every call on it (destroying it closes it).
// - A deadline is an absolute Time; the zero Time means none. A call blocked
//   or started at or after its deadline fails with an error that Is
//   ErrDeadlineExceeded and reports Timeout(); a new deadline applies to calls
//   already blocked (they are woken to re-check it), and setting a deadline in
//   the past wakes them at once. A deadline persists until changed: it is not
//   a per-call time-out.
// - Read returns io::ErrEOF, unwrapped, at the end of the stream. Other
//   failures are usually OpErrors naming the operation and both ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/error/error.h"
#include "platform/io/io.h"
#include "platform/net/addr_port.h"
#include "platform/net/errors.h"
#include "platform/net/netaddr.h"
#include "platform/time/time.h"

namespace vd::platform::net {

using io::IoResult;

class Conn : public io::Reader, public io::Writer {
 public:
  ~Conn() override = default;

  // Read and Write as io::Reader and io::Writer say; Write writes everything
  // or fails.
  IoResult Read(std::span<uint8_t> buf) override = 0;
  IoResult Write(std::span<const uint8_t> data) override = 0;

  virtual Error Close() = 0;
  // Shuts the writing side: the peer reads end of stream, this side still
  // reads. Transports that cannot half-close return an error (the default).
  virtual Error CloseWrite();

  // Sets both deadlines (the default calls the two setters).
  virtual Error SetDeadline(Time t);
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;

  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. After Close (also one made while Accept is
  // blocked) fails with an error that Is ErrClosed.
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  virtual Error Close() = 0;
  // The listening address (with the port chosen when port 0 was asked for).
  virtual NetAddr Addr() const = 0;
};

// One datagram of a batch. For ReadBatch, buffer is the space to fill, and n
// and addr are set to the datagram's length and sender. For WriteBatch, buffer
// holds the datagram, addr is its destination, and n is set to the bytes sent.
//
// Segmentation offload (UDP sockets on Linux): with segment_size set, a
// WriteBatch message holds several datagrams back to back, each of that
// size but the last, which the kernel sends one by one (UDP_SEGMENT). On a
// socket with UDP_GRO switched on, ReadBatch may fill one message with
// several coalesced datagrams from one sender and sets segment_size to
// their size (0 for a single datagram).
//
// For WriteBatch, pieces (when not empty) stands for buffer: the message is
// those spans back to back, sent as they lie (scatter I/O, no copy), so a
// segmented message can gather datagrams from separate buffers.
struct Message {
  std::span<uint8_t> buffer{};
  size_t n = 0;
  AddrPort addr{};
  // The datagram did not fit buffer and was cut, or its control data was
  // (so a segment size may be missing): not to be used (ReadBatch).
  bool truncated = false;
  uint16_t segment_size = 0;
  std::span<const std::span<uint8_t>> pieces{};
};

struct ReadFromResult {
  size_t n = 0;
  AddrPort addr;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // Receives one datagram into buf (a longer datagram is cut to buf.size()).
  virtual Result<ReadFromResult> ReadFrom(std::span<uint8_t> buf) = 0;
  // Sends one datagram to addr.
  virtual IoResult WriteTo(std::span<const uint8_t> data, const AddrPort& addr) = 0;

  // Receives up to msgs.size() datagrams: blocks for the first, then takes
  // whatever else is already queued. Returns how many messages were filled.
  virtual Result<size_t> ReadBatch(std::span<Message> msgs) = 0;
  // Sends every message in order; IoResult.n counts messages sent. On failure
  // the messages before n were sent and the rest were not.
  virtual IoResult WriteBatch(std::span<Message> msgs) = 0;

  // The same contract as Conn's.
  virtual Error Close() = 0;
  virtual Error SetDeadline(Time t);
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
  virtual NetAddr LocalAddr() const = 0;
};

}  // namespace vd::platform::net
