// Conn: the peer transport (the connection that carries WireGuard,
// discovery and relay traffic) as the node backend drives it, and the
// records it reports: home-relay changes and one endpoint's change history.
//
// Every method is thread-safe and may be called with the backend's lock
// held (the backend's lock comes first, the transport's own locks after);
// the callbacks the transport calls (SetNetInfoCallback) run without any of
// its locks held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipn/ipnstate/ipnstate.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/net/addr_port.h"
#include "platform/time/time.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/netmap/nodemut.h"
#include "util/set/set.h"
#include "veldcfg/derpmap.h"
#include "veldcfg/hostinfo.h"
#include "veldcfg/ids.h"
#include "veldcfg/node.h"
#include "wgengine/filter/filter.h"

namespace vd::netcheck {
struct Report;
class Client;
}  // namespace vd::netcheck

namespace vd::rozivodod {

// Published on the bus when the home relay region changes.
struct HomeDERPChanged {
  int64_t Old = 0;
  int64_t New = 0;
};

// One entry of an endpoint's change history.
struct EndpointChange {
  platform::Time When;
  std::string What;
  std::string From;
  std::string To;
  VD_JSON_RECORD(EndpointChange, (When), (What), (From), (To, OmitEmpty))
};

using NetInfoCallback = std::function<void(std::shared_ptr<const veldcfg::NetInfo> ni)>;

class Conn {
 public:
  virtual ~Conn() = default;

  // The disco public key the transport currently uses.
  virtual key::DiscoPublic DiscoPublicKey() = 0;
  // The message to send first when a tunnel to that peer is established.
  virtual std::vector<uint8_t> PriorityMessageForPeer(const key::NodePublic& k) = 0;
  // Called with each new network information record.
  virtual void SetNetInfoCallback(NetInfoCallback cb) = 0;
  // Forgets the network information last reported, so that the next report
  // is delivered even when unchanged.
  virtual void ResetNetInfoLast() = 0;
  // Relay region connections open now.
  virtual int DERPs() = 0;

  // Installs a relay map: an identical map changes nothing, an absent one
  // closes every relay connection, a redefined region closes its
  // connection. setDERPMap with reprobe also starts a new endpoint discovery
  // and network probe in a task.
  virtual void SetDERPMap(std::shared_ptr<const veldcfg::DERPMap> dm) = 0;
  virtual void setDERPMap(std::shared_ptr<const veldcfg::DERPMap> dm, bool reprobe) = 0;
  // Picks the home relay from a probe report; forced also while control is
  // unreachable. Returns the chosen region.
  virtual int64_t maybeSetNearestDERP(const netcheck::Report& report, bool forced) = 0;
  virtual platform::Error DebugPickNewDERP() = 0;
  virtual void DebugForcePreferDERP(int64_t region) = 0;
  virtual platform::Error DebugBreakDERPConns() = 0;
  // The transport keeps no home relay region.
  virtual void SetHomeless(bool homeless) = 0;

  // Installs self and peers (none clears them).
  virtual void setNetworkMapInternal(veldcfg::NodeView self, std::vector<veldcfg::NodeView> peers,
                                     bool from_cache) = 0;
  virtual void UpsertPeer(veldcfg::NodeView n) = 0;
  virtual void RemovePeer(veldcfg::NodeID id) = 0;
  virtual void UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>& muts) = 0;
  // The packet filter the transport consults.
  virtual void SetFilter(std::shared_ptr<const filter::Filter> f) = 0;
  // Endpoints advertised besides the discovered ones; triggers an endpoint
  // update.
  virtual void SetStaticEndpoints(const std::vector<platform::net::AddrPort>& eps) = 0;

  virtual void Rebind() = 0;
  virtual void ReSTUN(const std::string& why) = 0;
  // A new disco key; per-peer disco state is forgotten.
  virtual void RotateDiscoKey() = 0;
  virtual void SetSilentDisco(bool silent) = 0;
  virtual void SetProbeUDPLifetime(bool probe) = 0;
  virtual void SetDebugLoggingEnabled(bool on) = 0;
  // Restricts relay and control traffic to TCP port 443.
  virtual bool OnlyTCP443() = 0;
  virtual void SetOnlyTCP443(bool only) = 0;

  // The relay-server addresses of the peer relays in use.
  virtual set::Set<platform::net::AddrPort> PeerRelays() = 0;
  // The transport's debug page (HTML); empty when it has none.
  virtual std::string DebugPageHTML() { return {}; }
  virtual platform::Result<std::vector<EndpointChange>> GetEndpointChanges(veldcfg::NodeView n) = 0;
  // The last network report and the network prober (either may be absent).
  virtual std::shared_ptr<const netcheck::Report> LastNetReport() = 0;
  virtual std::shared_ptr<netcheck::Client> NetChecker() = 0;
  // Adds the transport's knowledge (paths, relays, own endpoints) to a
  // status.
  virtual void UpdateStatus(ipnstate::StatusBuilder& sb) = 0;
  // Takes and releases the transport's locks.
  virtual void ProbeLocks() = 0;
};

}  // namespace vd::rozivodod
