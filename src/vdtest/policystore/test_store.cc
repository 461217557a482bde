/*
 * Keeps values, injected errors and callbacks in maps under mu_, while the lock a reader takes is
 * a separate mutex whose owner is noted in holder_. The typed reads go through ReadAs, which
 * checks that ownership and then looks in the maps. Setters take only mu_, so a test can change
 * values while a reader holds the store.
 */
#include "vdtest/policystore/test_store.h"

#include <gtest/gtest.h>

#include "platform/fmt/fmt.h"
#include "util/syspolicy/setting/types.h"

namespace vd::vdtest {

using platform::Error;
using platform::MutexLock;
namespace setting = syspolicy::setting;

void TestStore::Set(const Key& key, Value v) { SetMany({{key, std::move(v)}}); }

void TestStore::SetMany(const std::map<Key, Value>& values) {
  {
    MutexLock lock(mu_);
    for (const auto& [k, v] : values) {
      // ReadAs looks in errors_ first, so an error left here would hide the new value.
      errors_.erase(k);
      values_.insert_or_assign(k, v);
    }
  }
  NotifyChange();
}

void TestStore::SetError(const Key& key, Error err) {
  {
    MutexLock lock(mu_);
    values_.erase(key);
    errors_.insert_or_assign(key, std::move(err));
  }
  NotifyChange();
}

void TestStore::Delete(const Key& key) {
  {
    MutexLock lock(mu_);
    values_.erase(key);
    errors_.erase(key);
  }
  NotifyChange();
}

void TestStore::NotifyChange() {
  // Copied under mu_ and run without it, so a callback can read, register or unregister without
  // deadlock. One unregistered after the copy still runs in this round.
  std::vector<std::function<void()>> cbs;
  {
    MutexLock lock(mu_);
    for (const auto& [_, cb] : callbacks_) cbs.push_back(cb);
  }
  for (const auto& cb : cbs) cb();
}

void TestStore::FailLock(Error err) {
  MutexLock lock(mu_);
  lock_err_ = std::move(err);
}

void TestStore::FailRegister(Error err) {
  MutexLock lock(mu_);
  register_err_ = std::move(err);
}

void TestStore::FailClose(Error err) {
  MutexLock lock(mu_);
  close_err_ = std::move(err);
}

size_t TestStore::Callbacks() const {
  MutexLock lock(mu_);
  return callbacks_.size();
}

void TestStore::CheckHeld(const char* what) const {
  if (holder_.load() != std::this_thread::get_id()) ADD_FAILURE() << what << " without the store's lock";
  MutexLock lock(mu_);
  if (closed_) ADD_FAILURE() << what << " after Close";
}

template <class T>
TestStore::Read<T> TestStore::ReadAs(const Key& key) {
  // CheckHeld takes and releases mu_ itself, so it comes before the lock. It records a failure but
  // does not stop the read.
  CheckHeld("a read");
  reads_++;
  MutexLock lock(mu_);
  if (auto it = errors_.find(key); it != errors_.end()) return {T{}, it->second};
  auto it = values_.find(key);
  if (it == values_.end()) return {T{}, setting::ErrNoSuchKey};
  if (const T* v = std::get_if<T>(&it->second)) return {*v, Error()};
  return {T{}, platform::Errorf("%w: %q is not of the type read", setting::ErrTypeMismatch, key)};
}

TestStore::Read<bool> TestStore::ReadBoolean(const Key& key) { return ReadAs<bool>(key); }
TestStore::Read<std::string> TestStore::ReadString(const Key& key) { return ReadAs<std::string>(key); }
TestStore::Read<std::vector<std::string>> TestStore::ReadStringArray(const Key& key) {
  return ReadAs<std::vector<std::string>>(key);
}
TestStore::Read<uint64_t> TestStore::ReadUInt64(const Key& key) { return ReadAs<uint64_t>(key); }

Error TestStore::Lock() {
  {
    MutexLock lock(mu_);
    if (closed_) ADD_FAILURE() << "Lock after Close";
    // Returns before store_lock_ is taken, so a caller that gets this error must not call Unlock.
    if (lock_err_) return lock_err_;
  }
  // Waits with mu_ already released; the current holder needs mu_ for its reads and could
  // otherwise never finish and unlock.
  store_lock_.lock();
  holder_.store(std::this_thread::get_id());
  locks_++;
  return Error();
}

void TestStore::Unlock() {
  if (holder_.load() != std::this_thread::get_id()) {
    ADD_FAILURE() << "Unlock without the store's lock";
    return;
  }
  // Cleared while the mutex is still held; done after the unlock, it could wipe the id of the next
  // holder.
  holder_.store(std::thread::id());
  store_lock_.unlock();
}

platform::Result<std::function<void()>> TestStore::RegisterChangeCallback(std::function<void()> cb) {
  MutexLock lock(mu_);
  if (register_err_) return register_err_;
  // Ids are not reused, so calling an unregister function twice cannot remove a later callback.
  const uint64_t id = ++next_callback_;
  callbacks_.emplace(id, std::move(cb));
  return std::function<void()>([this, id] {
    MutexLock lock(mu_);
    callbacks_.erase(id);
  });
}

Error TestStore::Close() {
  closes_++;
  MutexLock lock(mu_);
  if (closed_) ADD_FAILURE() << "Close twice";
  // An injected failure leaves closed_ false, so a retry is not reported as a second Close, though
  // closes_ counts both.
  if (close_err_) return close_err_;
  closed_ = true;
  return Error();
}

}  // namespace vd::vdtest
