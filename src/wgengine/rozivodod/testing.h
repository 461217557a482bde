// Shared pieces of the transport's tests: a log that tests can search, a
// scriptable fake socket, and a transport made on loopback sockets.
#pragma once


#include <string>
#include <thread>
#include <vector>

#include "platform/net/dial.h"
#include "platform/net/errors.h"
#include "platform/sync/mutex.h"
#include "util/eventbus/eventbus.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"
#include "wgengine/rozivodod/transport.h"

namespace vd::rozivodod {

class TransportTestPeer {
 public:
  static bool closing(Transport& c) { return c.closing_.load(); }
  static RebindingUDPConn& pconn4(Transport& c) { return c.pconn4_; }
  static RebindingUDPConn& pconn6(Transport& c) { return c.pconn6_; }
  // An endpoint update (or its follow-up) is running.
  static bool updateActive(Transport& c) {
    platform::MutexLock l(c.mu_);
    return c.endpointsUpdateActive_;
  }
  static void callNetInfoCallback(Transport& c, std::shared_ptr<const veldcfg::NetInfo> ni) {
    c.callNetInfoCallback(std::move(ni));
  }
};

class testLog {
 public:
  logger::Logf logf() {
    return logger::Logf::FromLines([this](std::string_view line) {
      platform::MutexLock l(mu_);
      lines_.emplace_back(line);
    });
  }
  int count(std::string_view needle) {
    platform::MutexLock l(mu_);
    int n = 0;
    for (const auto& s : lines_) n += s.find(needle) != std::string::npos;
    return n;
  }
  std::string all() {
    platform::MutexLock l(mu_);
    std::string s;
    for (const auto& x : lines_) s += x + "\n";
    return s;
  }

 private:
  platform::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// A socket that records what is sent, fails writes with a chosen errno and
// whose reads wait until it is closed.
class fakePacketConn final : public PacketConn {
 public:
  explicit fakePacketConn(AddrPort local) : local_(local) {}
  Result<platform::net::ReadFromResult> ReadFrom(std::span<uint8_t>) override { return waitClosed(); }
  Result<size_t> ReadBatch(std::span<Message>) override { return waitClosed(); }
  IoResult WriteTo(std::span<const uint8_t> data, const AddrPort& addr) override EXCLUDES(mu_) {
    platform::MutexLock l(mu_);
    if (writeErrno_) return {0, platform::net::NewSyscallError("sendto", writeErrno_)};
    sent_.push_back({std::vector<uint8_t>(data.begin(), data.end()), addr});
    return {data.size(), {}};
  }
  IoResult WriteBatch(std::span<Message> msgs) override EXCLUDES(mu_) {
    platform::MutexLock l(mu_);
    if (writeErrno_) return {0, platform::net::NewSyscallError("sendmmsg", writeErrno_)};
    for (auto& m : msgs) {
      if (record_) sent_.push_back({std::vector<uint8_t>(m.buffer.begin(), m.buffer.end()), m.addr});
      m.n = m.buffer.size();
    }
    return {msgs.size(), {}};
  }
  Error Close() override EXCLUDES(mu_) {
    platform::MutexLock l(mu_);
    closed_ = true;
    cond_.SignalAll();
    return {};
  }
  Error SetReadDeadline(platform::Time) override { return {}; }
  Error SetWriteDeadline(platform::Time) override { return {}; }
  NetAddr LocalAddr() const override { return NetAddr("udp", local_); }

  struct sent {
    std::vector<uint8_t> b;
    AddrPort to;
  };
  std::vector<sent> sentPackets() EXCLUDES(mu_) {
    platform::MutexLock l(mu_);
    return sent_;
  }
  void setWriteErrno(int e) EXCLUDES(mu_) {
    platform::MutexLock l(mu_);
    writeErrno_ = e;
  }
  // Benchmarks: count nothing, keep nothing.
  void setRecord(bool on) EXCLUDES(mu_) {
    platform::MutexLock l(mu_);
    record_ = on;
  }

 private:
  Error waitClosed() EXCLUDES(mu_) {
    platform::MutexLock l(mu_);
    cond_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_; });
    return platform::net::ErrClosed;
  }
  const AddrPort local_;
  platform::Mutex mu_;
  platform::CondVar cond_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool record_ GUARDED_BY(mu_) = true;
  int writeErrno_ GUARDED_BY(mu_) = 0;
  std::vector<sent> sent_ GUARDED_BY(mu_);
};

// Loopback sockets in place of the system's default-interface ones.
PacketListener loopbackListener();

struct transportFixture {
  std::shared_ptr<eventbus::Bus> bus = eventbus::New();
  std::shared_ptr<netmon::Monitor> netMon = netmon::Monitor::NewStatic();
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  testLog log;

  Options options() {
    Options o;
    o.EventBus = bus;
    o.NetMon = netMon;
    o.Logf = log.logf();
    o.TestOnlyPacketListener = loopbackListener();
    o.Clock = vdtime::DefaultClock(clock);
    return o;
  }
  ~transportFixture() { bus->Close(); }
};

inline key::NodePrivate newNodeKey() { return key::NewNode(); }

// A relay map of one region (1) whose only node is the STUN server at stun.
std::shared_ptr<veldcfg::DERPMap> stunOnlyRegion(const AddrPort& stun);
// A relay map of one region (1, named code) whose only node is a relay at
// ipv4:derpPort ("relay.invalid", its certificate pinned by leafHash); with
// a STUN port, the node answers STUN there too.
std::shared_ptr<veldcfg::DERPMap> pinnedRelayRegion(const std::string& ipv4, int derpPort, const std::string& leafHash,
                                                    const std::string& code, int stunPort = 0);

// Opens the transport's bind and calls each receive function on a thread of
// its own, as the WireGuard device does, until the bind closes; so STUN
// answers and relay packets reach the transport. WireGuard packets are
// dropped.
class bindReceivers {
 public:
  explicit bindReceivers(Transport& c);
  ~bindReceivers() { (void)stop(); }  // a test that checks the close calls stop itself
  // Closes the bind and waits for the threads; the bind's close error.
  Error stop();
  uint16_t port() const { return port_; }

 private:
  Transport& c_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace vd::rozivodod
