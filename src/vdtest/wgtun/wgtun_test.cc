// The test TUN devices keep the TUN contract: read layout (offsets, room
// around each packet), Close ending reads with the closed error. The Linux
// device also exchanges packets with the kernel in a network namespace of
// its own (root only; skipped with a message otherwise).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "vdtest/wgtun/linux_tun.h"
#include "vdtest/wgtun/memory_tun.h"
#include "platform/checksum/checksum.h"

namespace vd::vdtest {
namespace {

void ExpectLayout(std::span<const tun::ReadPacket> p, size_t buf_size) {
  int prev_end = -1;
  for (const tun::ReadPacket& r : p) {
    EXPECT_GE(r.Offset, tun::ReadOffsetMin);
    EXPECT_LE(static_cast<size_t>(r.Offset + r.Size + tun::ReadTailroomMin), buf_size);
    // In-place sealing of one packet (24 bytes before, 31 after) never
    // reaches another.
    if (prev_end >= 0) {
      EXPECT_GE(r.Offset - tun::ReadOffsetMin, prev_end + tun::ReadTailroomMin);
    }
    prev_end = r.Offset + r.Size;
  }
}

TEST(MemoryTUN, ReadLayoutWritesAndClose) {
  MemoryTUN t(1280, 8);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(t.Inject(std::vector<uint8_t>(60 + i, static_cast<uint8_t>(i))));
  std::vector<uint8_t> buf(4096);
  std::vector<tun::ReadPacket> packets(8);
  tun::BatchResult r = t.Read(buf, packets);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.n, 8);
  ExpectLayout(std::span(packets).first(8), buf.size());
  EXPECT_EQ(buf[packets[3].Offset], 3);
  r = t.Read(buf, packets);
  ASSERT_EQ(r.n, 2) << "the rest, in order";
  EXPECT_EQ(packets[0].Size, 68);

  // A packet that does not fit waits for the next read.
  ASSERT_TRUE(t.Inject(std::vector<uint8_t>(100, 1)));
  ASSERT_TRUE(t.Inject(std::vector<uint8_t>(3000, 2)));
  r = t.Read(std::span(buf).first(1000), packets);
  EXPECT_EQ(r.n, 1);
  r = t.Read(buf, packets);
  ASSERT_EQ(r.n, 1);
  EXPECT_EQ(packets[0].Size, 3000);

  std::vector<uint8_t> out(16 + 40, 9);
  std::span<uint8_t> bufs[] = {out};
  EXPECT_EQ(t.Write(bufs, 16).n, 1);
  EXPECT_EQ(t.Written().Recv()->size(), 40u);
  EXPECT_EQ(*t.MTU(), 1280);

