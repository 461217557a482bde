#include "wgengine/rozivodod/testing.h"

#include "platform/net/dial.h"

namespace vd::rozivodod {

PacketListener loopbackListener() {
  return [](const std::string& network, const std::string& address) -> Result<std::unique_ptr<PacketConn>> {
    const std::string host = network == "udp6" ? "[::1]" : "127.0.0.1";
    auto r = platform::net::ListenConfig{}.ListenUDP(network, host + address);
    if (!r.ok()) return r.error();
    return std::unique_ptr<PacketConn>(std::move(r).value());
  };
}

}  // namespace vd::rozivodod
