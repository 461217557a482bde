// The WireGuard device end to end, and its handshakes.
//
// BM_DeviceOnePeer: one peer over the in-memory pair, 1,420-byte packets
// from a TUN device that makes them as fast as the tunnel takes them to one
// that only counts them (targets: at least 3 Gbit/s, no allocation per
// packet once warm). The maker stays at most a window of packets ahead of
// the counter, so none is lost in the pair's queue.
// BM_DeviceManyPeers: 1,000 peers at once, each with a session, packets for
// them in turn through one device's send path to a bind that counts per
// peer: the aggregate rate, and fairness (the least and most any peer sent,
// and Jain's index, 1 when every peer got the same share).
// BM_Handshake: complete handshakes (initiation and response, with their
// MACs, and both sessions derived) one after another on one core, classical
// and hybrid.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "../util/alloc_count.h"
#include "platform/crypto/rand.h"
#include "platform/net/errors.h"
#include "platform/sync/mutex.h"
#include "vdtest/wgconn/memory_bind.h"
#include "wireguard/device/device.h"

namespace vd::device {

class DeviceTestPeer {
 public:
  // Gives the peer a current session as if a handshake had made it: the
  // send key random, the remote index `index`.
  static void InstallSession(Device& d, Peer& p, uint32_t index) {
    auto kp = std::make_shared<Keypair>(platform::crypto::RandomArray<32>(), platform::crypto::RandomArray<32>());
    kp->created = d.clock().Now();
    kp->isInitiator = true;
    kp->remoteIndex = index;
    platform::WriterMutexLock lock(p.keypairs.mu);
    p.keypairs.current = kp;
  }
  // Lets the responder accept one more initiation from the same peer at
  // once (no replay or flood refusal between benchmark iterations).
  static void ForgetLastInitiation(Peer& p) {
    platform::WriterMutexLock lock(p.handshake.mutex);
    p.handshake.lastTimestamp = tai64n::Timestamp();
    p.handshake.lastInitiationConsumption = platform::Time();
  }
};

namespace {

constexpr size_t kPacket = 1420;
constexpr size_t kStride = 1536;  // packets in a read: 24 bytes before, 31 behind each, with room
constexpr int kBatch = 64;

// Packets made and packets counted, with the window between them. The
// count is an atomic word that the maker and the waiters wait on, so
// counting from many threads takes no lock.
class Flow {
 public:
  explicit Flow(int64_t window) : window_(window) {}
  // Lets packets be made (once the devices are up: packets read before
  // would wait staged for packets that never come).
  void Start() {
    started_.store(true);
    started_.notify_all();
  }
  // Waits until up to want more may be made; returns how many (0: closed).
  int64_t Take(int64_t want) {
    started_.wait(false);
    for (;;) {
      if (closed_.load()) return 0;
      const int64_t counted = counted_.load(std::memory_order_acquire);
      const int64_t room = window_ - (made_ - counted);
      if (room > 0) {
        int64_t n = std::min(want, room);
        made_ += n;
        return n;
      }
      counted_.wait(counted, std::memory_order_acquire);
    }
  }
  void Count(int64_t n) {
    counted_.fetch_add(n, std::memory_order_release);
    counted_.notify_all();
  }
  // Waits until at least n have been counted.
  void WaitCounted(int64_t n) {
    for (int64_t c = counted_.load(); c < n && !closed_.load(); c = counted_.load()) counted_.wait(c);
  }
  int64_t Counted() const { return counted_.load(); }
  void Close() {
    closed_.store(true);
    started_.store(true);
    started_.notify_all();
    counted_.fetch_add(int64_t{1} << 40);  // wakes every waiter, whatever it waited for
    counted_.notify_all();
  }

