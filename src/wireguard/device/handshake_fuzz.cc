// Feeds a device's handshake worker datagrams that carry a valid MAC1, so
// they reach the handshake itself: arbitrary initiations, responses and
// cookie replies, and valid initiations from a real initiator with bytes
// flipped. Neither may crash the responder, and its peers and sessions must
// stay bounded (one known peer, at most three sessions and a handshake).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "vdtest/wgconn/memory_bind.h"
#include "vdtest/wgtun/memory_tun.h"
#include "wireguard/device/device.h"

namespace vd::device {

class DeviceTestPeer {
 public:
  static void Handle(Device& d, QueueHandshakeElement& e) { d.handleHandshakeElement(e); }
  static void SetUnderLoad(Device& d, bool load) {
    d.underLoadUntil_.store(load ? d.clock().Now().Add(platform::Hour).UnixNano() : 0);
  }
};

namespace {

NoisePrivateKey KeyOf(uint8_t seed) {
  NoisePrivateKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 7 * i);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

struct Harness {
  Harness() {
    auto [a, b] = vdtest::MemoryBind::NewPair();
    responderBind = a;
    initiatorBind = b;
    responder = NewDevice(std::make_shared<vdtest::MemoryTUN>(), responderBind, Logger{});
    initiator = NewDevice(std::make_shared<vdtest::MemoryTUN>(), initiatorBind, Logger{});
    const NoisePrivateKey rk = KeyOf(1), ik = KeyOf(2);
    responderPK = publicKey(rk);
    initiatorPK = publicKey(ik);
    (void)responder->SetPrivateKey(rk);  // never fails
    (void)initiator->SetPrivateKey(ik);
    NoisePublicKey known = initiatorPK;
    conn::EndpointPtr ep = *responderBind->ParseEndpoint("mem:b");
    responder->SetPeerLookupFunc([known, ep](const NoisePublicKey& k) -> std::optional<NewPeerConfig> {
      if (k != known) return std::nullopt;
      NewPeerConfig cfg;
      cfg.Endpoint = ep;
      return cfg;
    });
    NoisePublicKey target = responderPK;
    initiator->SetPeerLookupFunc([target](const NoisePublicKey& k) -> std::optional<NewPeerConfig> {
      if (k != target) return std::nullopt;
      return NewPeerConfig{};
    });
    // Left down: no receive task (one would keep the task pool, and so
    // the process, from ending); replies go to a bind that is not open.
    toResponder = initiator->LookupPeerRef(responderPK);
    macs.Init(responderPK);
    from = std::make_shared<vdtest::MemoryEndpoint>("mem:b");
  }

  std::shared_ptr<vdtest::MemoryBind> responderBind, initiatorBind;
  std::unique_ptr<Device> responder, initiator;
  NoisePublicKey responderPK{}, initiatorPK{};
  PeerRef toResponder;
  CookieGenerator macs;  // writes MAC1 keyed for the responder
  conn::EndpointPtr from;
};

Harness& H() {
  static Harness* h = [] {
    auto* made = new Harness;
    // The devices close before the task pool stops at exit (handlers run
    // in reverse order of registration, and the pool's came first): their
    // rate limiters' cleaner tasks would keep it from stopping. On a thread
    // of its own, since this thread's thread-local state is gone by then.
    std::atexit([] {
      std::thread([] {
        H().responder->Close();
        H().initiator->Close();
      }).join();
    });
    return made;
  }();
  return *h;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace
}  // namespace vd::device

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd::device;
  if (size < 2) return 0;
  Harness& h = H();
  const uint8_t mode = data[0];
  const uint8_t at = data[1];
  data += 2;
  size -= 2;

  std::vector<uint8_t> msg;
  uint32_t type = 0;
  if (mode & 1) {
    // A valid initiation of either variant, with the input XORed in from
    // byte `at` on (no input: still valid).
    {
      vd::platform::WriterMutexLock lock(h.toResponder->handshake.mutex);
      h.toResponder->handshake.hybridHandshake = (mode & 2) != 0;
    }
    vd::platform::Result<MessageInitiation> m = h.initiator->CreateMessageInitiation(*h.toResponder);
    if (!m.ok()) return 0;
    msg.resize(m->HasKEM ? MessageHybridInitiationSize : MessageInitiationSize);
    (void)m->marshal(msg);  // exactly the variant's size
    for (size_t i = 0; i < size && at + i + 32 < msg.size(); ++i) msg[at + i] ^= data[i];
    type = MessageInitiationType;
  } else {
    static constexpr size_t kSizes[] = {MessageInitiationSize, MessageHybridInitiationSize, MessageResponseSize,
                                        MessageHybridResponseSize, MessageCookieReplySize};
    static constexpr uint32_t kTypes[] = {MessageInitiationType, MessageInitiationType, MessageResponseType,
                                          MessageResponseType, MessageCookieReplyType};
    const size_t kind = (mode >> 1) % 5;
    msg.assign(kSizes[kind], 0);
    std::memcpy(msg.data(), data, std::min(size, msg.size()));
    type = kTypes[kind];
    msg[0] = static_cast<uint8_t>(type);
    msg[1] = msg[2] = 0;
    msg[3] &= 0x80;  // the retry flag may be set
  }
  if (type != MessageCookieReplyType) h.macs.AddMacs(msg);
  DeviceTestPeer::SetUnderLoad(*h.responder, (mode & 0x40) != 0);

  QueueHandshakeElement elem;
  elem.msgType = type;
  elem.packet = msg;
  elem.packetMeta = vd::conn::ReceivedPacket{0, static_cast<int>(msg.size()), h.from};
  DeviceTestPeer::Handle(*h.responder, elem);

  // One peer at most, and its indices: three sessions and a handshake.
  Check(h.responder->PeerCount() <= 1);
  Check(h.responder->indexTable().Len() <= 4);
  return 0;
}
