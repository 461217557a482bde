// Must not compile in the clang build: a function that requires the lock
// called without it (see CMakeLists.txt).
#include "platform/sync/mutex.h"

namespace {

class Counter {
 public:
  void Bump() { BumpLocked(); }

 private:
  void BumpLocked() REQUIRES(mu_) { ++hits_; }

  vd::platform::Mutex mu_;
  int hits_ GUARDED_BY(mu_) = 0;
};

}  // namespace

void PlantedRequiresUnheld() {
  Counter c;
  c.Bump();
}
