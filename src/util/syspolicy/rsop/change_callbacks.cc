/*
 * Compares two snapshots key by key and tells registered callbacks about the pair. Invoke wraps
 * both snapshots in one immutable change object that its tasks share; keys are compared only when
 * a callback asks.
 */
#include "util/syspolicy/rsop/change_callbacks.h"

#include <utility>

#include "platform/log/bug.h"
#include "platform/task/task.h"
#include "util/syspolicy/loggerx/loggerx.h"

namespace vd::syspolicy::rsop {

using platform::MutexLock;
using setting::RawValue;

namespace {

using Value = std::optional<RawValue::Value>;
using StringList = platform::json::List<std::string>;

std::pair<Value, platform::Error> Lookup(const SnapshotPtr& s, const Key& key) {
  if (!s) return {std::nullopt, setting::ErrNotConfigured};
  return s->GetErr(key);
}

bool ListsDiffer(const StringList& a, const Value& old) {
  if (!old) return true;
  // Null when the old value is of another kind, which counts as a difference. Order matters too:
  // {"a", "b"} differs from {"b", "a"}.
  const StringList* b = std::get_if<StringList>(&*old);
  if (!b || a.size() != b->size()) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != (*b)[i]) return true;
  }
  return false;
}

}  // namespace

bool PolicyChange::HasChanged(const Key& key) const {
  const auto [next, next_err] = Lookup(new_, key);
  const auto [old, old_err] = Lookup(old_, key);
  if (next_err && old_err) return false;
  if (next_err || old_err) return true;
  // No error but no value either. It is logged, and counts as unchanged only if the old side is
  // just as empty.
  if (!next) {
    // The value came from the policy store.
    platform::log::PeerBug(loggerx::Printf(), "syspolicy.unsupportedValue", "%q has an unsupported value type: %s", key,
                           "<nil>");
    return next != old;
  }
  if (const auto* list = std::get_if<StringList>(&*next)) return ListsDiffer(*list, old);
  // The scalar kinds: another kind, or another value.
  return !old || old->index() != next->index() || *old != *next;
}

bool PolicyChange::HasChangedAnyOf(const std::vector<Key>& keys) const {
  for (const Key& k : keys) {
    if (HasChanged(k)) return true;
  }
  return false;
}

std::function<void()> PolicyChangeCallbacks::Register(PolicyChangeCallback cb) {
  MutexLock lock(st_->mu);
  // Held by shared pointer so that a task started by Invoke keeps its callback alive even if it is
  // removed meanwhile.
  const set::Handle h = st_->cbs.Add(std::make_shared<const PolicyChangeCallback>(std::move(cb)));
  return [st = st_, h] {
    MutexLock lock(st->mu);
    st->cbs.Delete(h);
  };
}

void PolicyChangeCallbacks::Invoke(SnapshotPtr next, SnapshotPtr old) {
  auto change = std::make_shared<const PolicyChange>(std::move(next), std::move(old));
  platform::WaitGroup wg;
  {
    MutexLock lock(st_->mu);
    for (const auto& [_, cb] : st_->cbs) {
      wg.Go([cb = cb, change] { (*cb)(*change); });
    }
  }
  // Outside the lock: a callback may register or remove callbacks.
  wg.Wait();
}

void PolicyChangeCallbacks::Close() {
  MutexLock lock(st_->mu);
  // Tasks already started hold their own references and still run.
  st_->cbs = {};
}

}  // namespace vd::syspolicy::rsop