  std::thread reader([&] { EXPECT_EQ(t.Read(buf, packets).err, tun::ErrFileClosed); });
  EXPECT_FALSE(t.Close());
  reader.join();
  EXPECT_EQ(t.Read(buf, packets).err, tun::ErrFileClosed);
  EXPECT_FALSE(t.Events().Recv().has_value()) << "events close with the device";
}

TEST(VirtioHeader, ToOffloadOptions) {
  std::vector<uint8_t> tcp(40 + 100);
  tcp[0] = 0x45;
  tcp[32] = 0x80;  // a 32-byte TCP header (options)
  struct Case {
    std::vector<uint8_t> hdr;
    bool ok;
    tun::GSOType type;
    uint16_t hdr_len, size;
    bool needs;
  };
  const Case cases[] = {
      {{1, 0, 40, 0, 0, 0, 20, 0, 16, 0}, true, tun::GSOType::GSONone, 40, 0, true},
      {{1, 1, 54, 0, 0xe8, 3, 20, 0, 16, 0}, true, tun::GSOType::GSOTCPv4, 52, 1000, true},
      {{1, 0x81, 54, 0, 0xe8, 3, 20, 0, 16, 0}, true, tun::GSOType::GSOTCPv4, 52, 1000, true},  // ECN
      {{1, 5, 0, 0, 100, 0, 20, 0, 6, 0}, true, tun::GSOType::GSOUDPL4, 28, 100, true},
      {{1, 3, 0, 0, 100, 0, 20, 0, 6, 0}, false, tun::GSOType::GSONone, 0, 0, false},  // UFO: not asked for
  };
  for (const Case& c : cases) {
    tun::GSOOptions o;
    ASSERT_EQ(GSOOptionsFromVirtioHeader(c.hdr, tcp, &o), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(o.GSOType, c.type);
    EXPECT_EQ(o.HdrLen, c.hdr_len);
    EXPECT_EQ(o.GSOSize, c.size);
    EXPECT_EQ(o.NeedsCsum, c.needs);
  }
}

// ---- the kernel ----

// A network namespace of this test's own, removed on every path.
class Namespace {
 public:
  Namespace() : name_("vdtun" + std::to_string(getpid())) {
    ok_ = getuid() == 0 && std::system(("ip netns add " + name_ + " 2>/dev/null").c_str()) == 0;
  }
  ~Namespace() {
    if (ok_) (void)std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  bool Run(const std::string& cmd) const { return std::system(("ip -n " + name_ + " " + cmd).c_str()) == 0; }
  // Moves the calling thread into the namespace.
  bool Enter() const {
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

TEST(LinuxTUN, ExchangesPacketsWithTheKernelInANamespace) {
  Namespace ns;
  if (!ns.ok()) GTEST_SKIP() << "needs root and `ip netns` to make a network namespace";
  // Everything that touches the namespace runs on a thread that entered it.
  std::thread worker([&] {
    ASSERT_TRUE(ns.Enter());
    auto t = LinuxTUN::Create({.name = "vdtun%d", .queues = 2});
    ASSERT_TRUE(t.ok()) << t.error().Message();
    std::string name = *(*t)->Name();
    ASSERT_EQ((*t)->Queues().size(), 2u);
    ::testing::Test::RecordProperty("udp_offload", (*t)->UDPOffload() ? "on" : "off");
    ASSERT_TRUE(ns.Run("addr add 10.201.0.1/24 dev " + name));
    ASSERT_TRUE(ns.Run("link set " + name + " mtu 1400 up"));
    EXPECT_EQ(*(*t)->MTU(), 1400);

    // Kernel to TUN: UDP datagrams routed into the device, one of them
    // 3,000 bytes in 1,000-byte segments (UDP_SEGMENT), which the kernel may
    // hand over as one superpacket.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    inet_pton(AF_INET, "10.201.0.2", &to.sin_addr);
    std::vector<uint8_t> small(100, 0x5a), big(3000, 0xa5);
    ASSERT_EQ(sendto(s, small.data(), small.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 100);
    int seg = 1000;
    ASSERT_EQ(setsockopt(s, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg), 0);
    ASSERT_EQ(sendto(s, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3000);

    std::vector<uint8_t> buf(131070);
    std::vector<tun::ReadPacket> packets(128);
    std::vector<size_t> payloads;
    for (int round = 0; round < 50 && payloads.size() < 4; ++round) {
      // Reads from either queue: the kernel picks one per flow.
      for (tun::Queue* q : (*t)->Queues()) {
        pollfd pfd{q->File(), POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        tun::BatchResult r = q->Read(buf, packets);
        ASSERT_FALSE(r.err) << r.err.Message();
        ExpectLayout(std::span(packets).first(static_cast<size_t>(r.n)), buf.size());
        for (int i = 0; i < r.n; ++i) {
          std::span<const uint8_t> p(buf.data() + packets[i].Offset, packets[i].Size);
          if (p.size() < 28 || p[0] >> 4 != 4 || p[9] != 17 || (p[22] << 8 | p[23]) != 9999) continue;  // not ours
          EXPECT_EQ(platform::checksum::Checksum(p.first(20), 0), 0xffff) << "IPv4 header checksum";
          uint16_t pseudo = platform::checksum::PseudoHeaderChecksum(17, p.subspan(12, 4), p.subspan(16, 4),
                                                      static_cast<uint16_t>(p.size() - 20));
          EXPECT_EQ(platform::checksum::Checksum(p.subspan(20), pseudo), 0xffff) << "UDP checksum";
          payloads.push_back(p.size() - 28);
        }
      }
    }
    EXPECT_EQ(payloads, (std::vector<size_t>{100, 1000, 1000, 1000}));
    // With UDP offload accepted, the 3,000 bytes came as one superpacket.
    if ((*t)->UDPOffload()) {
      EXPECT_EQ((*t)->Superpackets(), 1u);
    }

    // TUN to kernel: a datagram written to the device reaches a socket.
    int r = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(7777);
    inet_pton(AF_INET, "10.201.0.1", &local.sin_addr);
    ASSERT_EQ(bind(r, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    std::vector<uint8_t> pkt(16 + 28 + 5, 0);
    uint8_t* ip = pkt.data() + 16;
    const uint8_t hdr[] = {0x45, 0, 0, 33, 0, 1, 0, 0, 64, 17, 0, 0, 10, 201, 0, 2, 10, 201, 0, 1,
                           0x30, 0x39, 0x1e, 0x61, 0, 13, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    std::memcpy(ip, hdr, sizeof hdr);
    uint16_t c = static_cast<uint16_t>(~platform::checksum::Checksum(std::span<const uint8_t>(ip, 20), 0));
    ip[10] = static_cast<uint8_t>(c >> 8), ip[11] = static_cast<uint8_t>(c);
    std::span<uint8_t> bufs[] = {pkt};
    tun::BatchResult w = (*t)->WriteTo(1, bufs, 16);
    ASSERT_FALSE(w.err) << w.err.Message();
    pollfd pfd{r, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1) << "the written packet never reached the socket";
    char got[16] = {};
    EXPECT_EQ(recv(r, got, sizeof got, 0), 5);
    EXPECT_STREQ(got, "hello");
    close(r);
    close(s);

    // Close ends a blocked read with the closed error.
    std::thread reader([&] { EXPECT_EQ((*t)->Read(buf, packets).err, tun::ErrFileClosed); });
    EXPECT_FALSE((*t)->Close());
    reader.join();
  });
  worker.join();
}

}  // namespace
}  // namespace vd::vdtest
