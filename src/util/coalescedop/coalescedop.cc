#include "util/coalescedop/coalescedop.h"

#include "platform/task/task.h"

namespace vd::coalescedop {

CoalescedOp::~CoalescedOp() { WaitIdle(); }

void CoalescedOp::Do() {
  {
    platform::MutexLock lock(mu_);
    if (running_) {
      pending_ = true;
      return;
    }
    running_ = true;
  }
  platform::Go([this] { Loop(); });
}

void CoalescedOp::Loop() {
  for (;;) {
    fn_();
    platform::MutexLock lock(mu_);
    if (!pending_) {
      running_ = false;
      idle_.SignalAll();
      return;
    }
    pending_ = false;
  }
}

void CoalescedOp::WaitIdle() {
  platform::MutexLock lock(mu_);
  idle_.Wait(mu_, [&]() REQUIRES(mu_) { return !running_; });
}

}  // namespace vd::coalescedop
