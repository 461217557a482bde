// The port mapper as the peer transport and the network probe see it: the
// Client interface, the Mapping event it publishes for every mapping it
// obtains, the answer of its gateway probe, the errors that mean "no mapping
// can be had now", and the feature hook through which the transport gets
// one. The implementation is net/portmapper; feature/portmapper fills the
// hook.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "feature/feature.h"
#include "net/netmon/monitor.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/addr_port.h"
#include "platform/time/time.h"
#include "types/logger/logger.h"
#include "util/eventbus/bus.h"

namespace vd::portmappertype {

using platform::Error;
using platform::Result;
using platform::net::Addr;
using platform::net::AddrPort;

// Published on the bus (client "portmapper") once per obtained mapping, a
// reused one included.
struct Mapping {
  AddrPort External;
  std::string Type;  // "pmp", "pcp" or "upnp"
  platform::Time GoodUntil;
};

// Which mapping services the gateway answered, or was heard from recently.
struct ProbeResult {
  bool PCP = false;
  bool PMP = false;
  bool UPnP = false;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// "no port mapping services were found"
extern const Error ErrServicesNotFound;
// "skipping portmap; gateway range likely lacks support"
extern const Error ErrGatewayUnsupported;
// "skipping portmap; no IPv6 support for portmapping"
extern const Error ErrGatewayNotIPv4;
// "port mapping is disabled"
extern const Error ErrMappingDisabled;

// (gateway, own address on the gateway's network, found).
using GatewayLookupFunc = std::function<std::tuple<Addr, Addr, bool>()>;

// Thread-safe. GetCachedMappingOrStartCreatingOne and HaveMapping do no I/O
// and never wait on the network; the mapping work runs on a task of the
// client's own.
class Client {
 public:
  virtual ~Client() = default;
  // First call: drops the current mapping (releasing it at the gateway) and
  // stops publishing; later calls do nothing. Always succeeds.
  virtual Error Close() = 0;
  // The cached mapping's external address while it is good (starting a
  // renewal in the background once it is due); otherwise starts creating one
  // in the background and returns false.
  virtual std::pair<AddrPort, bool> GetCachedMappingOrStartCreatingOne() = 0;
  // A current mapping exists whose GoodUntil lies ahead.
  virtual bool HaveMapping() = 0;
  // Forgets the mapping (without telling the gateway) and what was seen.
  virtual void NoteNetworkDown() = 0;
  // Which services the gateway offers; returns within about 250 ms. The
  // result is returned with an error too, holding what was found so far.
  virtual std::pair<ProbeResult, Error> Probe(const platform::Context& ctx) = 0;
  // Replaces the gateway lookup.
  virtual void SetGatewayLookupFunc(GatewayLookupFunc f) = 0;
  // The local UDP port to map; a new port drops (and releases) the mapping.
  virtual void SetLocalPort(uint16_t port) = 0;
};

// The constructor the feature installs: (log function, bus, network
// monitor, UPnP-off query (may be empty), disable-all query (may be empty)).
using NewPortMapperFunc = std::shared_ptr<Client>(logger::Logf logf, std::shared_ptr<eventbus::Bus> bus,
                                                  std::shared_ptr<netmon::Monitor> netMon,
                                                  std::function<bool()> disableUPnP,
                                                  std::function<bool()> onlyTCP443);
feature::Hook<NewPortMapperFunc>& MapperFactoryHook();

}  // namespace vd::portmappertype
