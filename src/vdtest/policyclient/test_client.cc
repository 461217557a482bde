/*
 * Runs a test-filled store through the real policy merge and answers the client interface from the
 * resulting snapshot. Construction goes in order: definitions, source, device policy; destruction
 * closes the policy before it takes the source out. Changes are written to the store first and
 * then pulled in by reload(), so a getter called afterwards reads the new snapshot. The typed
 * getters share get(), which sorts an item into value, default or error. When no policy could be
 * made, policy_ stays null: getters fall back to defaults and RegisterChangeCallback returns an
 * error.
 */
#include "vdtest/policyclient/test_client.h"

#include <gtest/gtest.h>

#include "platform/fmt/fmt.h"
#include "util/syspolicy/setting/definition.h"
#include "util/syspolicy/source/source.h"

namespace vd::vdtest {

namespace {

namespace setting = syspolicy::setting;
using setting::Definition;
using setting::Scope;
using setting::Type;

// The settings the backend and the local API read, registered before the
// first reader asks for the definitions.
void registerDefinitions() {
  // The function-local static runs the lambda on the first call in the process and makes
  // concurrent callers wait for it, so a second client does not register the same keys again.
  static const bool once = [] {
    const std::vector<std::pair<const char*, Type>> defs = {
        {"LoginURL", Type::kString},
        {"Veldnet", Type::kString},
        {"Hostname", Type::kString},
        {"ExitNodeID", Type::kString},
        {"ExitNodeIP", Type::kString},
        {"AuthKey", Type::kString},
        {"AlwaysOn.Enabled", Type::kBoolean},
        {"AlwaysOn.OverrideWithReason", Type::kBoolean},
        {"ExitNode.AllowOverride", Type::kBoolean},
        {"AllowVeldrosindRestart", Type::kBoolean},
        {"AllowedSuggestedExitNodes", Type::kStringList},
        {"ReconnectAfter", Type::kDuration},
        {"AllowIncomingConnections", Type::kPreferenceOption},
        {"UnattendedMode", Type::kPreferenceOption},
        {"ExitNodeAllowLANAccess", Type::kPreferenceOption},
        {"UseVeldrosinDNSSettings", Type::kPreferenceOption},
        {"UseVeldrosinSubnets", Type::kPreferenceOption},
        {"CheckUpdates", Type::kPreferenceOption},
        {"InstallUpdates", Type::kPreferenceOption},
        {"AdvertiseExitNode", Type::kPreferenceOption},
    };
    for (const auto& [key, type] : defs) {
      EXPECT_TRUE(setting::Register(std::make_shared<Definition>(key, Scope::kDevice, type)))
          << "the definitions were read before the test policy client registered " << key;
    }
    return true;
  }();
  (void)once;
}

}  // namespace

TestPolicyClient::TestPolicyClient() {
  registerDefinitions();
  unregister_source_ = syspolicy::rsop::RegisterSource(
      std::make_shared<syspolicy::source::Source>("test", setting::PolicyScope::Device(), store_));
  // The clock override is global to rsop and is wanted only while PolicyFor makes the policy;
  // clearing it straight after keeps this client's clock out of policies made later.
  syspolicy::rsop::SetClockForTest(clock_);
  auto p = syspolicy::rsop::PolicyFor(setting::PolicyScope::Device());
  syspolicy::rsop::SetClockForTest(nullptr);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(p.ok()) << p.error().Message();
  if (p.ok()) policy_ = *p;
}

TestPolicyClient::~TestPolicyClient() {
  if (policy_) {
    policy_->Close();
    // A policy for the device scope made later must not find this one.
    policy_->Done().Wait();
  }
  // Withdrawn only after the wait, when the policy is done with the source. The check avoids
  // calling an empty std::function, which would throw.
  if (unregister_source_) unregister_source_();
}

std::shared_ptr<const syspolicy::policyclient::Client> TestPolicyClient::Shared() const {
  // The empty deleter leaves lifetime with the test: no copy of this pointer keeps the client
  // alive, so the client must outlive them all.
  return std::shared_ptr<const syspolicy::policyclient::Client>(this, [](const syspolicy::policyclient::Client*) {});
}

void TestPolicyClient::reload() {
  if (!policy_) return;
  auto r = policy_->Reload();
  EXPECT_TRUE(r.ok()) << r.error().Message();
}

void TestPolicyClient::Set(const std::map<Key, TestStore::Value>& values) {
  // The store's own change callbacks run inside SetMany, before the explicit reload.
  store_->SetMany(values);
  reload();
}

void TestPolicyClient::Delete(const Key& key) {
  store_->Delete(key);
  reload();
}

void TestPolicyClient::SetError(const Key& key, platform::Error err) {
  store_->SetError(key, std::move(err));
  reload();
}

template <class T>
TestPolicyClient::Answer<T> TestPolicyClient::get(const Key& key, T def) const {
  auto snap = policy_ ? policy_->Get() : nullptr;
  if (!snap) return {std::move(def), {}};
  auto [v, err] = snap->GetErr(key);
  // These two errors mean "no value" and must be tested before the general check below, which
  // would hand them to the caller as failures.
  if (platform::Is(err, setting::ErrNotConfigured) || platform::Is(err, setting::ErrNoSuchKey)) {
    return {std::move(def), {}};
  }
  if (err) return {std::move(def), err};
  if (!v) return {std::move(def), {}};
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // A snapshot holds string lists as a json List, not a vector, so this type needs its own
    // branch to unpack it.
    if (const auto* list = std::get_if<platform::json::List<std::string>>(&*v)) return {list->vec(), {}};
  } else {
    // The type must match exactly, nothing is converted: GetUint64 with default 5 on an item
    // holding the string "7" gives 5 and ErrTypeMismatch.
    if (const T* got = std::get_if<T>(&*v)) return {*got, {}};
  }
  return {std::move(def), setting::ErrTypeMismatch};
}

