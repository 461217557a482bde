// The UDP attempt's socket: a round trip with a loopback peer (an empty
// datagram is a datagram while the socket is open), Shutdown ending a
// receive blocked in the system or one that starts after it, and system-call
// faults (EINTR retried, a refused socket reported).
#include "net/dns/resolver/upstream_socket.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <future>

#include "platform/net/addr.h"
#include "platform/net/dial.h"
#include "platform/net/errors.h"

namespace vd::dns::resolver {
namespace {

using platform::net::AddrPort;

struct Peer {
  Peer() {
    auto c = platform::net::ListenPacket("udp4", "127.0.0.1:0");
    EXPECT_TRUE(c.ok());
    conn = std::move(*c);
    addr = conn->LocalAddr().IPPort();
    EXPECT_FALSE(conn->SetReadDeadline(platform::Time::Now().Add(30 * platform::Second)));
  }
  std::unique_ptr<platform::net::PacketConn> conn;
  AddrPort addr;
};

TEST(UpstreamSocket, RoundTripWithAnEmptyDatagram) {
  Peer peer;
  auto s = upstreamSocket::Open(platform::net::OsSysCalls(), peer.addr);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const std::vector<uint8_t> q = {1, 2, 3};
  ASSERT_FALSE((*s)->SendTo(q, peer.addr));
  std::array<uint8_t, 64> buf;
  auto got = peer.conn->ReadFrom(buf);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->n, 3u);
  EXPECT_NE(got->addr.Port(), 0) << "the system gave the socket a port at its first send";

  ASSERT_FALSE(peer.conn->WriteTo({}, got->addr).err);
  ASSERT_FALSE(peer.conn->WriteTo(std::vector<uint8_t>{9, 8}, got->addr).err);
  std::array<uint8_t, 1> small;
  auto empty = (*s)->RecvFrom(small);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(empty->n, 0u);
  EXPECT_EQ(empty->addr, peer.addr);
  auto cut = (*s)->RecvFrom(small);
  ASSERT_TRUE(cut.ok()) << cut.error().Message();
  EXPECT_EQ(cut->n, 1u) << "a longer datagram is cut to the buffer";
  EXPECT_EQ(small[0], 9);

  // An IPv4-mapped upstream gets an IPv6 socket, which refuses it rather
  // than send from where no answer would be taken.
  const AddrPort mapped(platform::net::MustParseAddr("::ffff:127.0.0.1"), peer.addr.Port());
  auto v6 = upstreamSocket::Open(platform::net::OsSysCalls(), mapped);
  if (v6.ok()) {
    const platform::Error e = (*v6)->SendTo(q, mapped);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find("address family not supported"), std::string::npos) << e.Message();
  }
}

TEST(UpstreamSocket, ShutdownEndsAReceiveBlockedOrLater) {
  Peer peer;
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "shut before the receive" : "shut during the receive");
    auto s = upstreamSocket::Open(platform::net::OsSysCalls(), peer.addr);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_FALSE((*s)->SendTo(std::vector<uint8_t>{1}, peer.addr));
    if (before) (*s)->Shutdown();
    auto recv = std::async(std::launch::async, [&] {
      std::array<uint8_t, 16> buf;
      return (*s)->RecvFrom(buf);
    });
    if (!before) (*s)->Shutdown();  // the receive may or may not have begun: either way it ends
    ASSERT_EQ(recv.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = recv.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(platform::Is(r.error(), platform::net::ErrClosed)) << r.error().Message();
    const platform::Error w = (*s)->SendTo(std::vector<uint8_t>{1}, peer.addr);
    EXPECT_TRUE(platform::Is(w, platform::net::ErrClosed)) << w.Message();
    (*s)->Shutdown();  // again: nothing more
  }
}

// Interrupted receives once, and refuses sockets when told to.
class FaultySys : public platform::net::SysCalls {
 public:
  platform::net::SysResult Socket(int domain, int type, int protocol) override {
    if (refuse_socket) return {-1, EMFILE};
    return SysCalls::Socket(domain, type, protocol);
  }
  platform::net::SysResult RecvMsg(int fd, msghdr* msg, int flags) override {
    if (interrupts > 0) {
      --interrupts;
      return {-1, EINTR};
    }
    return SysCalls::RecvMsg(fd, msg, flags);
  }
  bool refuse_socket = false;
  int interrupts = 0;
};

TEST(UpstreamSocket, SystemCallFaults) {
  Peer peer;
  FaultySys sys;
  sys.interrupts = 2;
  auto s = upstreamSocket::Open(sys, peer.addr);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_FALSE((*s)->SendTo(std::vector<uint8_t>{1}, peer.addr));
  std::array<uint8_t, 16> buf;
  auto got = peer.conn->ReadFrom(buf);
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(peer.conn->WriteTo(std::vector<uint8_t>{7}, got->addr).err);
  auto r = (*s)->RecvFrom(buf);
  ASSERT_TRUE(r.ok()) << "an interrupted receive is tried again: " << r.error().Message();
  EXPECT_EQ(r->n, 1u);
  EXPECT_EQ(sys.interrupts, 0);

  sys.refuse_socket = true;
  auto refused = upstreamSocket::Open(sys, peer.addr);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(platform::net::IsErrno(refused.error(), EMFILE)) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("socket"), std::string::npos) << refused.error().Message();
}

}  // namespace
}  // namespace vd::dns::resolver
