// The feature "portmapper": at the program's start, Register installs the
// port mapper's constructor in the hook the peer transport reads
// (portmappertype::MapperFactoryHook). With the feature switched off
// (VD_DISABLE_FEATURE) the hook stays empty and the transport and the
// network probe run without a port mapper.
#pragma once

#include <functional>
#include <memory>

#include "net/portmapper/portmappertype/portmappertype.h"

namespace vd::feature::portmapper {

void Register();

// The constructor the hook holds: the port mapper with the UPnP-off query
// and the disable-all query as its switches, asking the monitor's cached
// gateway lookup.
std::shared_ptr<portmappertype::Client> newPortMapper(logger::Logf logf, std::shared_ptr<eventbus::Bus> bus,
                                                      std::shared_ptr<netmon::Monitor> netMon,
                                                      std::function<bool()> disableUPnP,
                                                      std::function<bool()> onlyTCP443);

}  // namespace vd::feature::portmapper
