// The health tracker: collects facts that the node's components report about
// themselves, turns them into warnings (instances of Warnables, warnable.h),
// and publishes every change of a visible warning on the node's event bus as
// a Change.
//
// Tracker is a handle: copies share one tracker, and the default-constructed
// (absent) Tracker is allowed everywhere — every operation on it does nothing
// and returns zero values (under CI it also writes a warning with a stack
// dump to standard error). NewTracker makes a real one on a bus.
//
// Locking: one lock per tracker guards all its state; every operation and
// every timer callback runs under it, and events are published while it is
// held, so subscribers see the changes in the order they were made (a
// publish waits only until the bus's router takes the event, never for a
// subscriber). The tracker calls nothing else back, so its lock comes after
// the locks of the components that report to it. Callers must not call back
// into the tracker from a check function they hand it (SetIPForwardingCheck),
// which runs under the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "health/warnable.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "types/opt/opt.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "vdtime/clock.h"
#include "veldcfg/control.h"
#include "veldcfg/derpmap.h"

namespace vd::health {

struct UnhealthyStateAction {
  std::string URL;
  std::string Label;
  VD_JSON_RECORD(UnhealthyStateAction, (URL), (Label))
};

// One warning as clients see it.
struct UnhealthyState {
  health::WarnableCode WarnableCode;
  health::Severity Severity;
  std::string Title;
  std::string Text;
  std::optional<platform::Time> BrokenSince;
  platform::json::Map<std::string, std::string> Args;
  platform::json::List<health::WarnableCode> DependsOn;
  bool ImpactsConnectivity = false;
  std::optional<UnhealthyStateAction> PrimaryAction;
  std::string ETag;

  VD_JSON_RECORD(UnhealthyState, (WarnableCode), (Severity), (Title), (Text), (BrokenSince, OmitZero),
                 (Args, OmitEmpty), (DependsOn, OmitEmpty), (ImpactsConnectivity, OmitEmpty),
                 (PrimaryAction, OmitZero), (ETag, OmitEmpty))
};

// The current warnings by code; nil (JSON null) when there are none.
struct State {
  platform::json::Map<WarnableCode, UnhealthyState> Warnings;
  VD_JSON_RECORD(State, (Warnings))
};

// The bus event: a changed warning, or changed control-server messages.
// Exactly one of the two flags is set.
struct Change {
  bool ControlHealthChanged = false;
  bool WarnableChanged = false;
  const health::Warnable* Warnable = nullptr;
  // The warning's new state; absent once healthy again.
  std::shared_ptr<const health::UnhealthyState> UnhealthyState;
};

// The counters of one receive function of the peer transport. Enter and
// Exit are atomics the peer transport calls without the tracker's lock.
class ReceiveFuncStats {
 public:
  explicit ReceiveFuncStats(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  void Enter() {
    numCalls_.fetch_add(1, std::memory_order_relaxed);
    inCall_.store(true, std::memory_order_relaxed);
  }
  void Exit() { inCall_.store(false, std::memory_order_relaxed); }

 private:
  friend class TrackerImpl;
  const std::string name_;
  std::atomic<uint64_t> numCalls_{0};
  std::atomic<bool> inCall_{false};
};

class TrackerImpl;

class Tracker {
 public:
  // The absent tracker.
  Tracker() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  void SetMetricsRegistry(usermetric::Registry* reg) const;
  void ProbeLocks() const;

  void SetUnhealthy(const Warnable* w, const Args& args) const;
  void SetHealthy(const Warnable* w) const;
  bool IsUnhealthy(const Warnable* w) const;

  State CurrentState() const;
  std::vector<std::string> Strings() const;
  platform::Error OverallError() const;
  // The warnings raised now, after a fresh pass, whether a front end shows
  // them yet or not: their display delay and the warming-up period play no
  // part, but a warning behind a raised dependency stays out, as it does
  // from CurrentState. No control messages, no ETags. For callers that must
  // tell a problem as soon as the tracker knows it (a login that waits).
  State RaisedState() const;

  // Fact setters: each records its fact and, once the backend has reported
  // a state, runs the built-in checks.
  void SetIPNState(const std::string& state, bool wantRunning) const;
  void SetAnyInterfaceUp(bool up) const;
  void SetControlHealth(const std::map<std::string, veldcfg::DisplayMessage>& messages) const;
  void GotStreamedMapResponse() const;
  void SetOutOfPollNetMap() const;
  void NoteMapRequestHeard(const veldcfg::MapRequest& req) const;
  void SetRozivOdodDERPHome(int64_t region, bool homeless) const;
  void SetDERPRegionConnectedState(int64_t region, bool connected) const;
  void SetDERPRegionHealth(int64_t region, const std::string& problem) const;
  void NoteDERPRegionReceivedFrame(int64_t region) const;
  void SetDERPMap(std::shared_ptr<const veldcfg::DERPMap> dm) const;
  void SetAuthRoutineInError(const platform::Error& err) const;
  void SetLatestVersion(std::shared_ptr<const veldcfg::ClientVersion> cv) const;
  void SetAutoUpdatePrefs(bool check, opt::Bool apply) const;
  void SetRouterHealth(const platform::Error& err) const;
  void SetDNSHealth(const platform::Error& err) const;
  void SetVKAHealth(const platform::Error& err) const;
  void SetLocalLogConfigHealth(const platform::Error& err) const;
  void SetTLSConnectionError(const std::string& host, const platform::Error& err) const;
  void SetUDP4Unbound(bool unbound) const;
  void SetIPForwardingCheck(std::function<bool()> f) const;

  // Queries.
  platform::Error RouterHealth() const;
  bool GetInPollNetMap() const;
  platform::Time GetDERPRegionReceivedTime(int64_t region) const;
  bool LastNoiseDialWasRecent() const;
  std::vector<std::string> AppendWarnableDebugFlags(std::vector<std::string> flags) const;
  // The stats record of that name (created on first request); null for the
  // absent tracker.
  ReceiveFuncStats* GetReceiveFuncStats(const std::string& name) const;

 private:
  friend Tracker NewTracker(std::shared_ptr<eventbus::Bus>, std::shared_ptr<const vdtime::Clock>);
  explicit Tracker(std::shared_ptr<TrackerImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<TrackerImpl> impl_;
};

// A tracker on bus (a null bus stops the process with "no eventbus set").
// clock: the clock of every time stamp and timer; null for the real clock.
Tracker NewTracker(std::shared_ptr<eventbus::Bus> bus, std::shared_ptr<const vdtime::Clock> clock = nullptr);

// Duration text for warning arguments: "2m5s", "1h0m3s", "0s".
std::string DurationText(platform::Duration d);

// The ETag of a state: lowercase hex SHA-256 of its JSON (ETag empty) plus a
// newline.
std::string ETagOf(const UnhealthyState& s);

// Registers this package's knobs and warnables; the program's start calls it.
void Register();

}  // namespace vd::health
