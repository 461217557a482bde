// The TUN wrapper's per-packet cost without crypto, each way: a packet the
// WireGuard device reads from the local device (decode, hooks, filter,
// translation) or from the injection queue (the stack's packets: copy,
// flow state, translation), and a packet the WireGuard device writes toward
// the local device (decode, translation, filter, hooks); the queue read and
// the write also with a hook in every slot they run. Target: at most 200 ns
// a packet, no allocation once warm.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../util/alloc_count.h"
#include "net/packet/header.h"
#include "net/prefixtable/ipset.h"
#include "net/vdtun/fake_tun.h"
#include "net/vdtun/wrapper.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/filter/match.h"

namespace {

using namespace vd;
using platform::net::Addr;
using platform::net::MustParseAddr;

const Addr kSelf = MustParseAddr("100.64.0.1");
const Addr kPeer = MustParseAddr("100.64.0.2");

std::vector<uint8_t> TCP(Addr src, Addr dst, uint16_t dport, size_t payload) {
  std::vector<uint8_t> t(20 + payload, 0x61);
  t[0] = 0x9c, t[1] = 0x40, t[2] = uint8_t(dport >> 8), t[3] = uint8_t(dport);
  t[12] = 0x50;
  t[13] = 0x10;  // ACK
  return packet::Generate(packet::IP4Header(ipproto::TCP, 1, src, dst), t);
}

std::shared_ptr<filter::Filter> Port22() {
  veldcfg::FilterRule r;
  r.SrcIPs = {"*"};
  r.DstPorts = {{"*", std::nullopt, {22, 22}}};
  prefixtable::IPSetBuilder b;
  b.AddPrefix(platform::net::MustParsePrefix("100.64.0.0/10"));
  const prefixtable::IPSet local = *b.Build();
  return filter::Filter::New(*filter::MatchesFromFilterRules({r}).matches, nullptr, &local, nullptr, nullptr,
                             logger::Logf());
}

// A device whose every read yields the same batch of packets in place.
class BatchTUN final : public tun::Device {
 public:
  BatchTUN(std::vector<uint8_t> pkt, int batch) : pkt_(std::move(pkt)), batch_(batch) {}
  int File() override { return -1; }
  tun::BatchResult Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) override {
    for (int i = 0; i < batch_; ++i) {
      const size_t at = 64 + static_cast<size_t>(i) * 2048;
      std::memcpy(buf.data() + at, pkt_.data(), pkt_.size());
      packets[static_cast<size_t>(i)] = {static_cast<int>(at), static_cast<int>(pkt_.size())};
    }
    return {batch_, platform::Error()};
  }
  int BatchSize() override { return batch_; }
  platform::Error Close() override {
    events_.Close();
    return platform::Error();
  }
  platform::Chan<tun::Event> Events() override { return events_; }
  platform::Result<int> MTU() override { return 1280; }
  platform::Result<std::string> Name() override { return std::string("bench"); }
  tun::BatchResult Write(tun::Buffers bufs, int) override { return {static_cast<int>(bufs.size()), {}}; }

 private:
  std::vector<uint8_t> pkt_;
  int batch_;
  platform::Chan<tun::Event> events_;
};

// A stack packet that goes back to its owner on release instead of being
// freed, as the stack's own buffers do.
class PooledPacket final : public vdtun::StackPacket {
 public:
  explicit PooledPacket(std::vector<uint8_t> b) : b_(std::move(b)) {}
  std::span<const uint8_t> NetworkHeader() const override { return std::span(b_).first(20); }
  std::span<const uint8_t> TransportHeader() const override { return std::span(b_).subspan(20, 20); }
  size_t PayloadSize() const override { return b_.size() - 40; }
  size_t CopyPayload(std::span<uint8_t> out) const override {
    const size_t n = std::min(out.size(), PayloadSize());
    std::memcpy(out.data(), b_.data() + 40, n);
    return n;
  }
  vdtun::StackGSO GSO() const override { return {}; }
  void Release() override { released = true; }
  bool released = true;

 private:
  std::vector<uint8_t> b_;
};

