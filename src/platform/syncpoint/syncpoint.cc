#include "platform/syncpoint/syncpoint.h"

#include <array>
#include <chrono>
#include <cstring>

#include "platform/error/error.h"
#include "platform/sync/mutex.h"

#if defined(__has_feature)
#define VD_HAS_FEATURE(x) __has_feature(x)
#else
#define VD_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_THREAD__) || VD_HAS_FEATURE(thread_sanitizer)
#define VD_SYNCPOINT_TSAN 1
extern "C" {
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#endif
#undef VD_HAS_FEATURE

namespace vd::platform {

namespace syncpoint_internal {

namespace {

// For its scope, ThreadSanitizer neither orders threads by the locks taken
// nor checks the memory touched: the registry's own hand-offs stay out of
// the happens-before relation of the code under test (see the header).
class Unseen {
 public:
#ifdef VD_SYNCPOINT_TSAN
  Unseen() {
    AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~Unseen() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
  }
#else
  Unseen() {}
#endif
  Unseen(const Unseen&) = delete;
  Unseen& operator=(const Unseen&) = delete;
};

}  // namespace

std::atomic<Registry*> installed{nullptr};

// A fixed table of armed points. A reaching thread only reads names and
// changes states; it never allocates or frees, so nothing it does needs the
// detector's view.
class Registry {
 public:
  void Reach(const char* name, const void* object) EXCLUDES(mu_) {
    Unseen unseen;
    MutexLock lock(mu_);
    Slot* s = nullptr;
    for (Slot& c : slots_) {
      if (c.state == State::kArmed && std::strcmp(c.name, name) == 0 &&
          (c.object == nullptr || c.object == object)) {
        s = &c;
        break;
      }
    }
    if (s == nullptr) return;
    s->state = State::kHeld;
    ++inside_;
    cv_.SignalAll();
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return s->state == State::kReleased; });
    *s = Slot{};
    --inside_;
    cv_.SignalAll();
  }

  void Arm(const char* name, const void* object) EXCLUDES(mu_) {
    Unseen unseen;
    MutexLock lock(mu_);
    for (Slot& c : slots_) {
      if (c.state != State::kFree) continue;
      c = Slot{name, object, State::kArmed};
      return;
    }
    Fatal("platform: every sync point slot is armed");
  }

  bool Held(const char* name) EXCLUDES(mu_) {
    Unseen unseen;
    MutexLock lock(mu_);
    return heldLocked(name);
  }

  bool WaitHeld(const char* name, Duration timeout) EXCLUDES(mu_) {
    Unseen unseen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());
    MutexLock lock(mu_);
    return cv_.WaitUntil(mu_, deadline, [&]() REQUIRES(mu_) { return heldLocked(name); });
  }

  void Release(const char* name) EXCLUDES(mu_) {
    Unseen unseen;
    MutexLock lock(mu_);
    for (Slot& c : slots_) {
      if (c.state == State::kFree || std::strcmp(c.name, name) != 0) continue;
      if (c.state == State::kArmed) c = Slot{};
      if (c.state == State::kHeld) c.state = State::kReleased;
    }
    cv_.SignalAll();
  }

  // Every held thread goes and has left its point on return; nothing stays
  // armed.
  void ReleaseAll() EXCLUDES(mu_) {
    Unseen unseen;
    MutexLock lock(mu_);
    for (Slot& c : slots_) {
      if (c.state == State::kArmed) c = Slot{};
      if (c.state == State::kHeld) c.state = State::kReleased;
    }
    cv_.SignalAll();
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return inside_ == 0; });
  }

 private:
  enum class State : uint8_t { kFree, kArmed, kHeld, kReleased };
  struct Slot {
    const char* name = "";
    const void* object = nullptr;
    State state = State::kFree;
  };

  bool heldLocked(const char* name) const REQUIRES(mu_) {
    for (const Slot& c : slots_) {
      if (c.state == State::kHeld && std::strcmp(c.name, name) == 0) return true;
    }
    return false;
  }

  Mutex mu_;
  CondVar cv_;
  std::array<Slot, 16> slots_ GUARDED_BY(mu_);
  // Threads held or released and not yet gone.
  int inside_ GUARDED_BY(mu_) = 0;
};

void Reach(Registry& r, const char* name, const void* object) { r.Reach(name, object); }

namespace {

// Never destroyed: a thread that loaded the pointer just before the last
// SyncPoints went may still look into it.
Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace
}  // namespace syncpoint_internal

using syncpoint_internal::installed;
using syncpoint_internal::TheRegistry;

SyncPoints::SyncPoints() {
  syncpoint_internal::Registry* none = nullptr;
  if (!installed.compare_exchange_strong(none, &TheRegistry(), std::memory_order_acq_rel)) {
    Fatal("platform: a second SyncPoints while one exists");
  }
}

SyncPoints::~SyncPoints() {
  installed.store(nullptr, std::memory_order_release);
  TheRegistry().ReleaseAll();
}

void SyncPoints::Arm(const char* name, const void* object) { TheRegistry().Arm(name, object); }

bool SyncPoints::Held(const char* name) const { return TheRegistry().Held(name); }

bool SyncPoints::WaitHeld(const char* name, Duration timeout) const { return TheRegistry().WaitHeld(name, timeout); }

void SyncPoints::Release(const char* name) { TheRegistry().Release(name); }

}  // namespace vd::platform
