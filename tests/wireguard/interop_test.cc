// Our WireGuard device against Debian's wireguard-go, as a black box: our
// device (vdtest_wgnode, over a Linux TUN and the UDP bind) in one network
// namespace, wireguard-go configured with wg in another, a veth pair
// between them. Ping goes both ways through the tunnel and 100 MB cross it
// over TCP, checked by hash (root only; skipped otherwise).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "netns.h"
#include "types/key/util.h"
#include "vdtest/wait/wait_until.h"
#include "wireguard/device/noise.h"

namespace vd::wgtest {
namespace {

using platform::Sprintf;

struct Keys {
  Keys() : sk(device::newPrivateKey()), pk(device::publicKey(sk)) {}
  std::string Hex(const std::array<uint8_t, 32>& k) const {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t c : k) s += {digits[c >> 4], digits[c & 15]};
    return s;
  }
  std::string B64(const std::array<uint8_t, 32>& k) const {
    std::array<char, 44> b = key::internal::Base64Of32(k);
    return std::string(b.data(), b.size());
  }
  device::NoisePrivateKey sk;
  device::NoisePublicKey pk;
};

// Gives the interface its address and MTU and brings it up.
bool Address(const std::string& ns, const std::string& ifname, const std::string& cidr) {
  return Sh(Sprintf("ip -n %s addr add %s dev %s && ip -n %s link set %s mtu 1420 up", ns, cidr, ifname, ns, ifname)) ==
         0;
}

class WireguardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (Sh("command -v wireguard-go >/dev/null && command -v wg >/dev/null") != 0) {
      GTEST_SKIP() << "wireguard-go and wg are not installed (scripts/deps test)";
    }
    ns_ = std::make_unique<NamespacePair>();
    ASSERT_TRUE(ns_->ok());
    const int pid = getpid();
    oursIf_ = Sprintf("wgo%d", pid);
    theirsIf_ = Sprintf("wgg%d", pid);

    ours_ = std::make_unique<Child>(std::vector<std::string>{
        "ip", "netns", "exec", ns_->a, VD_WGNODE, "--tun", oursIf_, "--port", "51820", "--private", us_.Hex(us_.sk),
        "--peer", them_.Hex(them_.pk), "--endpoint", "10.77.0.2:51821", "--allowed", "10.78.0.2/32"});
    ASSERT_TRUE(ours_->Started());
    ASSERT_EQ(ours_->ReadLine(20000).rfind("ready", 0), 0u);
    ASSERT_TRUE(Address(ns_->a, oursIf_, "10.78.0.1/24"));

    theirs_ = std::make_unique<Child>(std::vector<std::string>{"env", "LOG_LEVEL=error", "ip", "netns", "exec",
                                                                ns_->b, "wireguard-go", "-f", theirsIf_});
    ASSERT_TRUE(theirs_->Started());
    ASSERT_TRUE(vdtest::WaitUntil([&] {
      return Sh(Sprintf("ip -n %s link show %s >/dev/null 2>&1 && test -S /var/run/wireguard/%s.sock", ns_->b,
                        theirsIf_, theirsIf_)) == 0;
    }));
    keyFile_ = Sprintf("/tmp/vdwg%d.key", pid);
    std::ofstream(keyFile_) << them_.B64(them_.sk) << "\n";
    ASSERT_EQ(Sh(NamespacePair::In(ns_->b, Sprintf("wg set %s listen-port 51821 private-key %s peer %s endpoint "
                                                   "10.77.0.1:51820 allowed-ips 10.78.0.1/32",
                                                   theirsIf_, keyFile_, us_.B64(us_.pk)))),
              0);
    ASSERT_TRUE(Address(ns_->b, theirsIf_, "10.78.0.2/24"));
  }
  void TearDown() override {
    ours_.reset();
    theirs_.reset();
    if (!keyFile_.empty()) std::remove(keyFile_.c_str());
    ns_.reset();
  }

  Keys us_, them_;
  std::unique_ptr<NamespacePair> ns_;
  std::string oursIf_, theirsIf_, keyFile_;
  std::unique_ptr<Child> ours_, theirs_;
};

// Receives one TCP stream and prints its length and SHA-256.
constexpr const char* kSink =
    "import hashlib,socket,sys\n"
    "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);s.bind((sys.argv[1],5599));s.listen(1)\n"
    "print('listening',flush=True)\n"
    "c,_=s.accept();h=hashlib.sha256();n=0\n"
    "while True:\n"
    "  b=c.recv(1<<20)\n"
    "  if not b: break\n"
    "  h.update(b);n+=len(b)\n"
    "print(n,h.hexdigest(),flush=True)\n";
// Sends 100 MB of seeded random bytes and prints their length and SHA-256.
constexpr const char* kSource =
    "import hashlib,random,socket,sys\n"
    "d=random.Random(26).randbytes(100<<20)\n"
    "c=socket.create_connection((sys.argv[1],5599),timeout=60);c.sendall(d);c.close()\n"
    "print(len(d),hashlib.sha256(d).hexdigest(),flush=True)\n";

TEST_F(WireguardGo, PingBothWaysAndAnIntactTransfer) {
  // Ours initiates the first handshake, theirs answers; then the other way.
  EXPECT_EQ(Sh(NamespacePair::In(ns_->a, "ping -c 3 -i 0.2 -W 5 -q 10.78.0.2 >/dev/null")), 0);
  EXPECT_EQ(Sh(NamespacePair::In(ns_->b, "ping -c 3 -i 0.2 -W 5 -q 10.78.0.1 >/dev/null")), 0);

  Child sink({"ip", "netns", "exec", ns_->b, "python3", "-c", kSink, "10.78.0.2"});
  ASSERT_EQ(sink.ReadLine(20000), "listening");
  Child source({"ip", "netns", "exec", ns_->a, "python3", "-c", kSource, "10.78.0.2"});
  std::string sent = source.ReadLine(60000);
  std::string got = sink.ReadLine(60000);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(got, sent);
  EXPECT_EQ(sent.rfind(std::to_string(100 << 20) + " ", 0), 0u);
}

}  // namespace
}  // namespace vd::wgtest
