// Lock slips the clang build refuses: each case below is compiled on its own
// at build time (vd_nocompile in cmake/vd.cmake) and must fail with the error
// named after "expect:"; case 0 is the control and must compile, so that a
// broken include or flag cannot pass for the expected failure.
#include "platform/sync/mutex.h"

namespace {

class Counter {
 public:
#if VD_NOCOMPILE_CASE == 0  // the control: the member and the ...Locked call with the lock held
  int Bump() {
    vd::platform::MutexLock lock(mu_);
    BumpLocked();
    return ++hits_;
  }
#elif VD_NOCOMPILE_CASE == 1  // expect: writing variable 'hits_' requires holding mutex 'mu_' exclusively
  int Bump() { return ++hits_; }
#elif VD_NOCOMPILE_CASE == 2  // expect: reading variable 'hits_' requires holding mutex 'mu_'
  int Bump() {
    BumpUnderLock();
    return hits_;
  }
#elif VD_NOCOMPILE_CASE == 3  // expect: calling function 'BumpLocked' requires holding mutex 'mu_' exclusively
  int Bump() {
    BumpLocked();
    return 0;
  }
#endif

 private:
  void BumpLocked() REQUIRES(mu_) { ++hits_; }
  void BumpUnderLock() {
    vd::platform::MutexLock lock(mu_);
    BumpLocked();
  }

  vd::platform::Mutex mu_;
  int hits_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int PlantedLockSlip() {
  Counter c;
  return c.Bump();
}
