/*
 * Checks ctx once, then opens the socket through config_, which is not given ctx, so later
 * cancellation goes unnoticed.
 */
#include "types/nettype/nettype.h"

namespace vd::nettype {

platform::Result<std::unique_ptr<platform::net::PacketConn>> StdPacketListener::ListenPacket(
    const platform::Context& ctx, std::string_view network, std::string_view address) {
  if (platform::Error err = ctx.Err()) return err;
  return config_.ListenPacket(network, address);
}

}  // namespace vd::nettype
