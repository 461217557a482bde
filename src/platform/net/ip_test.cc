// ICMP sockets over the real kernel: raw sockets as root on loopback, a
// datagram socket in a network namespace of its own, and the failures of
// opening them.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/net/dial.h"
#include "platform/net/errors.h"
#include "platform/net/ip.h"
#include "platform/net/syscalls.h"

namespace vd::platform::net {
namespace {

std::vector<uint8_t> Echo(uint8_t type, uint16_t id, uint16_t seq, bool checksum) {
  std::vector<uint8_t> m = {type, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 'h', 'i'};
  if (checksum) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < m.size(); i += 2) sum += (uint32_t{m[i]} << 8) | m[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    m[2] = static_cast<uint8_t>(~sum >> 8);
    m[3] = static_cast<uint8_t>(~sum);
  }
  return m;
}

// Sends an echo request to dst and reads until the reply with id comes back:
// the reply as read (it must start with the ICMP type, no IP header).
std::vector<uint8_t> RoundTrip(PacketConn& c, const AddrPort& dst, bool v6, uint16_t id) {
  std::vector<uint8_t> req = Echo(v6 ? 128 : 8, id, 7, !v6);
  IoResult w = c.WriteTo(req, dst);
  EXPECT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.n, req.size());
  EXPECT_FALSE(c.SetReadDeadline(Time::Now().Add(10 * Second)));
  std::vector<uint8_t> buf(1500);
  for (int i = 0; i < 64; ++i) {
    auto r = c.ReadFrom(buf);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return {};
    }
    EXPECT_EQ(r->addr.Address(), dst.Address());
    EXPECT_EQ(r->addr.Port(), 0);
    buf.resize(r->n);
    // A raw socket also sees our own request on loopback; skip it.
    if (buf.size() >= 8 && buf[0] == (v6 ? 129 : 0)) return buf;
    buf.resize(1500);
  }
  ADD_FAILURE() << "no echo reply";
  return {};
}

bool Root() { return geteuid() == 0; }

TEST(ICMP, RawSocketsOnLoopback) {
  if (!Root()) GTEST_SKIP() << "raw ICMP sockets need root";
  {
    auto c = ListenPacket("ip4:icmp", "0.0.0.0");
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->LocalAddr().Network(), "ip4:icmp");
    std::vector<uint8_t> reply = RoundTrip(**c, MustParseAddrPort("127.0.0.1:0"), false, 0x4242);
    ASSERT_GE(reply.size(), 10u);
    EXPECT_EQ(reply[4], 0x42);
    EXPECT_EQ(reply[8], 'h');
    EXPECT_FALSE((*c)->Close());
  }
  auto c6 = ListenPacket("ip6:icmp", "::");
  if (!c6 && (IsErrno(c6.error(), EAFNOSUPPORT) || IsErrno(c6.error(), EADDRNOTAVAIL))) {
    GTEST_SKIP() << "no IPv6 here: " << c6.error().Message();
  }
  ASSERT_TRUE(c6) << c6.error().Message();
  // The kernel fills in the ICMPv6 checksum.
  std::vector<uint8_t> reply = RoundTrip(**c6, MustParseAddrPort("[::1]:0"), true, 0x4343);
  ASSERT_GE(reply.size(), 10u);
  EXPECT_EQ(reply[5], 0x43);
  EXPECT_FALSE((*c6)->Close());
}

class DenySockets : public SysCalls {
 public:
  SysResult Socket(int, int, int) override { return {-1, EPERM}; }
};

TEST(ICMP, OpenErrors) {
  DenySockets deny;
  ListenConfig lc{.sys = &deny};
  auto r = lc.ListenPacket("ip4:icmp", "0.0.0.0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsErrno(r.error(), EPERM));
  EXPECT_EQ(r.error().Message(), "listen ip4:icmp 0.0.0.0: socket: operation not permitted");

  struct Case {
    const char* network;
    const char* address;
    const char* want;
  } cases[] = {
      {"ip4:icmp", "::", "listen ip4:icmp ::: address ::: non-IPv4 address"},
      {"ip6:icmp", "1.2.3.4", "listen ip6:icmp 1.2.3.4: address 1.2.3.4: non-IPv6 address"},
      {"ip4:icmp", "127.0.0.1:0", "listen ip4:icmp 127.0.0.1:0: address 127.0.0.1:0: not an IP address"},
  };
  for (const Case& c : cases) {
    auto l = ListenConfig().ListenPacket(c.network, c.address);
    ASSERT_FALSE(l) << c.network;
    EXPECT_EQ(l.error().Message(), c.want);
  }
  auto d = ListenConfig().ListenICMPDatagram("ip4:icmp", "");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "listen ip4:icmp: unknown network ip4:icmp");
}

// Brings the loopback link of the current namespace up.
bool LoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// In a child with a network namespace of its own (where the test may admit
// its group to datagram ICMP sockets without touching the host): an echo
// over a "udp4" datagram socket.
int DatagramEchoInOwnNamespace() {
  if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) return 2;
  {
    std::ofstream f("/proc/sys/net/ipv4/ping_group_range");
    f << "0 2147483647\n";
    if (!f) return 3;
  }
  auto c = ListenConfig().ListenICMPDatagram("udp4", "0.0.0.0");
  if (!c) return 4;
  std::vector<uint8_t> reply = RoundTrip(**c, MustParseAddrPort("127.0.0.1:0"), false, 0x1234);
  // The kernel sets the identifier of a datagram socket itself.
  return reply.size() == 10 && reply[8] == 'h' && !::testing::Test::HasFailure() ? 0 : 5;
}

TEST(ICMP, DatagramSocketInOwnNamespace) {
  if (!Root()) GTEST_SKIP() << "making a network namespace needs root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(DatagramEchoInOwnNamespace()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vd::platform::net