struct Env {
  std::shared_ptr<eventbus::Bus> bus = eventbus::New();
  usermetric::Registry reg;
  std::unique_ptr<vdtun::Wrapper> w;
  explicit Env(std::unique_ptr<tun::Device> dev) {
    w = vdtun::Wrapper::Wrap(logger::Logf(), std::move(dev), reg, *bus);
    w->SetFilter(Port22());
    w->Start();
  }
  ~Env() {
    w.reset();
    bus->Close();
  }
};

// Every hook on the two paths, each letting the packet on, as engine and
// stack install them: what calling through them adds to a packet.
void InstallAcceptingHooks(vdtun::Wrapper& w) {
  auto accept = [](packet::Parsed&, vdtun::Wrapper&) { return filter::Response::Accept; };
  auto accept_gro = [](packet::Parsed&, vdtun::Wrapper&, vdtun::StackBatch* b) {
    return std::pair<filter::Response, vdtun::StackBatch*>(filter::Response::Accept, b);
  };
  w.SetPreFilterPacketInboundFromWireGuard(accept);
  w.SetPostFilterPacketInboundFromWireGuard(accept_gro);
  w.SetPreFilterPacketOutboundToWireGuardNetstackIntercept(accept_gro);
  w.SetPreFilterPacketOutboundToWireGuardEngineIntercept(accept);
  w.SetPostFilterPacketOutboundToWireGuard(accept);
  w.SetOnICMPEchoResponseReceived([](const packet::Parsed&) { return false; });
}

// Local device → peer, through a queue read of a batch.
void OutboundQueueRead(benchmark::State& state, bool hooked) {
  const int batch = static_cast<int>(state.range(0));
  Env e(std::make_unique<BatchTUN>(TCP(kSelf, kPeer, 22, 1200), batch));
  if (hooked) InstallAcceptingHooks(*e.w);
  std::vector<uint8_t> buf(static_cast<size_t>(batch) * 2048 + 128);
  std::vector<tun::ReadPacket> slots(static_cast<size_t>(batch));
  (void)e.w->Read(buf, slots);  // warm
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(e.w->Read(buf, slots).n);
  state.SetItemsProcessed(state.iterations() * batch);
}
void BM_OutboundQueueRead(benchmark::State& state) { OutboundQueueRead(state, false); }
void BM_OutboundQueueReadHooked(benchmark::State& state) { OutboundQueueRead(state, true); }
BENCHMARK(BM_OutboundQueueRead)->Arg(1)->Arg(32);
BENCHMARK(BM_OutboundQueueReadHooked)->Arg(1)->Arg(32);

// The stack → peer: one stack packet through the injection queue and the
// injected read.
void BM_OutboundInjected(benchmark::State& state) {
  Env e(vdtun::NewFake());
  PooledPacket pkt(TCP(kSelf, kPeer, 22, 1200));
  tun::Queue* q = e.w->Queues().back();
  std::vector<uint8_t> buf(2104);
  tun::ReadPacket slots[1];
  auto once = [&] {
    pkt.released = false;
    (void)e.w->InjectOutboundPacketBufferContext(platform::Background(), vdtun::StackPacketPtr(&pkt));
    return q->Read(buf, slots).n;
  };
  once();  // warm
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(once());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutboundInjected);

// Peer → local device: a write batch.
void InboundWrite(benchmark::State& state, bool hooked) {
  const int batch = static_cast<int>(state.range(0));
  Env e(vdtun::NewFake());
  if (hooked) InstallAcceptingHooks(*e.w);
  const std::vector<uint8_t> pkt = TCP(kPeer, kSelf, 22, 1200);
  std::vector<std::vector<uint8_t>> store(static_cast<size_t>(batch), std::vector<uint8_t>(16));
  std::vector<std::span<uint8_t>> bufs;
  for (auto& s : store) {
    s.insert(s.end(), pkt.begin(), pkt.end());
    bufs.emplace_back(s);
  }
  (void)e.w->Write(bufs, 16);  // warm
  vd::bench::AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(e.w->Write(bufs, 16).n);
  state.SetItemsProcessed(state.iterations() * batch);
}
void BM_InboundWrite(benchmark::State& state) { InboundWrite(state, false); }
void BM_InboundWriteHooked(benchmark::State& state) { InboundWrite(state, true); }
BENCHMARK(BM_InboundWrite)->Arg(1)->Arg(32);
BENCHMARK(BM_InboundWriteHooked)->Arg(1)->Arg(32);

}  // namespace