 private:
  std::atomic<int64_t> counted_{0};
  int64_t made_ = 0;  // the maker's own
  std::atomic<bool> started_{false}, closed_{false};
  const int64_t window_;
};

// A TUN device whose reads make IPv4 packets to the destinations given, in
// turn, and whose writes are counted.
class BenchTUN final : public tun::Device {
 public:
  BenchTUN(Flow* made, Flow* counted, int destinations) : made_(made), counted_(counted) {
    for (int i = 0; i < std::max(destinations, 1); ++i) {
      std::vector<uint8_t> p(kPacket, 0x5a);
      p[0] = 0x45;
      p[2] = static_cast<uint8_t>(kPacket >> 8);
      p[3] = static_cast<uint8_t>(kPacket & 0xff);
      p[8] = 64;
      p[9] = 17;
      const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      std::memcpy(&p[12], src, 4);
      std::memcpy(&p[16], dst, 4);
      templates_.push_back(std::move(p));
    }
  }
  int File() override { return -1; }
  tun::BatchResult Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) override {
    if (made_ == nullptr) {
      closedEvent_.Wait();
      return {0, tun::ErrFileClosed};
    }
    int64_t n = made_->Take(static_cast<int64_t>(std::min(packets.size(), buf.size() / kStride)));
    if (n == 0) return {0, tun::ErrFileClosed};
    for (int64_t i = 0; i < n; ++i) {
      const std::vector<uint8_t>& t = templates_[next_++ % templates_.size()];
      const size_t off = static_cast<size_t>(i) * kStride + tun::ReadOffsetMin;
      std::memcpy(buf.data() + off, t.data(), t.size());
      packets[static_cast<size_t>(i)] = {static_cast<int>(off), static_cast<int>(t.size())};
    }
    return {static_cast<int>(n), {}};
  }
  int BatchSize() override { return kBatch; }
  platform::Error Close() override {
    if (made_ != nullptr) made_->Close();
    if (counted_ != nullptr) counted_->Close();
    if (!closedEvent_.IsSet()) closedEvent_.Set();
    events_.Close();
    return {};
  }
  platform::Chan<tun::Event> Events() override { return events_; }
  platform::Result<int> MTU() override { return 1420; }
  platform::Result<std::string> Name() override { return std::string("benchtun"); }
  tun::BatchResult Write(tun::Buffers bufs, int) override {
    if (counted_ != nullptr) counted_->Count(static_cast<int64_t>(bufs.size()));
    return {static_cast<int>(bufs.size()), {}};
  }

