// What the backend and the local API need of the node's log uploader
// besides its auth tokens (logauth.h): live copies of the entries it
// encodes, and a wake-up that makes it drain its buffer. The embedder hands
// the backend one target right after construction; without one, taps see
// nothing and flushes do nothing.
#pragma once

#include <functional>
#include <string>

#include "platform/chan/chan.h"

namespace vd::ipnlocal {

// Implemented by the log uploader (tests fake it). Both methods are
// thread-safe and return at once.
class LogTapTarget {
 public:
  virtual ~LogTapTarget() = default;
  // From now on every log entry the uploader encodes is offered to lines
  // with TrySend, from the uploader's own task and without waiting: an
  // entry offered while the channel is full is lost for this tap, so a slow
  // reader never delays logging. Returns the function that removes the tap;
  // it may be called once, from any task, and after it returns nothing more
  // is offered. The uploader never closes the channel.
  virtual std::function<void()> RegisterLogTap(platform::Chan<std::string> lines) = 0;
  // Wakes the uploader so that it drains its buffer soon.
  virtual void StartFlush() = 0;
};

}  // namespace vd::ipnlocal
