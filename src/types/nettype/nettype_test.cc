/*
 * Sends a real datagram over loopback between two sockets from StdPacketListener, then checks the
 * refusals for an ended context and a network that is not a packet one.
 */
#include "types/nettype/nettype.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace vd::nettype {
namespace {

TEST(StdPacketListenerTest, OpensWorkingSockets) {
  StdPacketListener ln;
  // Port 0 lets the system choose, so the test cannot collide with a port already in use.
  auto a = ln.ListenPacket(platform::Background(), "udp4", "127.0.0.1:0");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto b = ln.ListenPacket(platform::Background(), "udp4", "127.0.0.1:0");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  // The chosen port is known only from the socket itself.
  const platform::net::AddrPort to = (*b)->LocalAddr().IPPort();
  ASSERT_NE(to.Port(), 0);
  const std::string msg = "disco ping";
  auto sent = (*a)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), to);
  ASSERT_FALSE(sent.err) << sent.err.Message();
  std::array<uint8_t, 64> buf{};
  auto got = (*b)->ReadFrom(buf);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), got->n), msg);
  // The sender address must be a's bound address, so a reply would reach it.
  EXPECT_EQ(got->addr, (*a)->LocalAddr().IPPort());
}

TEST(StdPacketListenerTest, EndedContextAndBadNetwork) {
  StdPacketListener ln;
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  auto r = ln.ListenPacket(ctx, "udp4", "127.0.0.1:0");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(platform::Is(r.error(), platform::ErrCanceled));
  // The context is live here, so the network name has to cause the failure.
  EXPECT_FALSE(ln.ListenPacket(platform::Background(), "tcp", "127.0.0.1:0").ok());
}

}  // namespace
}  // namespace vd::nettype
