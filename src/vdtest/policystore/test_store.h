// TestStore: a policy store for tests that is lockable, changeable,
// expirable and closable, with values set by the test.
//
//   auto store = std::make_shared<vdtest::TestStore>();
//   store->Set("AlwaysOn.Enabled", true);            // tells the change callbacks
//   store->SetError("LogSCMInteractions", NewError("access denied"));
//   auto reader = source::Reader::New(store, origin);
//   store->Expire();                                 // raises Done
//
// It is strict about the reader's contract: a read, or an Unlock, by a
// thread that does not hold the store's lock is a test failure, and so is
// any call after Close. Failures of Lock, RegisterChangeCallback and Close
// can be injected. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/chan/event.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "util/syspolicy/source/store.h"

namespace vd::vdtest {

class TestStore final : public syspolicy::source::Store,
                        public syspolicy::source::Lockable,
                        public syspolicy::source::Changeable,
                        public syspolicy::source::Expirable,
                        public syspolicy::source::Closable {
 public:
  using Key = syspolicy::setting::Key;
  using Value = std::variant<bool, uint64_t, std::string, std::vector<std::string>>;
  template <class T>
  using Read = syspolicy::source::Read<T>;

  // Sets a value (replacing a value or an error of the key), then calls
  // every change callback, outside the store's locks.
  void Set(const Key& key, Value v);
  // Several changes, then one round of change callbacks.
  void SetMany(const std::map<Key, Value>& values);
  // Reads of key fail with err (and return no value).
  void SetError(const Key& key, platform::Error err);
  void Delete(const Key& key);
  // Calls every change callback, as the store would for a change it made.
  void NotifyChange();
  // Raises Done.
  void Expire() { done_.Set(); }

  void FailLock(platform::Error err);
  void FailRegister(platform::Error err);
  void FailClose(platform::Error err);

  // Counts of what the reader did.
  int Reads() const { return reads_.load(); }
  int Locks() const { return locks_.load(); }
  int Closes() const { return closes_.load(); }
  // Change callbacks registered and not unregistered.
  size_t Callbacks() const;

  Read<bool> ReadBoolean(const Key& key) override;
  Read<std::string> ReadString(const Key& key) override;
  Read<std::vector<std::string>> ReadStringArray(const Key& key) override;
  Read<uint64_t> ReadUInt64(const Key& key) override;
  platform::Error Lock() override;
  void Unlock() override;
  platform::Result<std::function<void()>> RegisterChangeCallback(std::function<void()> cb) override;
  platform::Event& Done() override { return done_; }
  platform::Error Close() override;

 private:
  template <class T>
  Read<T> ReadAs(const Key& key);
  void CheckHeld(const char* what) const;

  // The store's own lock, taken by Lock and released by Unlock (a plain
  // mutex: the reader holds it across calls).
  std::mutex store_lock_;
  std::atomic<std::thread::id> holder_{};

  mutable platform::Mutex mu_;
  std::map<Key, Value> values_ GUARDED_BY(mu_);
  std::map<Key, platform::Error> errors_ GUARDED_BY(mu_);
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  uint64_t next_callback_ GUARDED_BY(mu_) = 0;
  platform::Error lock_err_ GUARDED_BY(mu_);
  platform::Error register_err_ GUARDED_BY(mu_);
  platform::Error close_err_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;

  std::atomic<int> reads_{0};
  std::atomic<int> locks_{0};
  std::atomic<int> closes_{0};
  platform::Event done_;
};

}  // namespace vd::vdtest
