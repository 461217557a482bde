#include "disco/packet.h"

#include <algorithm>

namespace vd::disco {

bool LooksLikeDiscoWrapper(std::span<const uint8_t> p) {
  return p.size() >= kHeaderLen && std::equal(kMagic.begin(), kMagic.end(), p.begin());
}

key::DiscoPublic SenderKey(std::span<const uint8_t> p) {
  return key::DiscoPublicFromRaw32(p.subspan(kMagic.size(), kKeyLen));
}

void AppendPacket(std::vector<uint8_t>& out, const key::DiscoPublic& sender, const key::DiscoShared& shared,
                  const Message& m) {
  // The plaintext is marshalled into a per-thread buffer first: the seal
  // reads it while writing the box into out.
  thread_local std::vector<uint8_t> plain;
  plain.clear();
  AppendMarshal(plain, m);
  out.reserve(out.size() + kPacketOverhead + plain.size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.insert(out.end(), sender.Raw32().begin(), sender.Raw32().end());
  shared.AppendSeal(out, plain);
}

bool OpenPacket(std::span<const uint8_t> p, const key::DiscoShared& shared, std::vector<uint8_t>& plaintext) {
  if (p.size() < kPacketOverhead) return false;
  plaintext.resize(p.size() - kPacketOverhead);
  return shared.OpenInto(plaintext, p.subspan(kHeaderLen));
}

}  // namespace vd::disco