TestPolicyClient::Answer<bool> TestPolicyClient::GetBoolean(const Key& key, bool def) const { return get(key, def); }

TestPolicyClient::Answer<platform::Duration> TestPolicyClient::GetDuration(const Key& key,
                                                                          platform::Duration def) const {
  return get(key, def);
}

TestPolicyClient::Answer<std::shared_ptr<const setting::Snapshot>> TestPolicyClient::GetPolicySnapshot(
    std::string_view) const {
  // Without a policy the snapshot is null and the error is empty, so callers must test the
  // pointer.
  return {policy_ ? policy_->Get() : nullptr, {}};
}

TestPolicyClient::Answer<setting::PreferenceOption> TestPolicyClient::GetPreferenceOption(
    const Key& key, setting::PreferenceOption def) const {
  return get(key, def);
}

TestPolicyClient::Answer<std::string> TestPolicyClient::GetString(const Key& key, std::string def) const {
  return get(key, std::move(def));
}

TestPolicyClient::Answer<std::vector<std::string>> TestPolicyClient::GetStringArray(
    const Key& key, std::vector<std::string> def) const {
  return get(key, std::move(def));
}

TestPolicyClient::Answer<uint64_t> TestPolicyClient::GetUint64(const Key& key, uint64_t def) const {
  return get(key, def);
}

TestPolicyClient::Answer<setting::Visibility> TestPolicyClient::GetVisibility(const Key& key) const {
  return get(key, setting::Visibility(setting::Visibility::kVisible));
}

TestPolicyClient::Answer<bool> TestPolicyClient::HasAnyOf(const std::vector<Key>& keys) const {
  auto snap = policy_ ? policy_->Get() : nullptr;
  if (!snap) return {false, {}};
  // The first key with a value or a real error decides. For {unset, failed, set} the answer is
  // false with the second key's error; with the last two swapped it is true. An empty list gives
  // false.
  for (const Key& k : keys) {
    auto [v, err] = snap->GetErr(k);
    if (platform::Is(err, setting::ErrNotConfigured) || platform::Is(err, setting::ErrNoSuchKey)) continue;
    if (err) return {false, err};
    if (v) return {true, {}};
  }
  return {false, {}};
}

TestPolicyClient::Answer<std::function<void()>> TestPolicyClient::RegisterChangeCallback(
    std::string_view, std::function<void(const syspolicy::policyclient::PolicyChange&)> cb) const {
  // The function returned here is null, so the error must be checked before calling it.
  if (!policy_) return {nullptr, platform::NewError("no policy")};
  return {policy_->RegisterChangeCallback(
              [cb = std::move(cb)](const syspolicy::rsop::PolicyChange& change) { cb(change); }),
          {}};
}

}  // namespace vd::vdtest
