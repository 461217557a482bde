// Must not compile in the clang build (see CMakeLists.txt): a guarded member
// written without its lock, and a ...Locked function called without it.
#include "platform/sync/mutex.h"

namespace {

class Counter {
 public:
  void Bump() { ++hits_; }
  void BumpTwice() {
    BumpLocked();
    BumpLocked();
  }

 private:
  void BumpLocked() REQUIRES(mu_) { ++hits_; }

  vd::platform::Mutex mu_;
  int hits_ GUARDED_BY(mu_) = 0;
};

}  // namespace

void PlantedLockSlips() {
  Counter c;
  c.Bump();
  c.BumpTwice();
}
