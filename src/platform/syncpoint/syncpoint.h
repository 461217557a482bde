// Named sync points: places in the code where a test can hold a thread, so
// that an interleaving the code must survive happens every time, in the
// order the test chooses, instead of once in a thousand runs.
//
//   // in the code, where the order matters (object: which instance)
//   platform::SyncPoint("Event::Set woke", this);
//
//   // in a test
//   platform::SyncPoints points;             // one at a time, for its scope
//   points.Arm("Event::Set woke", &event);   // the next thread there stops
//   std::thread setter([&] { event.Set(); });
//   ASSERT_TRUE(points.WaitHeld("Event::Set woke"));
//   ...                                       // act while the setter waits
//   points.Release("Event::Set woke");
//
// Cost: while no SyncPoints exists, a point is one atomic pointer load and
// a branch not taken; nothing else runs.
//
// Arming: Arm makes the point stop the next thread that reaches it with that
// object (a null object stops a thread whatever object it passes), one
// thread per Arm. The thread waits there until Release, or until the
// SyncPoints is destroyed, which releases every held thread and disarms
// every point. Release of a point no thread reached yet disarms it. Names
// are string literals (they are kept by address and compared by text). A
// test must not arm a point its own thread reaches: nothing would release it.
//
// Ordering: holding and releasing a thread creates no happens-before
// relation that ThreadSanitizer can see. With an ordinary lock hand-off,
// the release would order everything the test did while the thread was held
// before everything the thread does next, and hide from the detector exactly
// the unsynchronised access the test set out to force. Only creating the
// SyncPoints orders the test's earlier work before the points reached later.
//
// SyncPoint is thread-safe and may be reached from any thread; SyncPoints is
// for tests, and its methods are thread-safe too.
#pragma once

#include <atomic>

#include "platform/time/time.h"

namespace vd::platform {

namespace syncpoint_internal {
class Registry;
// The registry of the live SyncPoints; null while there is none.
extern std::atomic<Registry*> installed;
void Reach(Registry& r, const char* name, const void* object);
}  // namespace syncpoint_internal

inline void SyncPoint(const char* name, const void* object = nullptr) {
  if (syncpoint_internal::Registry* r = syncpoint_internal::installed.load(std::memory_order_acquire))
      [[unlikely]] {
    syncpoint_internal::Reach(*r, name, object);
  }
}

class SyncPoints {
 public:
  // Stops the process when another SyncPoints exists.
  SyncPoints();
  // Releases every held thread, waits until each has left its point, and
  // disarms the rest.
  ~SyncPoints();
  SyncPoints(const SyncPoints&) = delete;
  SyncPoints& operator=(const SyncPoints&) = delete;

  void Arm(const char* name, const void* object = nullptr);
  // Whether a thread is held at name now.
  bool Held(const char* name) const;
  // Waits (real time) until a thread is held at name; false after timeout.
  bool WaitHeld(const char* name, Duration timeout = 30 * Second) const;
  // Lets the thread held at name go; disarms name when none is held.
  void Release(const char* name);
};

}  // namespace vd::platform
