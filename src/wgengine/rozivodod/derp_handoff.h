// derpHandoff: how a relay reader hands one received packet to the relay
// receive function without copying it first. The reader offers a result
// whose copyBuf copies the packet (still in the relay client's read buffer)
// straight into the device's buffer, and waits for that copy before it
// reads the next frame. Once the reader leaves (invalidate), a late copy of
// a result still queued finds nothing.
//
// The receive function usually copies within microseconds of the offer, so
// the reader busy-polls for the copy for a few microseconds (kCopySpin)
// before it sleeps on it: sleeping at once cost a wake-up on each side of
// every packet, several times the copy itself.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <span>

#include "platform/chan/chan.h"
#include "platform/context/context.h"
#include "platform/sync/mutex.h"
#include "wgengine/rozivodod/transport.h"

namespace vd::rozivodod {

class derpHandoff {
 public:
  static constexpr std::chrono::nanoseconds kCopySpin = std::chrono::microseconds(5);

  derpHandoff(int64_t region, platform::Chan<derpReadResult> ch);
  ~derpHandoff() { invalidate(); }
  // False when ctx ended before the packet was taken and copied.
  bool handOver(const platform::Context& ctx, const key::NodePublic& src, std::span<const uint8_t> pkt);
  void invalidate();

 private:
  struct state {
    platform::Mutex mu;
    std::span<const uint8_t> data GUARDED_BY(mu);
    bool valid GUARDED_BY(mu) = false;
    // Set with the token in copied: what the reader's busy-poll watches.
    std::atomic<bool> done{false};
    platform::Chan<bool> copied{1};
  };
  const std::shared_ptr<state> st_ = std::make_shared<state>();
  const platform::Chan<derpReadResult> ch_;
  derpReadResult res_;
};

}  // namespace vd::rozivodod
