// What the files of Impl share.
#pragma once

#include "envknob/envknob.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/net/addr.h"
#include "types/opt/opt.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::netstack {

struct Knobs {
  envknob::KnobGetter<bool> debug;
  envknob::KnobGetter<platform::Duration> keepalive_idle;
  envknob::KnobGetter<platform::Duration> keepalive_interval;
  envknob::KnobGetter<opt::Bool> enable_rack;
  clientmetric::Metric* forward_dropped_per_client;
  clientmetric::Metric* via_host_scoped_dropped;
};
const Knobs& K();

// 100.100.100.100 and its IPv6 twin.
inline bool IsServiceIP(const platform::net::Addr& a) {
  return a == vdaddr::VeldrosinServiceIP() || a == vdaddr::VeldrosinServiceIPv6();
}
inline bool IsVia(const platform::net::Addr& a) { return a.Is6() && vdaddr::VeldrosinViaRange().Contains(a); }

}  // namespace vd::netstack