 private:
  Flow* made_;
  Flow* counted_;
  std::vector<std::vector<uint8_t>> templates_;
  size_t next_ = 0;
  platform::Event closedEvent_;
  platform::Chan<tun::Event> events_{1};
};

Logger BenchLogger(const char* prefix) {
  if (std::getenv("VD_BENCH_LOG") == nullptr) return Logger{};
  std::string pre = prefix;
  auto sink = [pre](std::string_view line) { std::fprintf(stderr, "%s%.*s\n", pre.c_str(), int(line.size()), line.data()); };
  return Logger{logger::Logf::FromLines(sink), logger::Logf::FromLines(sink)};
}

NewPeerConfig PeerConfig(conn::Bind& bind, const char* endpoint, const char* allowed) {
  NewPeerConfig cfg;
  cfg.Endpoint = *bind.ParseEndpoint(endpoint);
  cfg.AllowedIPs = {platform::net::MustParsePrefix(allowed)};
  return cfg;
}

void BM_DeviceOnePeer(benchmark::State& state) {
  Flow flow(4 * kBatch * 4);
  auto [bindA, bindB] = vdtest::MemoryBind::NewPair(kBatch);
  auto tunA = std::make_shared<BenchTUN>(&flow, nullptr, 1);
  auto tunB = std::make_shared<BenchTUN>(nullptr, &flow, 1);
  std::unique_ptr<Device> a = NewDevice(tunA, bindA, BenchLogger("a: "));
  std::unique_ptr<Device> b = NewDevice(tunB, bindB, BenchLogger("b: "));
  NoisePrivateKey ka = newPrivateKey(), kb = newPrivateKey();
  const NoisePublicKey pa = publicKey(ka), pb = publicKey(kb);
  (void)a->SetPrivateKey(ka);  // never fails
  (void)b->SetPrivateKey(kb);
  NewPeerConfig toB = PeerConfig(*bindA, "mem:b", "10.1.0.0/16"), toA = PeerConfig(*bindB, "mem:a", "10.0.0.0/16");
  a->SetPeerLookupFunc([pb, toB](const NoisePublicKey& k) { return k == pb ? std::optional(toB) : std::nullopt; });
  b->SetPeerLookupFunc([pa, toA](const NoisePublicKey& k) { return k == pa ? std::optional(toA) : std::nullopt; });
  (void)a->LookupPeer(pb);  // the trie routes the packets to it
  if (a->Up() || b->Up()) {
    state.SkipWithError("a device did not come up");
    return;
  }
  flow.Start();
  // Warm up: the handshake, every worker's cipher context, and the pools,
  // which grow until they hold the most the window ever has in flight:
  // until a stretch of 200,000 packets made none of them grow.
  auto made = [&] {
    Pools &pa = a->pool(), &pb = b->pool();
    return std::array<uint32_t, 6>{pa.outboundElements.Made(), pa.outboundElementsContainer.Made(),
                                   pa.packetBufs().Made(),     pb.inboundElements.Made(),
                                   pb.inboundElementsContainer.Made(), pb.packetBufs().Made()};
  };
  for (std::array<uint32_t, 6> before{}; before != made();) {
    before = made();
    flow.WaitCounted(flow.Counted() + 200000);
  }

  const int64_t start = flow.Counted();
  const std::array<uint32_t, 6> poolsBefore = made();
  const uint64_t allocs = bench::ProcessAllocations();
  for (auto _ : state) flow.WaitCounted(flow.Counted() + 20000);
  const int64_t packets = flow.Counted() - start;
  const double allocated = static_cast<double>(bench::ProcessAllocations() - allocs);
  // A pool that meets a new peak of packets in flight makes records (an
  // element: 1 allocation; a container or a buffer: 2), and a table chunk
  // per 1,024 records; the rest would be allocations per packet.
  const std::array<uint32_t, 6> poolsAfter = made();
  double growth = 0;
  for (size_t i = 0; i < poolsAfter.size(); ++i) {
    const double cost = i % 3 == 0 ? 1 : 2;
    growth += cost * (poolsAfter[i] - poolsBefore[i]) + (poolsAfter[i] + 1023) / 1024 - (poolsBefore[i] + 1023) / 1024;
  }
  state.counters["pool growth allocs"] = growth;
  state.SetBytesProcessed(packets * static_cast<int64_t>(kPacket));
  state.counters["Gbit/s"] =
      benchmark::Counter(static_cast<double>(packets) * kPacket * 8 / 1e9, benchmark::Counter::kIsRate);
  state.counters["allocs/packet"] = allocated / static_cast<double>(packets);
  state.counters["other allocs/packet"] = (allocated - growth) / static_cast<double>(packets);
  a->Close();
  b->Close();
}
BENCHMARK(BM_DeviceOnePeer)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Counts the datagrams sent to each peer (by their receiver index).
class CountingBind final : public conn::Bind {
 public:
  CountingBind(Flow* flow, int peers) : flow_(flow), counts_(static_cast<size_t>(peers)) {}
  int BatchSize() override { return kBatch; }
  platform::Error Close() override {
    closed_.Set();
    return {};
  }
  platform::Result<conn::OpenResult> Open(uint16_t) override {
    conn::ReceiveFunc fn{[this](std::span<uint8_t>, std::span<conn::ReceivedPacket>) {
                           closed_.Wait();
                           return conn::BatchResult{0, platform::net::ErrClosed};
                         },
                         "counting"};
    return conn::OpenResult{{fn}, 1};
  }
  platform::Result<conn::EndpointPtr> ParseEndpoint(const std::string& s) override {
    return conn::EndpointPtr(std::make_shared<vdtest::MemoryEndpoint>(s));
  }
  platform::Error Send(conn::Buffers bufs, const conn::EndpointPtr&, int offset) override {
    for (std::span<uint8_t> b : bufs) {
      const uint8_t* d = b.data() + offset;
      uint32_t index = uint32_t{d[4]} | uint32_t{d[5]} << 8 | uint32_t{d[6]} << 16 | uint32_t{d[7]} << 24;
      if (index < counts_.size()) counts_[index].fetch_add(1, std::memory_order_relaxed);
    }
    flow_->Count(static_cast<int64_t>(bufs.size()));
    return {};
  }
  platform::Error SetMark(uint32_t) override { return {}; }
  std::vector<int64_t> Counts() const {
    std::vector<int64_t> out;
    for (const auto& c : counts_) out.push_back(c.load());
    return out;
  }

