// Verbose logging of one component (the peer transport, the socket
// statistics logger, the policy client) until a time: switched on now,
// remembered in the state store so that a restart restores it, and
// switched off by a timer. All of it runs under mu, the timer's check too,
// so that a timer and a newer call never both decide.

#include <array>

#include "ipn/ipnlocal/local.h"
#include "platform/fmt/fmt.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::ipnlocal {

namespace {

constexpr std::array<std::string_view, 3> kDebuggableComponents = {"rozivodod", "sockstats", "syspolicy"};

ipn::StateKey componentStateKey(std::string_view component) {
  return ipn::StateKey("_debug_" + std::string(component) + "_until");
}

}  // namespace

std::function<void(bool)> LocalBackend::componentSwitchLocked(std::string_view component) {
  if (component == "rozivodod") {
    return [c = conn](bool on) {
      if (c) c->SetDebugLoggingEnabled(on);
    };
  }
  if (component == "syspolicy") {
    return [p = polc](bool on) { p->SetDebugLoggingEnabled(on); };
  }
  // "sockstats" needs a socket-statistics logger, which this node has not.
  return nullptr;
}

platform::Error LocalBackend::SetComponentDebugLogging(std::string_view component, platform::Time until) {
  backendLock lock(mu);
  return setComponentDebugLoggingLocked(component, until);
}

platform::Error LocalBackend::setComponentDebugLoggingLocked(std::string_view component, platform::Time until) {
  const std::function<void(bool)> set_enabled = componentSwitchLocked(component);
  if (!set_enabled) return platform::Errorf("unknown component %q", component);
  // Logging switches even when the end time cannot be stored.
  if (store) (void)ipn::PutStoreInt(*store, componentStateKey(component), until.IsZero() ? 0 : until.Unix());

  const platform::Time now = clock.Now();
  const bool on = now.Before(until);
  set_enabled(on);
  if (on) {
    logf("debugging logging for component %q enabled for %v (until %v)", component,
         until.Sub(now).Round(platform::Second), platform::FormatRFC3339(until));
  } else {
    logf("debugging logging for component %q disabled", component);
  }

  componentLogState& st = componentLogUntil[std::string(component)];
  if (st.timer) st.timer->Stop();
  st.timer.reset();
  st.until = until;
  if (!on) return {};
  std::weak_ptr<LocalBackend> weak = weak_from_this();
  st.timer = clock.AfterFunc(until.Sub(now), [weak, name = std::string(component), until] {
    std::shared_ptr<LocalBackend> b = weak.lock();
    if (!b) return;
    backendLock lock(b->mu);
    auto it = b->componentLogUntil.find(name);
    // A later call moved the end time: its own timer decides.
    if (it == b->componentLogUntil.end() || it->second.until != until) return;
    if (const std::function<void(bool)> set = b->componentSwitchLocked(name)) set(false);
    b->logf("debugging logging for component %q disabled (by timer)", name);
  });
  return {};
}

platform::Time LocalBackend::GetComponentDebugLogging(std::string_view component) {
  backendLock lock(mu);
  auto it = componentLogUntil.find(std::string(component));
  if (it == componentLogUntil.end() || it->second.until.IsZero() || it->second.until.Before(clock.Now())) {
    return platform::Time();
  }
  return it->second.until;
}

void LocalBackend::restoreComponentDebugLogging() {
  if (!store) return;
  backendLock lock(mu);
  const platform::Time now = clock.Now();
  for (std::string_view component : kDebuggableComponents) {
    auto secs = ipn::ReadStoreInt(*store, componentStateKey(component));
    if (!secs.ok()) continue;
    const platform::Time until = platform::Time::FromUnix(*secs);
    if (!until.After(now)) continue;
    // A component this node cannot switch answers "unknown component".
    (void)setComponentDebugLoggingLocked(component, until);
  }
}

void LocalBackend::stopComponentDebugTimersLocked() {
  for (auto& [_, st] : componentLogUntil) {
    if (st.timer) st.timer->Stop();
    st.timer.reset();
  }
}

}  // namespace vd::ipnlocal
