// What the files of Impl share.
#pragma once

#include "envknob/envknob.h"
#include "net/packet/packet.h"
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

// An echo request the stack itself answers: type 8 (ICMPv4) or 128
// (ICMPv6), code 0, with a full ICMP header.
inline bool IsStackEchoRequest(const packet::Parsed& p) {
  std::span<const uint8_t> t = p.Transport();
  if (t.size() < 8 || t[1] != 0) return false;
  return (p.IPProto == ipproto::ICMPv4 && t[0] == 8) || (p.IPProto == ipproto::ICMPv6 && t[0] == 128);
}

}  // namespace vd::netstack
