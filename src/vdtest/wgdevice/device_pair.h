// Test fixtures for the WireGuard device: DeviceTestPeer (the device's
// internals that tests look at or set), captured log lines, a tapping Bind,
// an IPv4 packet builder, and DevicePair, two devices up over the in-memory
// Bind and TUN pairs that create each other on demand through their lookup
// callbacks.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/rand.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"
#include "vdtest/wgconn/memory_bind.h"
#include "vdtest/wgtun/memory_tun.h"
#include "wireguard/device/device.h"

namespace vd::device {

// Internals the tests look at or set.
class DeviceTestPeer {
 public:
  static void SetUnderLoadUntil(Device& d, platform::Time t) {
    d.underLoadUntil_.store(t.UnixNano());
  }
  static WorkQueue<QueueHandshakeElement>& HandshakeQueue(Device& d) { return *d.handshake_; }
  // The workers start on a thread of their own after construction.
  static void WaitWorkersStarted(Device& d) { d.workersStarted_.Wait(); }
  static size_t Staged(Peer& p) { return p.queue.staged.Len(); }
  static KeypairPtr Current(Peer& p) { return p.keypairs.Current(); }
  static KeypairPtr Next(Peer& p) { return p.keypairs.next.Load(); }
  static KeypairPtr Previous(Peer& p) {
    platform::ReaderMutexLock lock(p.keypairs.mu);
    return p.keypairs.previous;
  }
  static handshakeState State(Peer& p) {
    platform::ReaderMutexLock lock(p.handshake.mutex);
    return p.handshake.state;
  }
  static tai64n::Timestamp LastTimestamp(Peer& p) {
    platform::ReaderMutexLock lock(p.handshake.mutex);
    return p.handshake.lastTimestamp;
  }
  static bool Pending(Timer& t) { return t.IsPending(); }
  static Timer& NewHandshakeTimer(Peer& p) { return p.timers.newHandshake; }
  static Timer& KeepaliveTimer(Peer& p) { return p.timers.sendKeepalive; }
  static PeerSessionInfo Session(Peer& p) {
    platform::MutexLock lock(p.sessionState_.mu);
    return {p.sessionState_.current, p.sessionState_.hybrid};
  }
  static int Threads(Device& d) {
    platform::MutexLock lock(d.threadsMu_);
    return static_cast<int>(d.threads_.size());
  }
  // A container of one packet per payload, each in a small buffer at the
  // TUN's read offset, as the TUN reader would stage them.
  static QueueOutboundElementsContainer* Container(Device& d, const std::vector<std::vector<uint8_t>>& packets) {
    Pools& pools = d.pool();
    QueueOutboundElementsContainer* c = pools.outboundElementsContainer.Get();
    for (const std::vector<uint8_t>& p : packets) {
      QueueOutboundElement* e = pools.outboundElements.Get();
      e->plaintextOffset = tun::ReadOffsetMin;
      e->nonce = 0;
      e->buffer = pools.smallPacketBufs().Get();
      e->buffer->addRef();
      std::memcpy(e->buffer->slab().data() + tun::ReadOffsetMin, p.data(), p.size());
      e->packet = e->buffer->slab().subspan(tun::ReadOffsetMin, p.size());
      c->elems.push_back(e);
    }
    return c;
  }
  // The first packet of every staged container, oldest first, taken off.
  static std::vector<std::vector<uint8_t>> DrainStaged(Peer& p) {
    std::vector<std::vector<uint8_t>> out;
    while (auto c = p.queue.staged.TryRecv()) {
      out.emplace_back((*c)->elems[0]->packet.begin(), (*c)->elems[0]->packet.end());
      p.releaseOutbound(*c);
    }
    return out;
  }
};

}  // namespace vd::device

