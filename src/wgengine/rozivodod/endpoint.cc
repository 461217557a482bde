#include "wgengine/rozivodod/endpoint.h"

#include "platform/fmt/fmt.h"

namespace vd::rozivodod {

namespace {

std::atomic<uint64_t> fakeAddrSeq{0};

AddrPort newFakeWGAddr() {
  const uint64_t id = fakeAddrSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  std::array<uint8_t, 16> b{};
  b[0] = 0xfd;
  for (int i = 0; i < 8; ++i) b[2 + i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  return AddrPort(Addr::From16(b), 12345);
}

std::string shortDisco(const key::DiscoPublic& k) {
  if (k.IsZero()) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "d:";
  for (int i = 0; i < 8; ++i) {
    s += kHex[k.Raw32()[i] >> 4];
    s += kHex[k.Raw32()[i] & 15];
  }
  return s;
}

}  // namespace

conn::EndpointBytes packIPPort(const AddrPort& ap) {
  conn::EndpointBytes out;
  const Addr ip = ap.Address().Unmap();
  size_t n = 0;
  if (ip.Is4()) {
    const auto a = ip.As4();
    std::copy(a.begin(), a.end(), out.b.begin());
    n = 4;
  } else {
    const auto a = ip.As16();
    std::copy(a.begin(), a.end(), out.b.begin());
    n = 16;
  }
  out.b[n] = static_cast<uint8_t>(ap.Port());
  out.b[n + 1] = static_cast<uint8_t>(ap.Port() >> 8);
  out.len = n + 2;
  return out;
}

endpoint::endpoint(endpointOptions o)
    : nodeID(o.nodeID),
      publicKey(o.publicKey),
      publicKeyHex(o.publicKey.UntypedHexString()),
      fakeWGAddr(newFakeWGAddr()),
      nodeAddr(o.nodeAddr),
      isWireguardOnly(o.isWireguardOnly),
      wireguardOnlyAddrs_(std::move(o.wireguardOnlyAddrs)) {
  if (!o.discoKey.IsZero()) setDisco(std::make_shared<const endpointDisco>(endpointDisco{.controlKey = o.discoKey, .vdmpKey = {}, .vdmpActive = false}));
}

std::string endpoint::discoShort() const {
  auto d = disco();
  return d ? shortDisco(d->key()) : "";
}

std::string endpoint::String() const {
  return platform::Sprintf("rozivodod.endpoint{%v, %v}", publicKey.ShortString(), discoShort());
}

void endpoint::stopAndReset() { numStopAndResetAtomic.fetch_add(1, std::memory_order_acq_rel); }

bool endpoint::noteRecvActivity(const epAddr&, mono::Time) { return false; }

}  // namespace vd::rozivodod