 private:
  Flow* flow_;
  std::vector<std::atomic<int64_t>> counts_;
  platform::Event closed_;
};

void BM_DeviceManyPeers(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  Flow flow(8192);
  auto bind = std::make_shared<CountingBind>(&flow, peers);
  auto tun = std::make_shared<BenchTUN>(&flow, nullptr, peers);
  std::unique_ptr<Device> d = NewDevice(tun, bind, Logger{});
  (void)d->SetPrivateKey(newPrivateKey());  // never fails
  std::vector<NoisePublicKey> keys;
  for (int i = 0; i < peers; ++i) keys.push_back(publicKey(newPrivateKey()));
  conn::EndpointPtr ep = *bind->ParseEndpoint("counted");
  d->SetPeerLookupFunc([ep](const NoisePublicKey&) {
    NewPeerConfig cfg;
    cfg.Endpoint = ep;
    return std::optional(cfg);
  });
  // Packets to 10.1.x.y go to peer x * 256 + y.
  d->SetPeerByIPPacketFunc([&keys](const platform::net::Addr&, const platform::net::Addr& dst,
                                   std::span<const uint8_t>) -> std::optional<NoisePublicKey> {
    std::array<uint8_t, 4> b = dst.As4();
    size_t i = size_t{b[2]} << 8 | b[3];
    if (i >= keys.size()) return std::nullopt;
    return keys[i];
  });
  for (int i = 0; i < peers; ++i) {
    PeerRef p = d->LookupPeerRef(keys[static_cast<size_t>(i)]);
    DeviceTestPeer::InstallSession(*d, *p, static_cast<uint32_t>(i));
  }
  if (d->Up()) {
    state.SkipWithError("the device did not come up");
    return;
  }
  flow.Start();
  flow.WaitCounted(100000);

  std::vector<int64_t> before = bind->Counts();
  const int64_t start = flow.Counted();
  for (auto _ : state) flow.WaitCounted(flow.Counted() + 20000);
  const int64_t packets = flow.Counted() - start;
  std::vector<int64_t> after = bind->Counts();
  double sum = 0, squares = 0;
  int64_t least = INT64_MAX, most = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    const double x = static_cast<double>(after[i] - before[i]);
    sum += x;
    squares += x * x;
    least = std::min(least, after[i] - before[i]);
    most = std::max(most, after[i] - before[i]);
  }
  state.SetBytesProcessed(packets * static_cast<int64_t>(kPacket));
  state.counters["Gbit/s"] =
      benchmark::Counter(static_cast<double>(packets) * kPacket * 8 / 1e9, benchmark::Counter::kIsRate);
  state.counters["least"] = static_cast<double>(least);
  state.counters["most"] = static_cast<double>(most);
  state.counters["jain"] = squares > 0 ? sum * sum / (static_cast<double>(after.size()) * squares) : 0;
  d->Close();
}
BENCHMARK(BM_DeviceManyPeers)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Handshake(benchmark::State& state) {
  const bool hybrid = state.range(0) != 0;
  auto [bindA, bindB] = vdtest::MemoryBind::NewPair();
  std::unique_ptr<Device> a = NewDevice(std::make_shared<BenchTUN>(nullptr, nullptr, 1), bindA, Logger{});
  std::unique_ptr<Device> b = NewDevice(std::make_shared<BenchTUN>(nullptr, nullptr, 1), bindB, Logger{});
  NoisePrivateKey ka = newPrivateKey(), kb = newPrivateKey();
  (void)a->SetPrivateKey(ka);  // never fails
  (void)b->SetPrivateKey(kb);
  NewPeerConfig cfg;
  cfg.Hybrid = hybrid;
  a->SetPeerLookupFunc([cfg](const NoisePublicKey&) { return std::optional(cfg); });
  b->SetPeerLookupFunc([cfg](const NoisePublicKey&) { return std::optional(cfg); });
  PeerRef toB = a->LookupPeerRef(publicKey(kb));
  PeerRef toA = b->LookupPeerRef(publicKey(ka));
  const size_t initSize = hybrid ? MessageHybridInitiationSize : MessageInitiationSize;
  const size_t respSize = hybrid ? MessageHybridResponseSize : MessageResponseSize;
  std::vector<uint8_t> init(initSize), resp(respSize);
  for (auto _ : state) {
    platform::Result<MessageInitiation> m = a->CreateMessageInitiation(*toB);
    (void)m->marshal(init);  // the buffer has the variant's size
    toB->cookieGenerator.AddMacs(init);
    MessageInitiation in;
    if (!b->cookieChecker().CheckMAC1(init) || in.unmarshal(init)) {
      state.SkipWithError("initiation refused");
      break;
    }
    DeviceTestPeer::ForgetLastInitiation(*toA);
    PeerRef responder = b->ConsumeMessageInitiation(in, nullptr);
    if (!responder) {
      state.SkipWithError("initiation not consumed");
      break;
    }
    platform::Result<MessageResponse> r = b->CreateMessageResponse(*responder);
    (void)r->marshal(resp);
    responder->cookieGenerator.AddMacs(resp);
    (void)responder->BeginSymmetricSession();
    MessageResponse rin;
    if (!a->cookieChecker().CheckMAC1(resp) || rin.unmarshal(resp)) {
      state.SkipWithError("response refused");
      break;
    }
    Device::ConsumedResponse done = a->ConsumeMessageResponse(rin);
    if (!done.peer || done.peer->BeginSymmetricSession()) {
      state.SkipWithError("response not consumed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(hybrid ? "hybrid" : "classical");
}
BENCHMARK(BM_Handshake)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vd::device