namespace vd::vdtest {

using namespace vd::device;  // the fixtures speak the device's types

// Log lines of one device, formatted, with waits for a line to appear.
class LogLines {
 public:
  Logger MakeLogger(bool verbose = true) {
    auto sink = [this](std::string_view line) {
      platform::MutexLock lock(mu_);
      lines_.emplace_back(line);
    };
    Logger l;
    if (verbose) l.Verbosef = logger::Logf::FromLines(sink);
    l.Errorf = logger::Logf::FromLines(sink);
    return l;
  }
  std::vector<std::string> Lines() {
    platform::MutexLock lock(mu_);
    return lines_;
  }
  int Count(std::string_view part) {
    platform::MutexLock lock(mu_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  bool Has(std::string_view part) { return Count(part) > 0; }
  bool WaitFor(std::string_view part, int times = 1) {
    return vdtest::WaitUntil([&] { return Count(part) >= times; });
  }

 private:
  platform::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Forwards to another bind, keeps a copy of every datagram sent, can hold
// back transport datagrams, and can refuse to open.
class TapBind final : public conn::Bind {
 public:
  explicit TapBind(std::shared_ptr<conn::Bind> inner) : inner_(std::move(inner)) {}

  int BatchSize() override { return inner_->BatchSize(); }
  platform::Error Close() override { return inner_->Close(); }
  platform::Result<conn::OpenResult> Open(uint16_t port) override {
    if (failOpen.load()) return platform::NewError("bind refused to open");
    return inner_->Open(port);
  }
  platform::Result<conn::EndpointPtr> ParseEndpoint(const std::string& s) override { return inner_->ParseEndpoint(s); }
  platform::Error SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  platform::Error Send(conn::Buffers bufs, const conn::EndpointPtr& ep, int offset) override {
    std::vector<std::span<uint8_t>> pass;
    {
      platform::MutexLock lock(mu_);
      lastEp_ = ep;
      for (std::span<uint8_t> b : bufs) {
        std::span<uint8_t> d = b.subspan(static_cast<size_t>(offset));
        sent_.emplace_back(d.begin(), d.end());
        if (holdTransport_ && d.size() >= 4 && d[0] == MessageTransportType) {
          held_.push_back({std::vector<uint8_t>(b.begin(), b.end()), ep, offset});
        } else {
          pass.push_back(b);
        }
      }
    }
    if (pass.empty()) return {};
    return inner_->Send(pass, ep, offset);
  }

  void HoldTransport(bool hold) {
    platform::MutexLock lock(mu_);
    holdTransport_ = hold;
  }
  // Sends what was held back, in order.
  void Release() {
    std::vector<HeldDatagram> held;
    {
      platform::MutexLock lock(mu_);
      held.swap(held_);
    }
    for (HeldDatagram& h : held) {
      std::span<uint8_t> b[1] = {h.buf};
      (void)inner_->Send(b, h.ep, h.offset);  // the memory pair never fails a send
    }
  }
  // Sends one more copy of a datagram to the last endpoint sent to.
  void Resend(const std::vector<uint8_t>& datagram) {
    std::vector<uint8_t> buf(MessageHeadroom);
    buf.insert(buf.end(), datagram.begin(), datagram.end());
    conn::EndpointPtr ep;
    {
      platform::MutexLock lock(mu_);
      ep = lastEp_;
    }
    std::span<uint8_t> b[1] = {buf};
    (void)inner_->Send(b, ep, static_cast<int>(MessageHeadroom));  // the memory pair never fails a send
  }
  size_t HeldCount() {
    platform::MutexLock lock(mu_);
    return held_.size();
  }
  std::vector<std::vector<uint8_t>> Sent() {
    platform::MutexLock lock(mu_);
    return sent_;
  }

  std::atomic<bool> failOpen{false};

 private:
  struct HeldDatagram {
    std::vector<uint8_t> buf;
    conn::EndpointPtr ep;
    int offset;
  };
  std::shared_ptr<conn::Bind> inner_;
  platform::Mutex mu_;
  bool holdTransport_ GUARDED_BY(mu_) = false;
  conn::EndpointPtr lastEp_ GUARDED_BY(mu_);
  std::vector<HeldDatagram> held_ GUARDED_BY(mu_);
  std::vector<std::vector<uint8_t>> sent_ GUARDED_BY(mu_);
};

// An IPv4 packet of total length `size` from src to dst (last octets of
// 10.0.0.0/24), its payload filled with `fill`.
inline std::vector<uint8_t> IPv4Packet(uint8_t src, uint8_t dst, size_t size, uint8_t fill = 0xab) {
  std::vector<uint8_t> p(size, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  const uint8_t s[4] = {10, 0, 0, src}, d[4] = {10, 0, 0, dst};
  std::memcpy(&p[12], s, 4);
  std::memcpy(&p[16], d, 4);
  return p;
}

// A counter that tests read.
class TestCounter final : public Counter {
 public:
  void Add(int64_t n) override { v.fetch_add(n); }
  std::atomic<int64_t> v{0};
};

struct Node {
  std::shared_ptr<vdtest::MemoryTUN> tun;
  std::shared_ptr<TapBind> bind;
  std::unique_ptr<Device> dev;
  NoisePrivateKey sk{};
  NoisePublicKey pk{};
  LogLines logs;
  Metrics metrics;
  std::shared_ptr<TestCounter> initiations = std::make_shared<TestCounter>();
  std::shared_ptr<TestCounter> retries = std::make_shared<TestCounter>();
  std::shared_ptr<TestCounter> cookies = std::make_shared<TestCounter>();
  std::shared_ptr<TestCounter> replays = std::make_shared<TestCounter>();
  std::shared_ptr<TestCounter> responderDone = std::make_shared<TestCounter>();
  std::shared_ptr<TestCounter> initiatorDone = std::make_shared<TestCounter>();
  uint8_t octet = 0;  // its address: 10.0.0.<octet>
  platform::Mutex statesMu;
  std::vector<PeerSessionInfo> states GUARDED_BY(statesMu);

  std::vector<PeerSessionInfo> States() {
    platform::MutexLock lock(statesMu);
    return states;
  }
  PeerRef PeerOf(const Node& other) { return dev->LookupActivePeer(other.pk); }
  // The next packet this node's TUN device was handed (empty when none
  // comes within the wait's time-out).
  std::vector<uint8_t> NextWritten() {
    std::optional<std::vector<uint8_t>> p;
    vdtest::WaitUntil([&] { return (p = tun->Written().TryRecv()).has_value(); });
    return p ? *p : std::vector<uint8_t>{};
  }
};

struct PairOptions {
  bool hybridA = false;  // A's setting for B
  bool hybridB = false;  // B's setting for A
  std::shared_ptr<vdtest::FakeClock> clock;  // none: the real clock
  std::function<void(config&)> configure;

  PairOptions& Hybrid(bool a, bool b) { return hybridA = a, hybridB = b, *this; }
  PairOptions& Clock(std::shared_ptr<vdtest::FakeClock> c) { return clock = std::move(c), *this; }
  PairOptions& Configure(std::function<void(config&)> f) { return configure = std::move(f), *this; }
};

// Two devices A (10.0.0.1) and B (10.0.0.2) over the in-memory pairs, up,
// each able to create the other on demand.
class DevicePair {
 public:
  explicit DevicePair(PairOptions o = PairOptions()) : opts_(std::move(o)) {
    auto [ba, bb] = vdtest::MemoryBind::NewPair();
    Make(a, ba, 1);
    Make(b, bb, 2);
    Link(a, b, opts_.hybridA, "mem:b");
    Link(b, a, opts_.hybridB, "mem:a");
    if (a.dev->Up() || b.dev->Up()) platform::Fatal("DevicePair: a device did not come up");
  }
  ~DevicePair() {
    a.dev->Close();
    b.dev->Close();
  }

  // Injects a packet from x to y into x's TUN device; returns it.
  std::vector<uint8_t> Carry(Node& x, Node& y, size_t size = 100) {
    std::vector<uint8_t> p = IPv4Packet(x.octet, y.octet, size, static_cast<uint8_t>(seq_++));
    (void)x.tun->Inject(p);  // the TUN device is open while the pair lives
    return p;
  }

  Node a, b;

 private:
  void Make(Node& n, std::shared_ptr<vdtest::MemoryBind> inner, uint8_t octet) {
    n.octet = octet;
    n.tun = std::make_shared<vdtest::MemoryTUN>();
    n.bind = std::make_shared<TapBind>(inner);
    n.sk = newPrivateKey();
    n.pk = publicKey(n.sk);
    n.metrics.MessageInitiationTXAttemptInitial = n.initiations;
    n.metrics.MessageHybridInitiationTXAttemptInitial = n.initiations;
    n.metrics.MessageInitiationTXAttemptRetry = n.retries;
    n.metrics.MessageHybridInitiationTXAttemptRetry = n.retries;
    n.metrics.MessageCookieReplyTXAttempt = n.cookies;
    n.metrics.MessageTransportRXDroppedReplay = n.replays;
    n.metrics.HandshakeResponderCompleted = n.responderDone;
    n.metrics.HandshakeHybridResponderCompleted = n.responderDone;
    n.metrics.HandshakeInitiatorCompleted = n.initiatorDone;
    n.metrics.HandshakeHybridInitiatorCompleted = n.initiatorDone;
    std::vector<Option> options = {WithMetrics(n.metrics)};
    if (opts_.clock) options.push_back(WithClock(opts_.clock));
    if (opts_.configure) options.push_back(WithConfig(opts_.configure));
    n.dev = NewDevice(n.tun, n.bind, n.logs.MakeLogger(), options);
    (void)n.dev->SetPrivateKey(n.sk);  // never fails
    Node* node = &n;
    n.dev->SetSessionStateFunc([node](const NoisePublicKey&, PeerSessionInfo info) {
      platform::MutexLock lock(node->statesMu);
      node->states.push_back(info);
    });
  }
  void Link(Node& n, Node& other, bool hybrid, std::string endpoint) {
    NewPeerConfig cfg;
    cfg.AllowedIPs = {platform::net::PrefixFrom(platform::net::Addr::From4({10, 0, 0, other.octet}), 32)};
    cfg.Hybrid = hybrid;
    cfg.Endpoint = *n.bind->ParseEndpoint(endpoint);
    NoisePublicKey key = other.pk;
    n.dev->SetPeerLookupFunc([key, cfg](const NoisePublicKey& pk) -> std::optional<NewPeerConfig> {
      if (pk != key) return std::nullopt;
      return cfg;
    });
    uint8_t octet = other.octet;
    n.dev->SetPeerByIPPacketFunc([key, octet](const platform::net::Addr&, const platform::net::Addr& dst,
                                              std::span<const uint8_t>) -> std::optional<NoisePublicKey> {
      if (dst.Is4() && dst.As4()[3] == octet) return key;
      return std::nullopt;
    });
  }

  PairOptions opts_;
  int seq_ = 1;
};

}  // namespace vd::vdtest
