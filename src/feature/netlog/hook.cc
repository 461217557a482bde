// The engine's network-logger hook: on every reconfiguration it decides
// from the node's audit log IDs, the router configuration and
// VD_NO_LOGS_NO_SUPPORT whether the flow logger runs, and starts, restarts
// or stops it.
#include <mutex>
#include <utility>

#include "envknob/envknob.h"
#include "feature/feature.h"
#include "feature/netlog/netlog.h"

namespace vd::netlog {

using platform::net::AddrPort;

namespace {

// The TUN wrapper as a packet source: it reports the node's own end first.
class tunDevice final : public Device {
 public:
  explicit tunDevice(std::shared_ptr<vdtun::Wrapper> w) : w_(std::move(w)) {}
  void SetConnectionCounter(ConnectionCounter c) override {
    // An empty counter has to reach the wrapper as nullptr. Wrapped in the lambda below it would
    // look like an installed counter, and calling it would throw std::bad_function_call.
    if (!c) {
      w_->SetConnectionCounter(nullptr);
      return;
    }
    w_->SetConnectionCounter([c = std::move(c)](ipproto::Proto p, AddrPort self, AddrPort other, int packets,
                                                int bytes, bool received) {
      c(static_cast<uint8_t>(p), self, other, packets, bytes, received);
    });
  }

 private:
  std::shared_ptr<vdtun::Wrapper> w_;
};

// The peer transport: the peer's node address with port 0, then the
// physical endpoint, protocol 0.
class sockDevice final : public Device {
 public:
  explicit sockDevice(std::shared_ptr<rozivodod::Transport> t) : t_(std::move(t)) {}
  void SetConnectionCounter(ConnectionCounter c) override {
    if (!c) {
      t_->SetConnectionCounter(nullptr);
      return;
    }
    // The peer's node address goes out as the source and the physical endpoint as the destination.
    // Logger::updatePhysConn depends on this order, because it looks up only the source as a node.
    t_->SetConnectionCounter([c = std::move(c)](ipproto::Proto p, AddrPort peer, AddrPort physical, int packets,
                                                int bytes, bool received) {
      c(static_cast<uint8_t>(p), peer, physical, packets, bytes, received);
    });
  }

 private:
  std::shared_ptr<rozivodod::Transport> t_;
};

// An ID that does not parse becomes the zero ID, which Reconfig counts as absent, so a malformed
// ID keeps the logger off instead of raising an error.
logid::PrivateID parseID(const std::string& s) {
  auto id = logid::ParsePrivateID(s);
  return id.ok() ? *id : logid::PrivateID();
}

class netLogger final : public wgengine::NetLogger {
 public:
  explicit netLogger(wgengine::NetLoggerDeps deps) : deps_(std::move(deps)), logger_(std::make_shared<Logger>()) {}

  // Returns whether the IDs or the exit-flow setting differ from the last call, not whether the
  // logger runs. A failed start is only reported; as the logger is then still not running, the
  // next call tries again.
  bool Reconfig(const router::Config& cfg, bool routerChanged) override {
    std::shared_ptr<const NodeSource> src = deps_.Source ? deps_.Source() : nullptr;
    logid::PrivateID nodeID, domainID;
    bool exits = false;
    if (src) {
      const NodeSource::LogIDs ids = src->NetLogIDs();
      if (ids.ok) {
        nodeID = parseID(ids.NodeID);
        domainID = parseID(ids.DomainID);
        exits = ids.LogExitFlows;
      }
    }
    const bool newPresent = !nodeID.IsZero() && !domainID.IsZero();
    const bool oldPresent = !nodeID_.IsZero() && !domainID_.IsZero();
    // Compared before the members are overwritten just below, since they still hold the values of
    // the previous call.
    const bool changed = nodeID != nodeID_ || domainID != domainID_ || exits != logExitFlows_;
    nodeID_ = nodeID;
    domainID_ = domainID;
    logExitFlows_ = exits;
    // Kept as a member because ReconfigDone acts on it after this call has returned.
    shouldRun_ = newPresent && !cfg.Equal(router::Config{}) && !envknob::Bool("VD_NO_LOGS_NO_SUPPORT");

    // Startup fixes the IDs and the exit-flow setting for the whole run, so a change needs a stop
    // and a new start. With exit flows going from false to true, the logger stops here and starts
    // again below in the same call. If the IDs vanish instead, newPresent is false and the stop is
    // left to ReconfigDone.
    if (newPresent && oldPresent && changed && logger_->Running()) {
      deps_.Logf("wgengine: Reconfig: shutting down network logger");
      shutdown();
    }
    if (shouldRun_ && !logger_->Running()) {
      deps_.Logf("wgengine: Reconfig: starting up network logger (node:%s veldnet:%s)", nodeID_.Public().String(),
                 domainID_.Public().String());
      Logger::StartOptions o;
      o.logf = deps_.Logf;
      o.source = src;
      o.nodeLogID = nodeID_;
      o.domainLogID = domainID_;
      if (deps_.Tun) o.tun = std::make_shared<tunDevice>(deps_.Tun);
      if (deps_.Sock) o.sock = std::make_shared<sockDevice>(deps_.Sock);
      o.netMon = deps_.NetMon;
      o.health = deps_.Health;
      o.bus = deps_.Bus;
      o.logExitFlows = logExitFlows_;
      if (platform::Error err = logger_->Startup(std::move(o))) {
        deps_.Logf("wgengine: Reconfig: error starting up network logger: %v", err);
      }
      // Needed after each start, even with an unchanged router, because stopping the logger clears
      // its routes.
      logger_->ReconfigRoutes(cfg);
      return changed;
    }
    if (routerChanged && logger_->Running()) logger_->ReconfigRoutes(cfg);
    return changed;
  }

  // The stop comes last, so a logger that is no longer wanted keeps counting until the
  // reconfiguration is over.
  void ReconfigDone() override {
    if (!shouldRun_ && logger_->Running()) {
      deps_.Logf("wgengine: Reconfig: shutting down network logger");
      shutdown();
    }
  }

  void Shutdown() override { shutdown(); }

 private:
  void shutdown() {
    // The context goes to the uploader's shutdown. Whatever error comes back, the logger counts as
    // stopped afterwards, so a restart can follow directly.
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5 * platform::Second);
    if (platform::Error err = logger_->Shutdown(ctx)) {
      deps_.Logf("wgengine: error shutting down network logger: %v", err);
    }
    cancel();
  }

  wgengine::NetLoggerDeps deps_;
  std::shared_ptr<Logger> logger_;
  logid::PrivateID nodeID_;
  logid::PrivateID domainID_;
  bool logExitFlows_ = false;
  bool shouldRun_ = false;
};

}  // namespace

std::shared_ptr<wgengine::NetLogger> newNetLogger(wgengine::NetLoggerDeps deps) {
  // With a discarding default in place, the methods above can call Logf without testing it.
  if (!deps.Logf) deps.Logf = logger::DiscardLogf();
  return std::make_shared<netLogger>(std::move(deps));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // When registration is refused the hook stays unset, and call_once keeps later calls from
    // trying again.
    if (!feature::Register("netlog")) return;
    wgengine::HookNewNetLogger().Set(newNetLogger);
  });
}

}  // namespace vd::netlog
