// What the files of Impl share.
#pragma once

#include "envknob/envknob.h"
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

}  // namespace vd::netstack
