// Internal to the port mapper: its environment knobs (registered at the
// program's start) and helpers its files share.
#pragma once

#include <functional>
#include <memory>

#include "envknob/envknob.h"
#include "platform/context/context.h"
#include "platform/net/conn.h"

namespace vd::portmapper {

struct knobs {
  // VD_DISABLE_PORTMAPPER: the whole port mapper off (probe and mapping).
  envknob::KnobGetter<bool> disablePortMapper;
  // VD_DISABLE_UPNP: no UPnP mapping (the probe still searches).
  envknob::KnobGetter<bool> disableUPnP;
};
const knobs& knobsOf();

// Closes c when ctx ends; the returned function stops that (true when it
// kept the close from running).
std::function<bool()> closeCloserOnContextDone(const platform::Context& ctx,
                                               std::shared_ptr<platform::net::PacketConn> c);

}  // namespace vd::portmapper
