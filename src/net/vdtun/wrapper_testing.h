// Test fixtures of the wrapper's tests: a TUN device that yields the packets
// a test queues and records what is written to it, packet builders with
// real checksums, filters, and a stack packet that counts its releases.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/packet/header.h"
#include "net/packet/packet.h"
#include "net/prefixtable/ipset.h"
#include "net/vdtun/wrapper.h"
#include "platform/chan/chan.h"
#include "platform/sync/mutex.h"
#include "util/eventbus/eventbus.h"
#include "vdtest/loglines/loglines.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/filter/match.h"

namespace vd::vdtun::testing {

using platform::net::MustParseAddr;

inline const Addr kSelf4 = MustParseAddr("100.64.0.1");
inline const Addr kPeer4 = MustParseAddr("100.64.0.2");
inline const Addr kSelf6 = MustParseAddr("fd7a:115c:a1e0::1");
inline const Addr kPeer6 = MustParseAddr("fd7a:115c:a1e0::2");

// A device whose reads yield the queued packets (one per slot, at offset 64
// with 2048 bytes between slots) and whose writes are recorded.
class RecordingTUN final : public tun::Device {
 public:
  void Queue(std::vector<uint8_t> p) { (void)inbox_.Send(std::move(p)); }
  void FailWrites(bool fail) { fail_.store(fail); }
  void SendEvent(tun::Event e) { (void)events_.Send(e); }
  int WriteCalls() const { return write_calls_.load(); }
  void ClearWritten() {
    platform::MutexLock lock(mu_);
    written_.clear();
  }
  std::vector<std::vector<uint8_t>> Written() {
    platform::MutexLock lock(mu_);
    return written_;
  }

  int File() override { return -1; }
  tun::BatchResult Read(std::span<uint8_t> buf, std::span<tun::ReadPacket> packets) override {
    std::optional<std::vector<uint8_t>> p = inbox_.Recv();
    int n = 0;
    while (p) {
      const size_t at = 64 + static_cast<size_t>(n) * 2048;
      std::memcpy(buf.data() + at, p->data(), p->size());
      packets[static_cast<size_t>(n++)] = {static_cast<int>(at), static_cast<int>(p->size())};
      if (static_cast<size_t>(n) == packets.size()) break;
      p = inbox_.TryRecv();
    }
    if (n == 0) return {0, tun::ErrFileClosed};
    return {n, platform::Error()};
  }
  int BatchSize() override { return 8; }
  platform::Error Close() override {
    inbox_.Close();
    events_.Close();
    return platform::Error();
  }
  platform::Chan<tun::Event> Events() override { return events_; }
  platform::Result<int> MTU() override { return 1280; }
  platform::Result<std::string> Name() override { return std::string("rec"); }
  tun::BatchResult Write(tun::Buffers bufs, int offset) override {
    write_calls_.fetch_add(1);
    if (fail_.load()) return {0, platform::NewError("write failed")};
    platform::MutexLock lock(mu_);
    for (const auto& b : bufs) written_.emplace_back(b.begin() + offset, b.end());
    return {static_cast<int>(bufs.size()), platform::Error()};
  }

 private:
  platform::Chan<std::vector<uint8_t>> inbox_ = platform::Chan<std::vector<uint8_t>>::Unbounded();
  platform::Chan<tun::Event> events_;
  std::atomic<bool> fail_{false};
  std::atomic<int> write_calls_{0};
  platform::Mutex mu_;
  std::vector<std::vector<uint8_t>> written_ GUARDED_BY(mu_);
};

// The Internet checksum of a pseudo header followed by the transport bytes.
uint16_t TransportChecksum(std::span<const uint8_t> pkt);

// Whether the IPv4 header checksum and the TCP or UDP checksum hold.
bool ChecksumsVerify(std::span<const uint8_t> pkt);

// A TCP or UDP packet with its checksums filled.
std::vector<uint8_t> Transport(ipproto::Proto proto, Addr src, uint16_t sport, Addr dst, uint16_t dport,
                               uint8_t tcp_flags = packet::TCPSyn, std::vector<uint8_t> payload = {});
inline std::vector<uint8_t> SYN(Addr src, Addr dst, uint16_t dport) {
  return Transport(ipproto::TCP, src, 40000, dst, dport);
}

inline std::vector<uint8_t> EchoRequest4(Addr src, Addr dst) {
  packet::ICMP4Header h;
  h.IP4Header = packet::IP4Header(ipproto::ICMPv4, 0x1234, src, dst);
  h.Type = packet::ICMP4Type::EchoRequest;
  const uint8_t payload[] = {0, 42, 0, 1, 'h', 'i'};  // identifier, sequence, data
  return packet::Generate(h, payload);
}

inline std::vector<uint8_t> VDMP(Addr src, Addr dst, std::vector<uint8_t> payload) {
  if (src.Is4()) return packet::Generate(packet::IP4Header(ipproto::VDMP, 9, src, dst), payload);
  return packet::Generate(packet::IP6Header(ipproto::VDMP, 9, src, dst), payload);
}

prefixtable::IPSet NodeRanges();

// Accepts TCP from everyone to port 22 of the node; refuses the rest.
std::shared_ptr<filter::Filter> Port22Filter();
std::shared_ptr<filter::Filter> ShieldsUp();

// A stack packet over owned bytes; counts its releases.
class FakeStackPacket final : public StackPacket {
 public:
  FakeStackPacket(std::vector<uint8_t> pkt, size_t l3, size_t l4, StackGSO gso, std::atomic<int>* released)
      : b_(std::move(pkt)), l3_(l3), l4_(l4), gso_(gso), released_(released) {}
  std::span<const uint8_t> NetworkHeader() const override { return std::span(b_).first(l3_); }
  std::span<const uint8_t> TransportHeader() const override { return std::span(b_).subspan(l3_, l4_); }
  size_t PayloadSize() const override { return b_.size() - l3_ - l4_; }
  size_t CopyPayload(std::span<uint8_t> out) const override {
    const size_t n = std::min(out.size(), PayloadSize());
    std::memcpy(out.data(), b_.data() + l3_ + l4_, n);
    return n;
  }
  StackGSO GSO() const override { return gso_; }
  void Release() override {
    released_->fetch_add(1);
    delete this;
  }

