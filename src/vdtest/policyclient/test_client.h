// TestPolicyClient: a policy client that answers from a real resultant
// policy (the device scope's), whose one source is a TestStore the test
// fills. The setting definitions the backend reads are registered once per
// process, before the first reader needs them.
//
//   vdtest::TestPolicyClient polc;
//   sys->Set(polc.Shared());
//   polc.Set({{"ExitNodeID", "nExit1"}});   // read, merged, callbacks run
//   ...
//   polc.Delete("ExitNodeID");
//
// Set and Delete return once the policy has the new settings and every
// change callback has returned. The policy's own reload timers run on a
// clock that never moves, so nothing reloads behind the test's back.
// Getters answer a configured value, the default for a setting that is not
// configured, and the default with the item's error for one whose read
// failed (or "type mismatch"). Every identity gets the device policy.
// Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/syspolicy/policyclient/policyclient.h"
#include "util/syspolicy/rsop/rsop.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/policystore/test_store.h"

namespace vd::vdtest {

class TestPolicyClient final : public syspolicy::policyclient::Client {
 public:
  using Key = syspolicy::setting::Key;
  template <class T>
  using Answer = syspolicy::policyclient::Answer<T>;

  TestPolicyClient();
  // Closes the policy (waiting until it has) and takes the source out.
  ~TestPolicyClient() override;
  TestPolicyClient(const TestPolicyClient&) = delete;
  TestPolicyClient& operator=(const TestPolicyClient&) = delete;

  // A pointer for the registry that does not own the client.
  std::shared_ptr<const syspolicy::policyclient::Client> Shared() const;
  TestStore& Store() { return *store_; }

  // Changes the store, then reloads the policy and waits for its callbacks.
  void Set(const std::map<Key, TestStore::Value>& values);
  void Delete(const Key& key);
  void SetError(const Key& key, platform::Error err);
  // The last value given to SetDebugLoggingEnabled.
  bool DebugLogging() const { return debug_.load(); }

  Answer<bool> GetBoolean(const Key& key, bool def) const override;
  Answer<platform::Duration> GetDuration(const Key& key, platform::Duration def) const override;
  Answer<std::shared_ptr<const syspolicy::setting::Snapshot>> GetPolicySnapshot(std::string_view) const override;
  Answer<syspolicy::setting::PreferenceOption> GetPreferenceOption(
      const Key& key, syspolicy::setting::PreferenceOption def) const override;
  Answer<std::string> GetString(const Key& key, std::string def) const override;
  Answer<std::vector<std::string>> GetStringArray(const Key& key, std::vector<std::string> def) const override;
  Answer<uint64_t> GetUint64(const Key& key, uint64_t def) const override;
  Answer<syspolicy::setting::Visibility> GetVisibility(const Key& key) const override;
  Answer<bool> HasAnyOf(const std::vector<Key>& keys) const override;
  Answer<std::function<void()>> RegisterChangeCallback(
      std::string_view, std::function<void(const syspolicy::policyclient::PolicyChange&)> cb) const override;
  void SetDebugLoggingEnabled(bool on) const override { debug_.store(on); }

 private:
  void reload();
  template <class T>
  Answer<T> get(const Key& key, T def) const;

  const std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  const std::shared_ptr<TestStore> store_ = std::make_shared<TestStore>();
  std::function<void()> unregister_source_;
  std::shared_ptr<syspolicy::rsop::Policy> policy_;
  mutable std::atomic<bool> debug_{false};
};

}  // namespace vd::vdtest
