// CallLog: what a strict fake was asked, in order. A fake names every call;
// calls to operations the fake does not model fail the test unless the test
// allowed them first, and every call can be required to run without a
// forbidden lock held (a fake of something that waits, such as a control
// client's Shutdown, must never run under the caller's lock).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync/mutex.h"

namespace vd::vdtest {

class CallLog {
 public:
  // Notes a modelled call.
  void Note(const std::string& name) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    calls_.push_back(name);
  }
  // Notes a call the fake does not model: a test failure unless allowed.
  void NoteUnmodelled(const std::string& name) EXCLUDES(mu_) {
    bool allowed;
    {
      platform::MutexLock lock(mu_);
      calls_.push_back(name);
      allowed = allowed_.contains(name);
    }
    if (!allowed) ADD_FAILURE() << "unexpected call of " << name;
  }
  void Allow(const std::string& name) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    allowed_.insert(name);
  }
  // held() says whether the forbidden lock is held by the calling thread.
  void SetForbiddenLock(std::function<bool()> held) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    held_ = std::move(held);
  }
  // Fails the test when the forbidden lock is held by the caller of name.
  void CheckNotLocked(const std::string& name) EXCLUDES(mu_) {
    std::function<bool()> held;
    {
      platform::MutexLock lock(mu_);
      held = held_;
    }
    if (held && held()) ADD_FAILURE() << name << " called with the caller's lock held";
  }

  std::vector<std::string> Calls() const EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return calls_;
  }
  int Count(const std::string& name) const EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c == name;
    return n;
  }

 private:
  mutable platform::Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::set<std::string> allowed_ GUARDED_BY(mu_);
  std::function<bool()> held_ GUARDED_BY(mu_);
};

}  // namespace vd::vdtest
