// What the control client's tests share (a library of the tests only):
// options that reach a test control server, a recording observer that
// applies updates as the node backend does, and a dial-plan holder.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/controlclient/auto.h"
#include "control/controlclient/options.h"
#include "control/controlclient/status.h"
#include "net/netmon/monitor.h"
#include "net/vddial/vddial.h"
#include "platform/net/dial.h"
#include "platform/sync/mutex.h"
#include "types/netmap/nodemut.h"

namespace vd::controlclient::testing {

// A log that tests search.
class Lines {
 public:
  logger::Logf logf() {
    return logger::Logf::FromLines([this](std::string_view l) {
      platform::MutexLock lock(mu_);
      v_.emplace_back(l);
    });
  }
  size_t Count(std::string_view needle) {
    platform::MutexLock lock(mu_);
    return static_cast<size_t>(
        std::count_if(v_.begin(), v_.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  std::vector<std::string> With(std::string_view needle) {
    platform::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : v_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  platform::Mutex mu_;
  std::vector<std::string> v_ GUARDED_BY(mu_);
};

// Options for one node at a server URL: plain TCP dials, a static network
// monitor, host information with a log ID and the host name.
inline Options NodeOptions(const std::string& url, const std::string& hostname) {
  Options o;
  o.ServerURL = url;
  const key::MachinePrivate machine = key::NewMachine();
  o.GetMachinePrivateKey = [machine]() -> platform::Result<key::MachinePrivate> { return machine; };
  auto d = std::make_shared<vddial::Dialer>();
  d->SetNetMon(netmon::Monitor::NewStatic());
  d->sysDial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
    return platform::net::Dial(ctx, network, addr);
  };
  o.Dialer = d;
  auto hi = std::make_shared<veldcfg::Hostinfo>();
  hi->Hostname = hostname;
  hi->BackendLogID = "log-" + hostname;
  o.Hostinfo = hi;
  return o;
}

// Observes as the node backend does: statuses are recorded; the optional
// updates are applied to the last full network map (refused while there is
// none; empty profile sets are taken at once).
class Observer final : public controlclient::Observer,
                       public NetmapDeltaUpdater,
                       public PacketFilterUpdater,
                       public UserProfileUpdater {
 public:
  void SetControlClientStatus(Client*, const Status& s) override {
    platform::MutexLock lock(mu_);
    statuses_.push_back(s);
    if (s.NetMap) {
      view_ = std::make_shared<netmap::NetworkMap>(*s.NetMap);
      ++full_;
    }
  }
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>& muts) override;
  bool UpdatePacketFilter(std::shared_ptr<const platform::json::List<veldcfg::FilterRule>> rules,
                          std::shared_ptr<const std::vector<filtertype::Match>> parsed) override {
    platform::MutexLock lock(mu_);
    if (!view_) return false;
    auto next = std::make_shared<netmap::NetworkMap>(*view_);
    next->PacketFilterRules = *rules;
    next->PacketFilter = parsed;
    view_ = next;
    return true;
  }
  bool UpdateUserProfiles(const std::map<veldcfg::UserID, veldcfg::UserProfileView>& profiles) override {
    platform::MutexLock lock(mu_);
    if (profiles.empty()) return true;
    if (!view_) return false;
    auto next = std::make_shared<netmap::NetworkMap>(*view_);
    for (const auto& [id, p] : profiles) next->UserProfiles[id] = p;
    view_ = next;
    return true;
  }

  std::vector<Status> Statuses() {
    platform::MutexLock lock(mu_);
    return statuses_;
  }
  // The network map as the backend would hold it.
  std::shared_ptr<const netmap::NetworkMap> View() {
    platform::MutexLock lock(mu_);
    return view_;
  }
  int FullMaps() {
    platform::MutexLock lock(mu_);
    return full_;
  }
  std::vector<std::vector<netmap::NodeMutationPtr>> Deltas() {
    platform::MutexLock lock(mu_);
    return deltas_;
  }
  // Waits until some status satisfies pred; returns it (none after the
  // time-out).
  std::optional<Status> WaitStatus(const std::function<bool(const Status&)>& pred);
  // Waits until the view has exactly these peers, by host name.
  bool WaitPeers(std::vector<std::string> want);

 private:
  platform::Mutex mu_;
  std::vector<Status> statuses_ GUARDED_BY(mu_);
  std::shared_ptr<const netmap::NetworkMap> view_ GUARDED_BY(mu_);
  int full_ GUARDED_BY(mu_) = 0;
  std::vector<std::vector<netmap::NodeMutationPtr>> deltas_ GUARDED_BY(mu_);
};

// A policy client with string settings of the test's own; every other
// question gets its default.
class StringPolicy final : public syspolicy::policyclient::Client {
 public:
  template <class T>
  using Answer = syspolicy::policyclient::Answer<T>;
  using Key = syspolicy::policyclient::Key;
  explicit StringPolicy(std::map<std::string, std::string> strings) : strings_(std::move(strings)) {}

  Answer<std::string> GetString(const Key& key, std::string def) const override {
    auto it = strings_.find(key);
    return {it == strings_.end() ? std::move(def) : it->second, {}};
  }
  Answer<bool> GetBoolean(const Key& k, bool def) const override { return none_.GetBoolean(k, def); }
  Answer<platform::Duration> GetDuration(const Key& k, platform::Duration def) const override {
    return none_.GetDuration(k, def);
  }
  Answer<std::shared_ptr<const syspolicy::setting::Snapshot>> GetPolicySnapshot(std::string_view id) const override {
    return none_.GetPolicySnapshot(id);
  }
  Answer<syspolicy::setting::PreferenceOption> GetPreferenceOption(
      const Key& k, syspolicy::setting::PreferenceOption def) const override {
    return none_.GetPreferenceOption(k, def);
  }
  Answer<std::vector<std::string>> GetStringArray(const Key& k, std::vector<std::string> def) const override {
    return none_.GetStringArray(k, std::move(def));
  }
  Answer<uint64_t> GetUint64(const Key& k, uint64_t def) const override { return none_.GetUint64(k, def); }
  Answer<syspolicy::setting::Visibility> GetVisibility(const Key& k) const override { return none_.GetVisibility(k); }
  Answer<bool> HasAnyOf(const std::vector<Key>& keys) const override { return none_.HasAnyOf(keys); }
  Answer<std::function<void()>> RegisterChangeCallback(
      std::string_view id, std::function<void(const syspolicy::policyclient::PolicyChange&)> cb) const override {
    return none_.RegisterChangeCallback(id, std::move(cb));
  }
  void SetDebugLoggingEnabled(bool on) const override { none_.SetDebugLoggingEnabled(on); }

 private:
  const std::map<std::string, std::string> strings_;
  const syspolicy::policyclient::NoPolicyClient none_;
};

// The backend's holder of control's dial plan.
class DialPlanner final : public ControlDialPlanner {
 public:
  std::shared_ptr<const veldcfg::ControlDialPlan> Load() override {
    platform::MutexLock lock(mu_);
    return plan_;
  }
  void Store(std::shared_ptr<const veldcfg::ControlDialPlan> plan) override {
    platform::MutexLock lock(mu_);
    plan_ = std::move(plan);
  }

 private:
  platform::Mutex mu_;
  std::shared_ptr<const veldcfg::ControlDialPlan> plan_ GUARDED_BY(mu_);
};

}  // namespace vd::controlclient::testing
