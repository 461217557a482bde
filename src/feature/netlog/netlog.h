// The network flow logger: while the control plane asks for data-plane
// audit logs, it counts the packets and bytes of every connection that
// passes the TUN wrapper (the virtual side) and of the tunnel packets the
// peer transport exchanges with peers' physical endpoints, and uploads one
// flow-log message per record of about 5 s through a second log uploader.
//
// Counting is one map update under one mutex; node lookups and the size
// estimate happen only at a connection's first packet in a record. Records
// go to the upload task through a queue of 100 without waiting: a full queue
// drops the newest record, never slowing traffic.
//
// Thread-safe. Register installs the engine's network-logger hook.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "feature/netlog/record.h"
#include "health/health.h"
#include "logtail/logtail.h"
#include "net/netmon/monitor.h"
#include "platform/chan/chan.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/addr_port.h"
#include "platform/net/prefix.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"
#include "types/logid/logid.h"
#include "util/eventbus/bus.h"
#include "vdtime/clock.h"
#include "wgengine/engine.h"
#include "wgengine/netlogger.h"
#include "wgengine/router/router.h"

namespace vd::netlog {

// The collection flow logs go to, beside the node's own log.
inline constexpr std::string_view kFlowLogCollection = "veldrosind-flows.log.veldrosin.net";

// (protocol, source, destination, packets, bytes, received).
using ConnectionCounter = std::function<void(uint8_t proto, const platform::net::AddrPort& src,
                                             const platform::net::AddrPort& dst, int packets, int bytes,
                                             bool received)>;

// A packet source: the TUN wrapper or the peer transport. An empty
// counter removes the one installed.
class Device {
 public:
  virtual ~Device() = default;
  virtual void SetConnectionCounter(ConnectionCounter c) = 0;
};

using NodeSource = wgengine::NetLogSource;

// Record size estimates and limits.
inline constexpr size_t kRecordBaseLen = 219;
inline constexpr size_t kConnLen = 247;
inline constexpr size_t kMaxRecordLen = 256 << 10;
inline constexpr platform::Duration kFlushAfter = 5 * platform::Second;
inline constexpr platform::Duration kMinFlushAge = 2500 * platform::Millisecond;
inline constexpr size_t kRecordQueue = 100;

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  struct StartOptions {
    logger::Logf logf;
    std::shared_ptr<const NodeSource> source;
    logid::PrivateID nodeLogID;
    logid::PrivateID domainLogID;
    std::shared_ptr<Device> tun;   // null: none
    std::shared_ptr<Device> sock;  // null: none
    std::shared_ptr<netmon::Monitor> netMon;
    health::Tracker health;
    std::shared_ptr<eventbus::Bus> bus;
    bool logExitFlows = false;
  };

  ~Logger();

  // Errors: "network logger already running", "network logger requires a
  // non-nil NodeSource".
  platform::Error Startup(StartOptions opts) EXCLUDES(mu);
  bool Running() const EXCLUDES(mu);
  void ReconfigRoutes(const router::Config& cfg) EXCLUDES(mu);
  // Stops a running logger: counters removed, the open record flushed and
  // every queued record written, the uploader shut down with ctx.
  platform::Error Shutdown(const platform::Context& ctx) EXCLUDES(mu);

  // The counters installed on the devices.
  void updateVirtConn(uint8_t proto, const platform::net::AddrPort& src, const platform::net::AddrPort& dst,
                      int packets, int bytes, bool received) EXCLUDES(mu);
  void updatePhysConn(uint8_t proto, const platform::net::AddrPort& src, const platform::net::AddrPort& dst,
                      int packets, int bytes, bool received) EXCLUDES(mu);

  // Set before Startup: where the logger reports dropped records; the
  // clock of records and the flush timer; the uploader's transport (null:
  // the log policy's).
  logger::Logf logf;
  vdtime::DefaultClock clock;
  std::shared_ptr<logtail::UploadTransport> transportForTest;
  // Called by the upload task with each record before it is written (tests
  // hold the task up with it).
  std::function<void(const record&)> onRecordForTest;

 private:
  struct lookedUp {
    nodeUser node;
    size_t len = 0;
    bool fresh = false;  // asked of the source, not yet a seen node
  };
  lookedUp lookupLocked(const platform::net::Addr& a) REQUIRES(mu);
  void initRecordLocked() REQUIRES(mu);
  void flushRecordLocked() REQUIRES(mu);
  connType addNewVirtConnLocked(const netlogtype::Connection& c) REQUIRES(mu);
  bool withinRoutesLocked(const platform::net::Addr& a) const REQUIRES(mu);
  platform::Error shutdownLocked(const platform::Context& ctx) REQUIRES(mu);

  mutable platform::Mutex mu;
  bool running_ GUARDED_BY(mu) = false;
  record record_ GUARDED_BY(mu);
  size_t recordLen GUARDED_BY(mu) = 0;
  std::optional<platform::Chan<record>> recordsChan GUARDED_BY(mu);
  std::shared_ptr<vdtime::TimerController> flushTimer GUARDED_BY(mu);
  std::shared_ptr<const NodeSource> source GUARDED_BY(mu);
  std::set<platform::net::Addr> routeAddrs GUARDED_BY(mu);
  std::vector<platform::net::Prefix> routePrefixes GUARDED_BY(mu);
  // What the stop procedure undoes.
  std::shared_ptr<Device> tun_ GUARDED_BY(mu);
  std::shared_ptr<Device> sock_ GUARDED_BY(mu);
  std::shared_ptr<logtail::Logger> uploader_ GUARDED_BY(mu);
  std::thread uploadTask_ GUARDED_BY(mu);
};

// The single-address routes and the other prefixes of a router
// configuration: its local addresses, routes and subnet routes.
std::pair<std::set<platform::net::Addr>, std::vector<platform::net::Prefix>> makeRouteMaps(const router::Config& cfg);

// The engine's hook, given its dependencies.
std::shared_ptr<wgengine::NetLogger> newNetLogger(wgengine::NetLoggerDeps deps);

// Registers the feature "netlog" and, unless it is switched off, installs
// the engine hook. Once per process.
void Register();

}  // namespace vd::netlog
