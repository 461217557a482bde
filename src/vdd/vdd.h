// System: the per-node registry through which a node's parts find one
// another without being wired by hand.
//
// Each slot holds one part and is filled once: filling it again with the
// same part is accepted, with another part it stops the process ("%v is
// already set"); reading an empty slot stops the process too ("%v is not
// set"), so a part that needs another learns at once that the build order is
// wrong. The registry has no lock: the task that builds the node fills it
// before anything reads the slots filled later; after the build it is only
// read. The parts do their own locking.
//
// Filing by type is overload resolution here: Set(part) picks the slot of the
// part's type at compile time, so a part that no slot takes does not compile.
// Parts built elsewhere (dialer, DNS manager, engine, peer transport, router,
// TUN wrapper, folder sharing) are known here by name only; the control plane's
// round tripper is an interface of its own below.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "health/health.h"
#include "control/controlknobs/controlknobs.h"
#include "ipn/store.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/request.h"
#include "proxymap/proxymap.h"
#include "util/eventbus/bus.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "util/usermetric/usermetric.h"
#include "veldcfg/capmap.h"

namespace vd {
namespace conffile { struct Config; }
namespace vddial { class Dialer; }
namespace dns { class Manager; }
namespace wgengine { class Engine; }
namespace netmon { class Monitor; }
namespace rozivodod { class Conn; }
namespace router { class Router; }
namespace vdtun { class Wrapper; }
namespace drive { class FileSystemForLocal; class FileSystemForRemote; }
namespace netmap { struct NetworkMap; }
}  // namespace vd

namespace vd::http {

// An HTTP transport: sends one request and gives its answer, whose body the
// caller reads and closes.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual platform::Result<platform::http::Response> RoundTrip(const platform::Context& ctx,
                                                               platform::http::Request& req) = 0;
};

}  // namespace vd::http

namespace vd::vdd {

// One slot. T is held by shared pointer; the same pointer again counts as the
// identical part.
template <class T>
class SubSystem {
 public:
  explicit SubSystem(std::string type_name) : name_(std::move(type_name)) {}

  const std::shared_ptr<T>& Get() const {
    if (!set_) platform::Fatal(name_ + " is not set");
    return v_;
  }
  void Set(std::shared_ptr<T> v) {
    if (set_) {
      if (v == v_) return;
      platform::Fatal(name_ + " is already set");
    }
    set_ = true;
    v_ = std::move(v);
  }
  bool IsSet() const { return set_; }
  const std::string& TypeName() const { return name_; }

 private:
  std::string name_;
  bool set_ = false;
  std::shared_ptr<T> v_;
};

// The TCP/IP stack as the backend sees it.
class NetstackImpl {
 public:
  virtual ~NetstackImpl() = default;
  // backend: the node backend (passed untyped to keep the layers apart).
  virtual platform::Error Start(void* backend) = 0;
  virtual void UpdateActiveVIPServices(const std::vector<std::string>& services) = 0;
  virtual void UpdateIPServiceMappings(const veldcfg::ServiceIPMappings& mappings) = 0;
  virtual void UpdateNetstackIPs(const netmap::NetworkMap& nm) = 0;
};

class System {
 public:
  SubSystem<eventbus::Bus> Bus{"*eventbus.Bus"};
  SubSystem<vddial::Dialer> Dialer{"*vddial.Dialer"};
  SubSystem<dns::Manager> DNSManager{"*dns.Manager"};
  SubSystem<wgengine::Engine> Engine{"wgengine.Engine"};
  SubSystem<netmon::Monitor> NetMon{"*netmon.Monitor"};
  SubSystem<rozivodod::Conn> RozivOdod{"*rozivodod.Conn"};
  SubSystem<bool> NetstackRouter{"bool"};
  SubSystem<router::Router> Router{"router.Router"};
  SubSystem<vdtun::Wrapper> Tun{"*vdtun.Wrapper"};
  SubSystem<ipn::StateStore> StateStore{"ipn.StateStore"};
  SubSystem<NetstackImpl> Netstack{"vdd.NetstackImpl"};
  SubSystem<drive::FileSystemForLocal> DriveForLocal{"drive.FileSystemForLocal"};
  SubSystem<drive::FileSystemForRemote> DriveForRemote{"drive.FileSystemForRemote"};
  SubSystem<const syspolicy::policyclient::Client> PolicyClient{"policyclient.Client"};
  SubSystem<health::Tracker> HealthTracker{"*health.Tracker"};
  SubSystem<http::RoundTripper> NoiseRoundTripper{"http.RoundTripper"};

