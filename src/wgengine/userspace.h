// The packet engine: the node's data plane as one object. NewUserspaceEngine
// wraps the host-side TUN device, makes the DNS manager, the peer transport
// and the WireGuard device over it, installs the engine's packet hooks, brings
// device and router up and follows network changes on the event bus.
//
// Locks: wgLock_ serialises every configuration of the WireGuard device
// (Reconfig, SyncDevicePeer, MarkDevicePeerForHandshake) and guards the last
// applied configurations; mu_ guards the small state below it. Order: wgLock_
// before mu_. Nothing outside the engine is called with mu_ held except the
// log function. The packet path reads only atomics.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "control/controlknobs/controlknobs.h"
#include "health/health.h"
#include "net/dns/manager.h"
#include "net/ipset/ipset.h"
#include "net/netmon/monitor.h"
#include "net/vddial/vddial.h"
#include "net/vdtun/wrapper.h"
#include "platform/chan/event.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "platform/tls/tls.h"
#include "syncs/atomic_value.h"
#include "types/key/disco.h"
#include "types/logger/logger.h"
#include "util/clientmetric/clientmetric.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/subscribe.h"
#include "util/execqueue/execqueue.h"
#include "util/usermetric/usermetric.h"
#include "vdtime/clock.h"
#include "wgengine/engine.h"
#include "wgengine/router/router.h"
#include "wgengine/rozivodod/transport.h"
#include "wgengine/wglog/wglog.h"
#include "wgengine/wgint/wgint.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/tun.h"

namespace vd::wgengine {

// The construction options; an empty field takes the default noted.
struct Config {
  // None: a no-op TUN device with one queue.
  std::unique_ptr<tun::Device> Tun;
  bool IsTAP = false;
  // None: the router that changes nothing.
  std::shared_ptr<router::Router> Router;
  // None: the OS DNS configurator that changes nothing.
  std::shared_ptr<dns::OSConfigurator> DNS;
  // Called after every successful DNS step of Reconfig; may be absent.
  std::function<platform::Error()> ReconfigureVPN;
  // None: the engine makes its own monitor and closes it.
  std::shared_ptr<netmon::Monitor> NetMon;
  health::Tracker HealthTracker;
  // Required.
  std::shared_ptr<usermetric::Registry> Metrics;
  // None: a fresh dialer attached to EventBus.
  std::shared_ptr<vddial::Dialer> Dialer;
  std::optional<platform::tls::CertPool> ExtraRootCAs;
  std::string DERPAppName;
  std::shared_ptr<controlknobs::Knobs> ControlKnobs;
  // The peer transport's UDP port; 0 = any.
  uint16_t ListenPort = 0;
  // Answer ICMP echo requests that arrive from peers.
  bool RespondToPing = false;
  // A route daemon's control socket; no route-daemon client exists here, so
  // a non-empty path fails construction.
  std::string BIRDSocket;
  // Registers each built part in the node's registry.
  std::function<void(std::any)> SetSubsystem;
  std::shared_ptr<eventbus::Bus> EventBus;
  // Not all zero: the peer transport's disco key.
  key::DiscoPrivate ForceDiscoKey;
  std::function<bool(int64_t region, const key::NodePublic& src, std::span<const uint8_t> pkt)> OnDERPRecv;
  // The time source of status times and ping time-outs (tests).
  vdtime::DefaultClock Clock;
  // Sockets for the peer transport in place of the system's (tests).
  rozivodod::PacketListener TestOnlyPacketListener;
};

// Builds and starts the engine; on error nothing built stays running.
platform::Result<std::shared_ptr<Engine>> NewUserspaceEngine(logger::Logf logf, Config conf);

// The engine's counters of network changes.
void Register();

class userspaceEngine;

// Reaches inside the engine for tests.
class EngineTestPeer {
 public:
  static vdtun::Wrapper& tun(Engine& e);
  static device::Device& device(Engine& e);
  static rozivodod::Transport& transport(Engine& e);
  // The DNS link choice for an address ("" or the TUN name).
  static std::string pickLink(Engine& e, const platform::net::Addr& ip);
  // Puts a status request token in place, as a concurrent caller would.
  static void queueStatusToken(Engine& e);
  static clientmetric::Metric* majorChanges();
  static clientmetric::Metric* minorChanges();
  static std::optional<wgint::Peer> peerByKey(Engine& e, const key::NodePublic& k);
};

}  // namespace vd::wgengine