 private:
  std::vector<uint8_t> b_;
  size_t l3_, l4_;
  StackGSO gso_;
  std::atomic<int>* released_;
};

inline int64_t Dropped(usermetric::DropFamily& f, std::string_view reason) {
  auto v = std::dynamic_pointer_cast<platform::expvar::Int>(f.Get({std::string(reason)}));
  return v ? v->Value() : 0;
}

// The hooks installed in a wrapper, for tests that call them as the packet
// path would; an empty function when the slot is empty.
class WrapperTestPeer {
 public:
  static FilterFunc PreFilterPacketInboundFromWireGuard(const Wrapper& w) { return Get(w, &S::pre_in); }
  static GROFilterFunc PostFilterPacketInboundFromWireGuard(const Wrapper& w) { return Get(w, &S::post_in); }
  static GROFilterFunc PreFilterPacketOutboundToWireGuardNetstackIntercept(const Wrapper& w) {
    return Get(w, &S::pre_out_netstack);
  }
  static FilterFunc PreFilterPacketOutboundToWireGuardEngineIntercept(const Wrapper& w) {
    return Get(w, &S::pre_out_engine);
  }
  static FilterFunc PostFilterPacketOutboundToWireGuard(const Wrapper& w) { return Get(w, &S::post_out); }
  static VDMPPongFunc OnVDMPPongReceived(const Wrapper& w) { return Get(w, &S::on_pong); }
  static ICMPEchoResponseFunc OnICMPEchoResponseReceived(const Wrapper& w) { return Get(w, &S::on_echo); }
  static PeerAPIPortFunc PeerAPIPort(const Wrapper& w) { return Get(w, &S::peerapi_port); }

 private:
  using S = Wrapper::Snapshot;
  template <class F>
  static F Get(const Wrapper& w, std::shared_ptr<const F> S::*slot) {
    const std::shared_ptr<const S> snap = w.Snap();
    const std::shared_ptr<const F>& f = (*snap).*slot;
    return f ? *f : F();
  }
};

// A wrapper over a RecordingTUN with its bus and registry.
struct WrapperFixture {
  explicit WrapperFixture(std::shared_ptr<const vdtime::Clock> clock = nullptr) {
    auto d = std::make_unique<RecordingTUN>();
    dev = d.get();
    w = Wrapper::Wrap(log.Logf(), std::move(d), reg, *bus, std::move(clock));
  }
  ~WrapperFixture() {
    w.reset();
    bus->Close();
  }
  // One read of the injection queue into a device-sized buffer.
  tun::BatchResult ReadInjected(std::vector<uint8_t>* out) {
    std::vector<uint8_t> buf(2104);
    tun::ReadPacket slots[4];
    tun::BatchResult r = w->Queues().back()->Read(buf, slots);
    if (r.n > 0 && out) out->assign(buf.begin() + slots[0].Offset, buf.begin() + slots[0].Offset + slots[0].Size);
    return r;
  }
  // One read of the injection queue, every packet it gives (a batch the
  // stack injected comes out several at a time).
  tun::BatchResult ReadInjectedAll(std::vector<std::vector<uint8_t>>* out) {
    std::vector<uint8_t> buf(65536);
    tun::ReadPacket slots[64];
    tun::BatchResult r = w->Queues().back()->Read(buf, slots);
    out->clear();
    for (int i = 0; i < r.n; ++i) {
      out->emplace_back(buf.begin() + slots[i].Offset, buf.begin() + slots[i].Offset + slots[i].Size);
    }
    return r;
  }
  // One write of pkt, as the WireGuard device hands in a packet.
  tun::BatchResult Write(const std::vector<uint8_t>& pkt) {
    std::vector<uint8_t> b(16);
    b.insert(b.end(), pkt.begin(), pkt.end());
    const std::span<uint8_t> one[1] = {b};
    return w->Write(one, 16);
  }

  vdtest::LogLines log;
  std::shared_ptr<eventbus::Bus> bus = eventbus::New();
  usermetric::Registry reg;
  RecordingTUN* dev;
  std::unique_ptr<Wrapper> w;
};

}  // namespace vd::vdtun::testing
