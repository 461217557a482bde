// The proxy ping on Linux: "ping -n -c 1 -W 3", success by exit status.
#include "wgengine/netstack/userping.h"

namespace vd::netstack {

platform::Error sendOutboundUserPing(const platform::Context& ctx, const platform::net::Addr& ip, platform::Duration) {
  return linuxSendOutboundUserPing(platform::exec::Run, ctx, ip);
}

}  // namespace vd::netstack
