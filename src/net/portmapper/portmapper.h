// The port mapper: keeps at most one inbound UDP mapping on the local
// gateway for the peer transport's IPv4 socket. It asks NAT-PMP or PCP
// (pxp.h; one per attempt, chosen by what the latest probe heard) and falls
// back to UPnP (upnp.h); Probe (probe.cc) tells the network probe which of
// the three the gateway answers and feeds the choice.
//
// Threads: GetCachedMappingOrStartCreatingOne and HaveMapping only read the
// cache; a creation runs on a task of its own (at most one at a time) and
// publishes a Mapping event for every mapping it obtains. Probe runs on its
// caller's task and may overlap a creation. mu guards the state and is never
// held across the network: the gateway lookup, every socket wait, every
// UPnP request and every Release run without it. A dropped mapping is
// released on a task with a 2 s bound; Close waits for those releases, not
// for a running creation, which, ending after Close, releases what it got
// and stores and publishes nothing.
//
// Lifetime: the destructor closes the client and waits for its tasks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "net/netmon/monitor.h"
#include "net/portmapper/mapping.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "net/portmapper/pxp.h"
#include "net/portmapper/upnp.h"
#include "platform/net/conn.h"
#include "platform/net/syscalls.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "types/logger/logger.h"
#include "util/eventbus/eventbus.h"
#include "vdtime/clock.h"

namespace vd::portmapper {

using portmappertype::ErrGatewayNotIPv4;
using portmappertype::ErrGatewayUnsupported;
using portmappertype::ErrMappingDisabled;
using portmappertype::ErrServicesNotFound;
using portmappertype::GatewayLookupFunc;
using portmappertype::ProbeResult;

// "no NAT mapping available: %v": a failure that only means no mapping can
// be had now; Unwrap gives the inner error. Such failures are not logged.
Error NoMappingError(Error inner);
bool IsNoMappingError(const Error& err);

// Switches, copied into the client at construction. An absent function
// means false.
struct DebugKnobs {
  bool VerboseLogs = false;
  bool LogHTTP = false;  // log every UPnP HTTP exchange
  std::function<bool()> DisableUPnPFunc{};
  std::function<bool()> DisablePMPFunc{};
  std::function<bool()> DisablePCPFunc{};
  std::function<bool()> DisableAll{};

  bool disableUPnP() const { return DisableUPnPFunc && DisableUPnPFunc(); }
  bool disablePMP() const { return DisablePMPFunc && DisablePMPFunc(); }
  bool disablePCP() const { return DisablePCPFunc && DisablePCPFunc(); }
};

struct Config {
  std::shared_ptr<eventbus::Bus> EventBus;  // required
  logger::Logf Logf;                        // empty: discard
  std::shared_ptr<netmon::Monitor> NetMon;  // required
  std::optional<DebugKnobs> Debug;
  // Run on a task of its own after each published mapping.
  std::function<void()> OnChange;
  // The time source of mapping lifetimes, seen-recently windows and every
  // wait (tests).
  vdtime::DefaultClock Clock;
  // Tests whose gateway sits on loopback: sockets and dials skip the
  // default-route interface binding.
  bool DisableSocketBinding = false;
  // Tests whose gateway is a fixture on a free port: where NAT-PMP and PCP
  // (5351) and SSDP (1900) are asked instead; 0 keeps the standard port.
  uint16_t TestPxPPort = 0;
  uint16_t TestUPnPPort = 0;
  // The system calls of the client's own sockets (tests inject failures);
  // null: the system's. Must outlive the client.
  platform::net::SysCalls* TestSysCalls = nullptr;
};

class Client final : public portmappertype::Client {
  struct PassKey {};

 public:
  Client(PassKey, Config c);
  ~Client() override;

  Error Close() override EXCLUDES(mu_);
  std::pair<AddrPort, bool> GetCachedMappingOrStartCreatingOne() override EXCLUDES(mu_);
  bool HaveMapping() override EXCLUDES(mu_);
  void NoteNetworkDown() override EXCLUDES(mu_);
  std::pair<ProbeResult, Error> Probe(const Context& ctx) override EXCLUDES(mu_);
  void SetGatewayLookupFunc(GatewayLookupFunc f) override EXCLUDES(mu_);
  void SetLocalPort(uint16_t port) override EXCLUDES(mu_);

  // A UDP socket of the client (bound to the default-route interface
  // unless binding is off); Release uses it too.
  Result<std::unique_ptr<platform::net::PacketConn>> listenPacket(const Context& ctx, const std::string& network,
                                                                  const std::string& addr);
  const vdtime::DefaultClock& clock() const { return clock_; }

 private:
  friend std::shared_ptr<Client> NewClient(Config c);
  friend class ClientTestPeer;
  friend class upnpState;

  template <class... A>
  void vlogf(std::string_view format, const A&... args) const {
    if (debug_.VerboseLogs) logf_(format, args...);
  }
  bool disableAll() const;

