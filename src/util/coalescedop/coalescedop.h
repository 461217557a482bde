// CoalescedOp: runs one operation in the background and folds the requests
// made while it runs into a single further run.
#pragma once

#include <functional>

#include "platform/sync/mutex.h"

namespace vd::coalescedop {

class CoalescedOp {
 public:
  explicit CoalescedOp(std::function<void()> fn) : fn_(std::move(fn)) {}
  // Waits for a run in progress (no task outlives its operation).
  ~CoalescedOp();
  CoalescedOp(const CoalescedOp&) = delete;
  CoalescedOp& operator=(const CoalescedOp&) = delete;

  // Requests a run and returns at once: starts one when idle; while a run is
  // in progress, any number of requests cause exactly one more run.
  void Do() EXCLUDES(mu_);
  // Blocks until no run is in progress or pending.
  void WaitIdle() EXCLUDES(mu_);

 private:
  void Loop() EXCLUDES(mu_);

  const std::function<void()> fn_;
  platform::Mutex mu_;
  platform::CondVar idle_;
  bool running_ GUARDED_BY(mu_) = false;
  bool pending_ GUARDED_BY(mu_) = false;
};

}  // namespace vd::coalescedop
