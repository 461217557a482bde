// The engine's slot for the flow logger: the flow-log feature installs a
// constructor at program start; the engine calls it once while it is built
// and then tells the logger of every reconfiguration and of its close.
#pragma once

#include <functional>
#include <memory>

#include "feature/feature.h"
#include "health/health.h"
#include "net/netmon/monitor.h"
#include "net/vdtun/wrapper.h"
#include "types/logger/logger.h"
#include "util/eventbus/bus.h"
#include "wgengine/engine.h"
#include "wgengine/rozivodod/transport.h"
#include "wgengine/router/router.h"

namespace vd::wgengine {

// Called from the engine's reconfiguration path, one call at a time.
class NetLogger {
 public:
  virtual ~NetLogger() = default;
  // True when the logging identity (the audit log IDs or the exit-flow
  // setting) changed.
  virtual bool Reconfig(const router::Config& cfg, bool routerChanged) = 0;
  virtual void ReconfigDone() = 0;
  virtual void Shutdown() = 0;
};

struct NetLoggerDeps {
  logger::Logf Logf;
  std::shared_ptr<vdtun::Wrapper> Tun;
  std::shared_ptr<rozivodod::Transport> Sock;
  std::shared_ptr<netmon::Monitor> NetMon;
  health::Tracker Health;
  std::shared_ptr<eventbus::Bus> Bus;
  // The node source the backend set last (none before it did).
  std::function<std::shared_ptr<const NetLogSource>()> Source;
};

feature::Hook<std::shared_ptr<NetLogger>(NetLoggerDeps)>& HookNewNetLogger();

}  // namespace vd::wgengine
