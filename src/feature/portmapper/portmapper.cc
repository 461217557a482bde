/*
 * Installs newPortMapper in the factory hook if the feature registers, and builds each client from
 * the caller's logger, bus, monitor and switches. The two switches are handed on as functions, not
 * evaluated here.
 */
#include "feature/portmapper/portmapper.h"

#include "net/portmapper/portmapper.h"

namespace vd::feature::portmapper {

void Register() {
  if (!feature::Register("portmapper")) return;
  portmappertype::MapperFactoryHook().Set(&newPortMapper);
}

std::shared_ptr<portmappertype::Client> newPortMapper(logger::Logf logf, std::shared_ptr<eventbus::Bus> bus,
                                                      std::shared_ptr<netmon::Monitor> netMon,
                                                      std::function<bool()> disableUPnP,
                                                      std::function<bool()> onlyTCP443) {
  vd::portmapper::DebugKnobs d;
  d.DisableUPnPFunc = std::move(disableUPnP);
  d.DisableAll = std::move(onlyTCP443);
  vd::portmapper::Config c;
  c.EventBus = std::move(bus);
  c.Logf = std::move(logf);
  // Copied rather than moved, because the gateway lookup below takes over netMon and so keeps the
  // monitor alive for as long as that function exists.
  c.NetMon = netMon;
  c.Debug = std::move(d);
  auto client = vd::portmapper::NewClient(std::move(c));
  // The monitor caches its answer until the next link change.
  client->SetGatewayLookupFunc([mon = std::move(netMon)] {
    const netmon::HomeRouter h = mon->GatewayAndSelfIP();
    return std::make_tuple(h.gateway, h.self, h.ok);
  });
  return client;
}

}  // namespace vd::feature::portmapper
