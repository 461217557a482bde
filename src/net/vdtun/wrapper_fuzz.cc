// Hands arbitrary bytes to the wrapper in every direction: as a packet from
// a peer, as a packet read from the local device, and as a stack packet with
// segmentation options taken from the input, toward peers and toward the
// local device. Masquerade, a filter and the peer API exemption are on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "net/vdtun/wrapper_testing.h"

namespace {

using namespace vd;
using namespace vd::vdtun::testing;  // NOLINT: the package's fixtures

struct Env {
  WrapperFixture f;
  std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
  std::vector<uint8_t> work = std::vector<uint8_t>(16 + 65536);
  Env() {
    f.w->Start();
    f.w->SetFilter(Port22Filter());
    f.w->SetPeerAPIPort([](const vdtun::Addr&) { return std::pair<uint16_t, bool>(40404, true); });
    auto route = std::make_shared<const routemanager::PeerRoute>(
        routemanager::PeerRoute{{}, false, MustParseAddr("100.64.9.9"), MustParseAddr("fd7a:115c:a1e0::99")});
    f.w->SetPeerRoutes(kSelf4, kSelf6,
                       std::make_shared<const routemanager::OutboundTable>(
                           routemanager::OutboundTable()
                               .Insert(platform::net::MustParsePrefix("100.64.0.0/10"), route)
                               .Insert(platform::net::MustParsePrefix("fd7a:115c:a1e0::/48"), route)));
  }
  // Takes whatever an answer left in the injection queue, without waiting.
  void DrainAnswers() {
    (void)f.w->TryInjectOutbound(SYN(kSelf4, kPeer4, 1));  // fills an empty slot, so the read never waits
    tun::ReadPacket slots[8];
    (void)f.w->Queues().back()->Read(buf, slots);
  }
};

vdtun::StackPacketPtr StackPacketOf(const std::vector<uint8_t>& pkt, const vdtun::StackGSO& gso) {
  static std::atomic<int> released{0};
  const size_t l3 = std::min<size_t>(gso.L3HdrLen, pkt.size());
  const size_t l4 = std::min<size_t>(20, pkt.size() - l3);
  return vdtun::StackPacketPtr(new FakeStackPacket(pkt, l3, l4, gso, &released));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = [] {
    auto* made = new Env();
    // The wrapper and its bus close before the task pool stops at exit
    // (handlers run in reverse order of registration, and the pool's came
    // first): their tasks would keep it from stopping. On a thread of its
    // own, since this thread's thread-local state is gone by then.
    std::atexit([] { std::thread([] { delete env; }).join(); });
    return made;
  }();
  if (size < 7) return 0;
  vdtun::StackGSO gso;
  gso.Type = static_cast<vdtun::StackGSOType>(data[0] % 5);
  gso.NeedsCsum = (data[1] & 1) != 0;
  gso.CsumOffset = data[2] % 32;
  gso.MSS = static_cast<uint16_t>(data[3] << 8 | data[4]);
  gso.L3HdrLen = (data[5] & 1) ? 40 : 20;
  const std::vector<uint8_t> pkt(data + 6, data + size);

  (void)env->f.Write(pkt);
  env->DrainAnswers();
  env->f.dev->Queue(pkt);
  tun::ReadPacket slots[8];
  (void)env->f.w->Read(env->buf, slots);
  env->DrainAnswers();

  if (pkt.size() <= vdtun::kMaxPacketSize) {
    if (env->f.w->InjectOutboundPacketBufferContext(platform::Background(), StackPacketOf(pkt, gso)).ok()) {
      (void)env->f.w->Queues().back()->Read(env->buf, slots);
    }
  }
  std::span<uint8_t> bufs[8];
  (void)env->f.w->InjectInboundPacketBuffer(StackPacketOf(pkt, gso), env->work, slots, bufs);
  env->f.dev->ClearWritten();
  (void)env->f.log.Take();
  return 0;
}