  // (gateway, own address, found); a change drops the mapping, releasing
  // it.
  std::tuple<Addr, Addr, bool> gatewayAndSelfIP() EXCLUDES(mu_);
  // Forgets the mapping and what was seen; returns the mapping for the
  // caller to release (release) once mu is let go, else nothing.
  std::shared_ptr<const mapping> invalidateMappingsLocked(bool release) REQUIRES(mu_);
  // Releases m on a task, bounded by 2 s; Close waits for it.
  void releaseLater(std::shared_ptr<const mapping> m);
  bool sawPMPRecentlyLocked() const REQUIRES(mu_);
  bool sawPCPRecentlyLocked() const REQUIRES(mu_);
  bool sawPMPRecently() EXCLUDES(mu_);
  bool sawPCPRecently() EXCLUDES(mu_);
  bool sawUPnPRecently() EXCLUDES(mu_);
  void maybeInvalidatePMPMappingLocked(uint32_t epoch) REQUIRES(mu_);
  void maybeInvalidatePCPMappingLocked(uint32_t epoch) REQUIRES(mu_);
  void maybeStartMappingLocked() REQUIRES(mu_);
  void createMapping() EXCLUDES(mu_);
  struct created {
    std::shared_ptr<const mapping> m;  // none: nothing was obtained
    AddrPort external;
  };
  Result<created> createOrGetMapping(const Context& ctx) EXCLUDES(mu_);
  // What a creation does, decided from the state under mu_.
  struct creationPlan {
    enum kind { pxp, reuse, upnpPxPDisabled, upnpNoPxP } path = pxp;
    AddrPort internal;
    uint16_t prevPort = 0;
    AddrPort reusedExternal;
    bool recentPMP = false, recentPCP = false;
    Addr pmpPubIP;  // when recentPMP
    pcpNonce nonce{};
  };
  creationPlan planCreationLocked(Time now, const Addr& myIP) REQUIRES(mu_);
  // The NAT-PMP or PCP exchange of a creation, with the UPnP fallback.
  Result<created> askPxP(const Context& ctx, Time now, const Addr& gw, const creationPlan& p) EXCLUDES(mu_);
  // Stores m as the current mapping, unless the client has closed: then m
  // comes back in *release and false is returned.
  bool storeMappingLocked(std::shared_ptr<const mapping> m, std::shared_ptr<const mapping>* release) REQUIRES(mu_);
  // storeMappingLocked under mu_, then the release of a refused mapping.
  bool store(std::shared_ptr<const mapping> m) EXCLUDES(mu_);
  // The closing step of a creation that found no error: the current mapping
  // and its log line (none once closed).
  Result<created> finishCreation(Time now, const AddrPort& external, bool reused) EXCLUDES(mu_);
  // The UPnP fallback (upnp.cc).
  std::pair<AddrPort, bool> getUPnPPortMapping(const Context& ctx, const Addr& gw, const AddrPort& internal,
                                               uint16_t prevPort) EXCLUDES(mu_);
  Result<std::pair<AddrPort, std::shared_ptr<const upnpClient>>> tryUPnPPortmapWithDevice(
      const Context& ctx, const AddrPort& internal, uint16_t prevPort,
      const std::shared_ptr<const igd::RootDevice>& rootDev, const platform::http::URL& loc);
  std::shared_ptr<const igd::HTTPClient> upnpHTTPClientLocked() REQUIRES(mu_);
  // One datagram from the gateway's port 5351 heard by the probe.
  void handlePxPProbeResponse(std::span<const uint8_t> pkt, ProbeResult& res, bool& pcpHeard) EXCLUDES(mu_);
  // The probe's collected UPnP replies, stored on its way out.
  void storeUPnPResponses(std::vector<uPnPDiscoResponse> responses) EXCLUDES(mu_);

  std::shared_ptr<eventbus::Client> pubClient_;
  eventbus::Publisher<portmappertype::Mapping> updates_;
  const logger::Logf logf_;
  const std::shared_ptr<netmon::Monitor> netMon_;
  const std::function<void()> onChange_;
  const DebugKnobs debug_;
  const vdtime::DefaultClock clock_;
  const bool bindSockets_;
  const uint16_t pxpPort_;
  const uint16_t upnpPort_;
  platform::net::SysCalls* const sys_;
  platform::WaitGroup tasks_;     // creations and onChange calls
  platform::WaitGroup releases_;  // releases of dropped mappings

  platform::Mutex mu_;
  GatewayLookupFunc ipAndGateway_ GUARDED_BY(mu_);
  bool runningCreate_ GUARDED_BY(mu_) = false;
  Addr lastMyIP_ GUARDED_BY(mu_);
  Addr lastGW_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  Time lastProbe_ GUARDED_BY(mu_);
  Addr pmpPubIP_ GUARDED_BY(mu_);
  Time pmpPubIPTime_ GUARDED_BY(mu_);
  Time pcpSawTime_ GUARDED_BY(mu_);
  Time uPnPSawTime_ GUARDED_BY(mu_);
  std::vector<uPnPDiscoResponse> uPnPMetas_ GUARDED_BY(mu_);
  std::shared_ptr<const igd::HTTPClient> uPnPHTTPClient_ GUARDED_BY(mu_);
  uint16_t localPort_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const mapping> mapping_ GUARDED_BY(mu_);
};

// A new client on the bus (client "portmapper", publishing Mapping). A
// missing monitor or bus stops the process ("nil NetMon", "nil EventBus").
std::shared_ptr<Client> NewClient(Config c);

// Registers VD_DISABLE_PORTMAPPER and VD_DISABLE_UPNP; the program's start
// calls it.
void RegisterKnobs();
// Creates the port mapper's client metrics; the program's start calls it.
void RegisterMetrics();

}  // namespace vd::portmapper
