// Network types shared by the transports: the seam through which the peer
// transport opens its UDP sockets, so that tests (or a listener that binds
// to an interface) can supply their own.
//
// The platform's PacketConn already reads and writes IP address-and-port
// values, so no adapter between socket flavours is needed: every
// PacketListener hands out platform PacketConns.
#pragma once

#include <memory>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/conn.h"
#include "platform/net/dial.h"

namespace vd::nettype {

class PacketListener {
 public:
  virtual ~PacketListener() = default;
  // Opens a packet socket on network ("udp", "udp4", "udp6") at address
  // ("host:port"; port 0 picks a free one). Fails at once when ctx has
  // ended.
  virtual platform::Result<std::unique_ptr<platform::net::PacketConn>> ListenPacket(const platform::Context& ctx,
                                                                                     std::string_view network,
                                                                                     std::string_view address) = 0;
};

// The operating system's sockets, through a ListenConfig (its system-call
// table and socket control hook).
class StdPacketListener final : public PacketListener {
 public:
  StdPacketListener() = default;
  explicit StdPacketListener(platform::net::ListenConfig config) : config_(std::move(config)) {}

  platform::Result<std::unique_ptr<platform::net::PacketConn>> ListenPacket(const platform::Context& ctx,
                                                                             std::string_view network,
                                                                             std::string_view address) override;

 private:
  platform::net::ListenConfig config_;
};

}  // namespace vd::nettype
