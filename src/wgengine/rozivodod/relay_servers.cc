/*
 * Works out which nodes may serve this node as peer relays, from the packet filter's capability
 * grants and each node's capability version. relayCandidate judges a single node, while
 * relayServersSet scans the peers and then the self node; both ask nodeHasCap with the candidate
 * as source and self as destination. Nothing is kept between calls.
 */
#include "wgengine/rozivodod/relay_servers.h"

#include "veldcfg/capmap.h"

namespace vd::rozivodod {

bool nodeHasCap(const filter::Filter* f, const veldcfg::Node* src, const veldcfg::Node* dst, std::string_view cap) {
  if (!f || !src || !dst || src->UnsignedPeerAPIOnly) return false;
  for (const platform::net::Prefix& s : src->Addresses) {
    if (!s.IsSingleIP()) continue;
    for (const platform::net::Prefix& d : dst->Addresses) {
      if (!d.IsSingleIP() || d.Address().Is4() != s.Address().Is4()) continue;
      const auto caps = f->CapsWithValues(s.Address(), d.Address());
      // The first pair of single addresses in the same family decides, and later pairs are not
      // tried. An IPv4 source skips an IPv6 destination and is judged against the first IPv4 one.
      return caps && caps->contains(veldcfg::PeerCapability(cap));
    }
  }
  return false;
}

namespace {

candidatePeerRelay candidateOf(const veldcfg::Node& n) {
  return candidatePeerRelay{.nodeKey = n.Key,
                            .discoKey = n.DiscoKey,
                            .derpHomeRegionID = static_cast<uint16_t>(n.HomeDERP)};
}

}  // namespace

std::optional<candidatePeerRelay> relayCandidate(const filter::Filter* f, const veldcfg::Node* self,
                                                 const veldcfg::Node* n) {
  // The bound is exclusive, so a node exactly at it is refused. Unlike in relayServersSet, self
  // gets no exemption.
  if (!n || n->Cap <= kRelayMinCapVersionExclusive) return std::nullopt;
  if (!nodeHasCap(f, n, self, veldcfg::kPeerCapabilityRelayTarget)) return std::nullopt;
  return candidateOf(*n);
}

std::set<candidatePeerRelay> relayServersSet(const filter::Filter* f, const veldcfg::NodeView& self,
                                             std::span<const veldcfg::NodeView> peers) {
  std::set<candidatePeerRelay> out;
  // Without a valid self, nodeHasCap refuses every peer and the result is empty.
  const veldcfg::Node* s = self.valid() ? self.get() : nullptr;
  auto consider = [&](const veldcfg::Node* n) {
    // The self node is exempt from the version test.
    const bool isSelf = s && n->ID == s->ID;
    if (!isSelf && n->Cap <= kRelayMinCapVersionExclusive) return;
    if (!nodeHasCap(f, n, s, veldcfg::kPeerCapabilityRelayTarget)) return;
    out.insert(candidateOf(*n));
  };
  for (const veldcfg::NodeView& p : peers) {
    if (p.valid()) consider(p.get());
  }
  if (s) consider(s);
  return out;
}

}  // namespace vd::rozivodod
