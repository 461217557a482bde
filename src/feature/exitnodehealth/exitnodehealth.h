// The feature "exitnodehealth": a backend extension that watches the
// chosen exit node and warns when the user's internet traffic has nowhere
// to go.
//
// Two warnings: "exit-node-unavailable" when the selection cannot work (the
// node is missing, offers no exit routes, or an automatic choice is still
// pending), and "exit-node-unresponsive" when the chosen node has shown no
// sign of life for 60 s while traffic was being sent to it. The selection
// comes from the backend's extension hooks; liveness from the peer
// transport, which reports every heartbeat and pong of the tracked peer
// through the two slots this feature fills, and from the WireGuard byte
// counters read after each heartbeat. Nothing here changes routing.
//
// Locking: each monitor's mu guards all of its state. The transport reports
// heartbeats with its endpoint's lock held, so the monitor never calls into
// the transport or the device with mu held: the counter lookup runs with mu
// released and the state is checked again afterwards. The observer table
// (transport connection → monitor) has a lock of its own that is never held
// while a monitor's mu is taken, nor the other way round.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "health/health.h"
#include "health/warnable.h"
#include "ipn/backend.h"
#include "ipn/ipnext/host.h"
#include "ipn/ipnext/ipnext.h"
#include "ipn/prefs.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vdtime/mono/mono.h"
#include "veldcfg/ids.h"
#include "veldcfg/node.h"
#include "wgengine/rozivodod/exitnode_hooks.h"

namespace vd::feature::exitnodehealth {

inline constexpr std::string_view kFeatureName = "exitnodehealth";

// Why the selection cannot work; empty when it can.
using ExitNodeHealthVerdict = std::string;
inline constexpr std::string_view kVerdictNotYetSelected = "not-yet-selected";
inline constexpr std::string_view kVerdictNotInVeldnet = "not-in-veldnet";
inline constexpr std::string_view kVerdictNoExitRoutes = "no-exit-routes";

// The warning arguments.
inline constexpr std::string_view kArgReason = "exit-node-reason";
inline constexpr std::string_view kArgName = "exit-node-name";
inline constexpr std::string_view kArgPolicyForced = "exit-node-policy-forced";
inline constexpr std::string_view kArgLastResponseTime = "last-response-time";

// How long the tracked node may stay silent while traffic is sent to it.
inline constexpr platform::Duration kUnresponsiveAfter = 60 * platform::Second;

const health::Warnable* unavailableWarnable();
const health::Warnable* unresponsiveWarnable();

// The text of "exit-node-unavailable" for its arguments.
std::string warnableText(const health::Args& args);

// Fills the transport's two slots and registers the extension, unless the
// feature is switched off (VD_DISABLE_FEATURE=exitnodehealth: nothing is
// registered).
void Register();

// Monotonic instants and their wall-clock times. The transport stamps its
// reports with mono::Now; tests put both on a fake clock.
struct TimeSource {
  std::function<mono::Time()> now;
  std::function<platform::Time(mono::Time)> wall;
};
TimeSource SystemTime();

// The liveness tracking of the selected node (zero instants: none).
struct responsiveness {
  key::NodePublic key;  // zero: nothing tracked
  std::string name;
  mono::Time started;  // start of the current observation period; zero while idle
  mono::Time checked;  // the last heartbeat report
  mono::Time lastResponse;
  bool idle = true;
  platform::Duration window;
  uint64_t txBytes = 0, rxBytes = 0;
  mono::Time lastTx, lastRx;
};

// What the monitor needs of the world; an extension's Init fills it from
// its host, tests fill it directly.
struct Inputs {
  logger::Logf logf;
  health::Tracker health;
  const syspolicy::policyclient::Client* polc = nullptr;
  // The transport connection whose reports concern this node; null when
  // there is none.
  const rozivodod::Conn* conn = nullptr;
  TimeSource clock;
};

class monitor : public std::enable_shared_from_this<monitor> {
 public:
  explicit monitor(Inputs in);

