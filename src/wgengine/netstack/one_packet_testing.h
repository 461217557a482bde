// For the stack's tests: one packet through a wrapper hook, as one wrapper
// call. The batch the hook hands back is flushed while the packet's buffer
// is still there, as the wrapper does; the verdict is returned.
#pragma once

#include <cstdint>
#include <vector>

#include "net/packet/packet.h"
#include "net/vdtun/wrapper.h"
#include "wgengine/filter/filter.h"
#include "wgengine/netstack/impl.h"

namespace vd::netstack::testing {

inline filter::Response InjectOne(Impl& ns, vdtun::Wrapper& w, std::vector<uint8_t> pkt) {
  packet::Parsed p;
  p.Decode(pkt);
  auto [r, batch] = ns.InjectInbound(p, w, nullptr);
  if (batch) batch->Flush();
  return r;
}

inline filter::Response HandleLocalOne(Impl& ns, vdtun::Wrapper& w, std::vector<uint8_t> pkt) {
  packet::Parsed p;
  p.Decode(pkt);
  auto [r, batch] = ns.HandleLocalPackets(p, w, nullptr);
  if (batch) batch->Flush();
  return r;
}

}  // namespace vd::netstack::testing
