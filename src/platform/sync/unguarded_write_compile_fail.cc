// Must not compile in the clang build: a guarded member written without its
// lock (see CMakeLists.txt).
#include "platform/sync/mutex.h"

namespace {

class Counter {
 public:
  void Bump() { ++hits_; }

 private:
  vd::platform::Mutex mu_;
  int hits_ GUARDED_BY(mu_) = 0;
};

}  // namespace

void PlantedUnguardedWrite() {
  Counter c;
  c.Bump();
}
