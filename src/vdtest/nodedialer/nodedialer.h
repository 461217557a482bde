// StaticNodeDialer: a node dialer over a monitor that never changes, for
// tests of components that must be given the node's dialer (the DNS manager
// and resolver) but make no system dial through it.
#pragma once

#include <memory>

#include "net/netmon/monitor.h"
#include "net/vddial/vddial.h"

namespace vd::vdtest {

inline std::shared_ptr<vddial::Dialer> StaticNodeDialer() {
  auto d = std::make_shared<vddial::Dialer>();
  d->SetNetMon(netmon::Monitor::NewStatic());
  return d;
}

}  // namespace vd::vdtest
