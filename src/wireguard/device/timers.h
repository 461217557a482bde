// The six protocol timers of a peer, on the shared timer facility of the
// device's clock (no thread per peer or per timer).
//
// A Timer is armed with Mod only while its peer runs, cancelled with Del,
// and cancelled with DelSync while waiting for a callback already running.
// Its expiry function runs on the clock's tasks, one at a time per timer,
// and only when the timer is still pending at that moment, so a Mod or Del
// that races a firing wins. The callback holds the peer alive through a weak
// reference, so a firing that was already handed to a task when the peer
// went away does nothing.
#pragma once

#include <atomic>
#include <memory>

#include "platform/clock/clock.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"

namespace vd::device {

class Peer;

inline constexpr platform::Duration RekeyTimeout = 5 * platform::Second;
inline constexpr platform::Duration KeepaliveTimeout = 10 * platform::Second;
inline constexpr platform::Duration RekeyAfterTime = 120 * platform::Second;
inline constexpr platform::Duration RekeyAfterTimeReceiving = 165 * platform::Second;
inline constexpr platform::Duration RejectAfterTime = 180 * platform::Second;
inline constexpr platform::Duration RekeyAttemptTime = 90 * platform::Second;
// Keys are zeroed (and an on-demand peer removed) after this long without a
// new session.
inline constexpr platform::Duration ZeroKeyMaterialTimeout = 3 * RejectAfterTime;
inline constexpr platform::Duration NewHandshakeTimeout = KeepaliveTimeout + RekeyTimeout;
// Retries before giving up: 20 initiations in all.
inline constexpr uint32_t MaxTimerHandshakes = 18;
inline constexpr int64_t RekeyTimeoutJitterMaxMs = 334;

class Timer {
 public:
  using Expiry = void (*)(Peer& peer);

  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Makes the underlying timer stopped; peer must be owned by a shared
  // pointer, and the timer one of its members.
  void Init(Peer& peer, Expiry expiry);
  // Re-arms to fire after d (replacing an earlier deadline), when the peer
  // runs; otherwise nothing.
  void Mod(platform::Duration d) EXCLUDES(modifyingLock_);
  void Del() EXCLUDES(modifyingLock_);
  // Del, then waits for a callback already running.
  void DelSync() EXCLUDES(modifyingLock_, runningLock_);
  bool IsPending() EXCLUDES(modifyingLock_);

 private:
  void Fire(Peer& peer) EXCLUDES(modifyingLock_, runningLock_);

  std::shared_ptr<platform::TimerController> timer_;
  const std::atomic<bool>* isActive_ = nullptr;
  Expiry expiry_ = nullptr;
  platform::SharedMutex modifyingLock_;
  platform::Mutex runningLock_;
  bool isPending_ GUARDED_BY(modifyingLock_) = false;
};

// A whole number of milliseconds in [0, 334).
platform::Duration RekeyJitter();

}  // namespace vd::device
