// What changed between two effective snapshots of a scope's policy, and
// the callbacks told about it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/sync/mutex.h"
#include "util/set/set.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "util/syspolicy/setting/snapshot.h"

namespace vd::syspolicy::rsop {

using SnapshotPtr = std::shared_ptr<const setting::Snapshot>;
using setting::Key;

class PolicyChange final : public policyclient::PolicyChange {
 public:
  PolicyChange(SnapshotPtr next, SnapshotPtr old) : new_(std::move(next)), old_(std::move(old)) {}
  const SnapshotPtr& New() const { return new_; }
  const SnapshotPtr& Old() const { return old_; }

  // Whether key's value or error differs: both with errors (whatever they
  // say) is no change, exactly one is; then values compare by type and
  // content (lists element by element). A missing snapshot or key reads as
  // not configured.
  bool HasChanged(const Key& key) const override;
  // True as soon as one key has changed; false for none.
  bool HasChangedAnyOf(const std::vector<Key>& keys) const override;

 private:
  SnapshotPtr new_;
  SnapshotPtr old_;
};

using PolicyChangeCallback = std::function<void(const PolicyChange&)>;

// A policy's change callbacks. Thread-safe.
class PolicyChangeCallbacks {
 public:
  // Files cb; the returned function removes it (any number of times).
  std::function<void()> Register(PolicyChangeCallback cb);
  // Runs every callback with one change, each on a task of its own, and
  // returns once all have returned; callbacks run concurrently.
  void Invoke(SnapshotPtr next, SnapshotPtr old);
  // Drops every callback.
  void Close();

 private:
  // Shared with the removal functions, which may outlive the policy.
  struct State {
    platform::Mutex mu;
    set::HandleSet<std::shared_ptr<const PolicyChangeCallback>> cbs GUARDED_BY(mu);
  };
  const std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace vd::syspolicy::rsop
