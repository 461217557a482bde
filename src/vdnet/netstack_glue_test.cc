// The connected packet connection the dialer hands out for UDP through the
// stack, over loopback UDP sockets.

#include "vdnet/netstack_glue.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/net/dial.h"
#include "platform/net/errors.h"

namespace vd::vdnet {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(ConnectedPacketConnTest, KeepsDatagramBoundariesBothWaysAndCloses) {
  auto peer = platform::net::ListenPacket("udp4", "127.0.0.1:0");
  auto mine = platform::net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(peer.ok() && mine.ok());
  const platform::net::AddrPort peer_addr = (*peer)->LocalAddr().IPPort();
  const platform::net::AddrPort my_addr = (*mine)->LocalAddr().IPPort();
  connectedPacketConn c(std::move(*mine), peer_addr);
  EXPECT_EQ(c.RemoteAddr(), platform::net::NetAddr("udp", peer_addr));
  EXPECT_EQ(c.LocalAddr().IPPort(), my_addr);

  // Each Write is one datagram to the peer.
  for (const std::string msg : {"first", "second datagram"}) {
    platform::io::IoResult w = c.Write(Bytes(msg));
    ASSERT_FALSE(w.err) << w.err.Message();
    EXPECT_EQ(w.n, msg.size());
    uint8_t buf[64];
    auto r = (*peer)->ReadFrom(buf);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r->n), msg);
    EXPECT_EQ(r->addr, my_addr);
  }

  // Each Read is one of the peer's datagrams, cut to the buffer.
  for (const std::string msg : {"abcdefgh", "xy"}) ASSERT_FALSE((*peer)->WriteTo(Bytes(msg), my_addr).err);
  uint8_t small[4];
  platform::io::IoResult r = c.Read(small);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), r.n), "abcd");
  r = c.Read(small);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), r.n), "xy");

  // Deadlines reach the endpoint; Close ends it.
  ASSERT_FALSE(c.SetReadDeadline(platform::Time::Now()));
  r = c.Read(small);
  EXPECT_TRUE(platform::Is(r.err, platform::net::ErrDeadlineExceeded)) << r.err.Message();
  ASSERT_FALSE(c.Close());
  EXPECT_TRUE(platform::Is(c.Write(Bytes("late")).err, platform::net::ErrClosed));
  EXPECT_TRUE(platform::Is(c.Close(), platform::net::ErrClosed));
}

}  // namespace
}  // namespace vd::vdnet
