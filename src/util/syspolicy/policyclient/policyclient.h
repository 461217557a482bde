// The policy client: the one interface through which the node backend and
// the web management client ask for policy settings. In this system the
// client is always the no-policy client, which answers every query with
// the caller's default.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "util/syspolicy/setting/types.h"

namespace vd::syspolicy::setting {
class Snapshot;
}

namespace vd::syspolicy::policyclient {

using setting::Key;

// What changed, handed to change callbacks.
class PolicyChange {
 public:
  virtual ~PolicyChange() = default;
  virtual bool HasChanged(const Key& key) const = 0;
  virtual bool HasChangedAnyOf(const std::vector<Key>& keys) const = 0;
};

template <class T>
using Answer = std::pair<T, platform::Error>;

// Thread-safe.
class Client {
 public:
  virtual ~Client() = default;
  virtual Answer<bool> GetBoolean(const Key& key, bool def) const = 0;
  virtual Answer<platform::Duration> GetDuration(const Key& key, platform::Duration def) const = 0;
  // The policy for a policy user identity; may be null.
  virtual Answer<std::shared_ptr<const setting::Snapshot>> GetPolicySnapshot(std::string_view identity) const = 0;
  virtual Answer<setting::PreferenceOption> GetPreferenceOption(const Key& key,
                                                                setting::PreferenceOption def) const = 0;
  virtual Answer<std::string> GetString(const Key& key, std::string def) const = 0;
  virtual Answer<std::vector<std::string>> GetStringArray(const Key& key, std::vector<std::string> def) const = 0;
  virtual Answer<uint64_t> GetUint64(const Key& key, uint64_t def) const = 0;
  virtual Answer<setting::Visibility> GetVisibility(const Key& key) const = 0;
  // Whether any of the keys is configured.
  virtual Answer<bool> HasAnyOf(const std::vector<Key>& keys) const = 0;
  // Registers cb for changes of the identity's policy (the backend passes an
  // empty identity); the returned function unregisters it and may be
  // called any number of times.
  virtual Answer<std::function<void()>> RegisterChangeCallback(
      std::string_view identity, std::function<void(const PolicyChange&)> cb) const = 0;
  virtual void SetDebugLoggingEnabled(bool on) const = 0;
};

// Answers every getter with its default and no error, HasAnyOf with false,
// the snapshot with null, the visibility with "show"; never calls change
// callbacks. Stateless.
class NoPolicyClient final : public Client {
 public:
  Answer<bool> GetBoolean(const Key&, bool def) const override { return {def, {}}; }
  Answer<platform::Duration> GetDuration(const Key&, platform::Duration def) const override { return {def, {}}; }
  Answer<std::shared_ptr<const setting::Snapshot>> GetPolicySnapshot(std::string_view) const override {
    return {nullptr, {}};
  }
  Answer<setting::PreferenceOption> GetPreferenceOption(const Key&, setting::PreferenceOption def) const override {
    return {def, {}};
  }
  Answer<std::string> GetString(const Key&, std::string def) const override { return {std::move(def), {}}; }
  Answer<std::vector<std::string>> GetStringArray(const Key&, std::vector<std::string> def) const override {
    return {std::move(def), {}};
  }
  Answer<uint64_t> GetUint64(const Key&, uint64_t def) const override { return {def, {}}; }
  Answer<setting::Visibility> GetVisibility(const Key&) const override {
    return {setting::Visibility(setting::Visibility::kVisible), {}};
  }
  Answer<bool> HasAnyOf(const std::vector<Key>&) const override { return {false, {}}; }
  Answer<std::function<void()>> RegisterChangeCallback(std::string_view,
                                                       std::function<void(const PolicyChange&)>) const override {
    return {[] {}, {}};
  }
  void SetDebugLoggingEnabled(bool) const override {}
};

// The process's policy client: the no-policy client, never replaced in
// this system (tests get it too).
const Client& Get();

}  // namespace vd::syspolicy::policyclient
