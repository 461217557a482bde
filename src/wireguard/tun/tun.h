// The TUN device as the WireGuard device sees it: batch reads of outgoing IP
// packets into one large buffer, batch writes of incoming ones, events, and
// the optional multi-queue form.
//
// Reads: the caller passes one buffer and one ReadPacket per batch slot; the
// reader fills the first entries with the packets it placed and returns how
// many. Each packet starts at an offset of at least 24 and has at least 31
// free bytes after it (room for the transport header before and the padding
// and tag behind, so the send path seals in place); the packets of one read
// lie at increasing offsets. An error returned with packets does not lose
// them. Writes: each buffer holds one IP packet at the given offset (16 from
// the device); the bytes before it belong to the writer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/chan/chan.h"
#include "platform/error/error.h"

namespace vd::tun {

struct ReadPacket {
  int Offset = 0;
  int Size = 0;
};

// A batch call's outcome: how many packets or buffers, and an error (which
// may come with a non-zero count).
struct BatchResult {
  int n = 0;
  platform::Error err;
};

// Event bits; one value may carry several.
using Event = uint32_t;
inline constexpr Event EventUp = 1;
inline constexpr Event EventDown = 2;
inline constexpr Event EventMTUUpdate = 4;

// Where reads of offloaded packets must leave room before and after each one.
inline constexpr int ReadOffsetMin = 24;
inline constexpr int ReadTailroomMin = 31;
// The offset at which the device writes packets.
inline constexpr int WriteOffset = 16;

using Buffers = std::span<const std::span<uint8_t>>;

// "file already closed": what a device's Read returns once it is closed.
// The device ends its reader on it without a log line.
extern const platform::Error ErrFileClosed;

class Reader {
 public:
  virtual ~Reader() = default;
  virtual BatchResult Read(std::span<uint8_t> buf, std::span<ReadPacket> packets) = 0;
};

// One read queue.
class Queue : public Reader {
 public:
  // The operating-system descriptor, or -1 for none.
  virtual int File() = 0;
};

class Device : public Queue {
 public:
  virtual int BatchSize() = 0;
  virtual platform::Error Close() = 0;
  // Closed by the device when it closes.
  virtual platform::Chan<Event> Events() = 0;
  virtual platform::Result<int> MTU() = 0;
  virtual platform::Result<std::string> Name() = 0;
  virtual BatchResult Write(Buffers bufs, int offset) = 0;
};

class MultiQueueDevice : public Device {
 public:
  // The read queues; they stay owned by the device.
  virtual std::vector<Queue*> Queues() = 0;
  // Writes to one queue (a peer's flow number chooses it).
  virtual BatchResult WriteTo(int queue, Buffers bufs, int offset) = 0;
};

// The device's queues when it is multi-queue and has at least one, else the
// device itself as its only queue.
std::vector<Queue*> QueuesOf(Device& dev);

using WriteToFunc = std::function<BatchResult(int queue, Buffers bufs, int offset)>;
// The device's WriteTo when it is multi-queue, else Write ignoring the queue.
WriteToFunc WriteToOf(Device& dev);

}  // namespace vd::tun