  // Not configured in this system.
  std::string SocketPath;
  // The node configuration file the backend starts from; none in this
  // system (tests set one before the backend is made).
  std::shared_ptr<const conffile::Config> InitialConfig;

  // Filing by type.
  void Set(std::shared_ptr<eventbus::Bus> v) { Bus.Set(std::move(v)); }
  void Set(std::shared_ptr<vddial::Dialer> v) { Dialer.Set(std::move(v)); }
  void Set(std::shared_ptr<dns::Manager> v) { DNSManager.Set(std::move(v)); }
  void Set(std::shared_ptr<wgengine::Engine> v) { Engine.Set(std::move(v)); }
  void Set(std::shared_ptr<netmon::Monitor> v) { NetMon.Set(std::move(v)); }
  void Set(std::shared_ptr<rozivodod::Conn> v) { RozivOdod.Set(std::move(v)); }
  void Set(std::shared_ptr<router::Router> v) { Router.Set(std::move(v)); }
  void Set(std::shared_ptr<ipn::StateStore> v) { StateStore.Set(std::move(v)); }
  void Set(std::shared_ptr<NetstackImpl> v) { Netstack.Set(std::move(v)); }
  void Set(std::shared_ptr<drive::FileSystemForLocal> v) { DriveForLocal.Set(std::move(v)); }
  void Set(std::shared_ptr<drive::FileSystemForRemote> v) { DriveForRemote.Set(std::move(v)); }
  void Set(std::shared_ptr<const syspolicy::policyclient::Client> v) { PolicyClient.Set(std::move(v)); }
  void Set(std::shared_ptr<health::Tracker> v) { HealthTracker.Set(std::move(v)); }
  void Set(std::shared_ptr<http::RoundTripper> v) { NoiseRoundTripper.Set(std::move(v)); }
  // The TUN wrapper: wraps_fake_device tells whether the device it wraps is
  // the fake one, which makes the TCP/IP stack carry all traffic.
  void SetTun(std::shared_ptr<vdtun::Wrapper> v, bool wraps_fake_device) {
    if (wraps_fake_device) only_netstack_ = true;
    Tun.Set(std::move(v));
  }

  // The PolicyClient slot's client, else the process-wide one (which answers
  // every query with the caller's default).
  const syspolicy::policyclient::Client& PolicyClientOrDefault() const;
  // Whether the node uses its TCP/IP stack as its router.
  bool IsNetstackRouter() const;
  bool IsNetstack() const { return only_netstack_; }

  // Shared by every part of the node.
  proxymap::Mapper& ProxyMapper() { return proxy_map_; }
  // The control plane's switches for this node (set from the self node's
  // capabilities); never null.
  const std::shared_ptr<controlknobs::Knobs>& ControlKnobs() const { return control_knobs_; }
  usermetric::Registry& UserMetricsRegistry() { return user_metrics_; }

 private:
  bool only_netstack_ = false;
  proxymap::Mapper proxy_map_;
  const std::shared_ptr<controlknobs::Knobs> control_knobs_ = std::make_shared<controlknobs::Knobs>();
  usermetric::Registry user_metrics_;
};

// A registry with a new event bus (default options) and a health tracker on it.
std::unique_ptr<System> NewSystem();
// A registry over bus (null stops the process with "nil eventbus"), with a
// new health tracker on it.
std::unique_ptr<System> NewSystemWithBus(std::shared_ptr<eventbus::Bus> bus);

}  // namespace vd::vdd