  // The backend hooks. prefs and the exit node are read from host.
  void onBackendStateChange(ipnext::Host& host, ipn::State s) EXCLUDES(mu);
  void onProfileStateChange(ipnext::Host& host, bool same_node) EXCLUDES(mu);
  void onNetworkConfiguredChange(ipnext::Host& host, bool configured) EXCLUDES(mu);
  void onPeerUpdate(ipnext::Host& host) EXCLUDES(mu);
  // Stops all tracking for good.
  void shutdown() EXCLUDES(mu);

  // A heartbeat or pong report from the transport.
  void recordActivity(mono::Time now, bool idle, bool responded, platform::Duration window,
                      const key::NodePublic& peer) EXCLUDES(mu);
  // After each heartbeat: reads the peer's counters through lookup (when
  // given) and re-evaluates the silence.
  void checkResponsiveness(const rozivodod::WireGuardPeerLookup& lookup, const key::NodePublic& peer) EXCLUDES(mu);

  // For tests.
  responsiveness Responsiveness() EXCLUDES(mu);
  void ObserveTraffic(uint64_t tx, uint64_t rx, mono::Time now) EXCLUDES(mu);

  // (verdict, display name) for the selection.
  static std::pair<ExitNodeHealthVerdict, std::string> evaluateExitNodeStatus(ipn::State state, bool configured,
                                                                              const ipn::PrefsView& prefs,
                                                                              const veldcfg::NodeView& exit_node);

 private:
  void updateLocked(ipnext::Host& host) REQUIRES(mu);
  void updateWarnableLocked(bool configured, const ipn::PrefsView& prefs, const veldcfg::NodeView& exit_node)
      REQUIRES(mu);
  void updateResponsivenessSelectionLocked(bool configured, const ipn::PrefsView& prefs,
                                           const veldcfg::NodeView& exit_node) REQUIRES(mu);
  health::Args warnableArgs(const ExitNodeHealthVerdict& verdict, const std::string& name) const;
  bool forcedByPolicy() const;
  void observeTrafficLocked(uint64_t tx, uint64_t rx, mono::Time now) REQUIRES(mu);
  void evaluateResponsivenessLocked(mono::Time now) REQUIRES(mu);

  const Inputs in_;
  platform::Mutex mu;
  ipn::State state_ GUARDED_BY(mu) = ipn::State::NoState;
  bool networkConfigured_ GUARDED_BY(mu) = false;
  bool closed_ GUARDED_BY(mu) = false;
  ExitNodeHealthVerdict reason_ GUARDED_BY(mu);
  veldcfg::StableNodeID lastID_ GUARDED_BY(mu);
  veldcfg::StableNodeID lastKnownID_ GUARDED_BY(mu);
  std::string lastKnownName_ GUARDED_BY(mu);
  responsiveness resp_ GUARDED_BY(mu);
};

// The extension the backend holds: its hooks call the monitor.
class extension final : public ipnext::Extension {
 public:
  explicit extension(Inputs in) : m_(std::make_shared<monitor>(std::move(in))) {}
  platform::Error Init(ipnext::Host& host) override;
  std::string Name() const override { return std::string(kFeatureName); }
  platform::Error Shutdown() override;
  const std::shared_ptr<monitor>& Monitor() const { return m_; }

 private:
  std::shared_ptr<monitor> m_;
};

// The slot functions: find the connection's monitor and hand it the report.
void reportExitNodeHeartbeatStateLocked(const rozivodod::Conn* c, mono::Time now, bool idle, bool responded,
                                        platform::Duration window, const key::NodePublic& peer);
void checkExitNodeResponsiveness(const rozivodod::Conn* c, const rozivodod::WireGuardPeerLookup& lookup,
                                 const key::NodePublic& peer);

}  // namespace vd::feature::exitnodehealth
