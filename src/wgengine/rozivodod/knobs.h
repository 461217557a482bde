// The package's environment knobs, registered once (Register) and read
// when used.
#pragma once

#include <string>

#include "envknob/envknob.h"
#include "platform/time/time.h"
#include "types/opt/opt.h"

namespace vd::rozivodod {

// The members hold getters, not values: a caller writes knobsOf().debugPeerMap() and gets the
// setting at that moment.
struct knobs {
  envknob::KnobGetter<bool> debugDisco = envknob::RegisterBool("VD_DEBUG_DISCO");
  envknob::KnobGetter<bool> debugPeerMap = envknob::RegisterBool("VD_DEBUG_ROZIVODOD_PEERMAP");
  envknob::KnobGetter<bool> omitLocalAddrs = envknob::RegisterBool("VD_DEBUG_OMIT_LOCAL_ADDRS");
  envknob::KnobGetter<bool> debugDERP = envknob::RegisterBool("VD_DEBUG_DERP");
  envknob::KnobGetter<bool> restunStopOnIdle = envknob::RegisterBool("VD_DEBUG_RESTUN_STOP_ON_IDLE");
  envknob::KnobGetter<bool> alwaysUseDERP = envknob::RegisterBool("VD_DEBUG_ALWAYS_USE_DERP");
  envknob::KnobGetter<std::string> useDERPAddr = envknob::RegisterString("VD_DEBUG_USE_DERP_ADDR");
  envknob::KnobGetter<bool> useDERPHTTP = envknob::RegisterBool("VD_DEBUG_USE_DERP_HTTP");
  // Combined by OR with the transport's silentDisco_ in debugFlagsLocked, so either one gives the
  // heartbeatDisabled flag.
  envknob::KnobGetter<bool> enableSilentDisco = envknob::RegisterBool("VD_DEBUG_ENABLE_SILENT_DISCO");
  envknob::KnobGetter<bool> sendCallMeUnknownPeer = envknob::RegisterBool("VD_DEBUG_SEND_CALLME_UNKNOWN_PEER");
  envknob::KnobGetter<bool> bindSocket = envknob::RegisterBool("VD_DEBUG_ROZIVODOD_BIND_SOCKET");
  // A total in bytes that debugRingBufferSize divides among the peers; zero or a negative value
  // selects its default of 4 MiB.
  envknob::KnobGetter<int64_t> ringBufferMaxSizeBytes =
      envknob::RegisterInt("VD_DEBUG_ROZIVODOD_RING_BUFFER_MAX_SIZE_BYTES");
  envknob::KnobGetter<opt::Bool> enablePMTUD = envknob::RegisterOptBool("VD_DEBUG_ENABLE_PMTUD");
  envknob::KnobGetter<bool> debugPMTUD = envknob::RegisterBool("VD_DEBUG_PMTUD");
  envknob::KnobGetter<bool> neverDirectUDP = envknob::RegisterBool("VD_DEBUG_NEVER_DIRECT_UDP");
  envknob::KnobGetter<platform::Duration> discoPongIPv4Delay = envknob::RegisterDuration("VD_DISCO_PONG_IPV4_DELAY");
};

// The first call constructs k and so registers the variables; later calls return the same object.
// Being inline, the function has one k across all the source files that include this header.
inline const knobs& knobsOf() {
  static const knobs k;
  return k;
}

}  // namespace vd::rozivodod
