/*
 * Gives nodes a cached priority score and sorts them by it, breaking ties with a hash seeded by
 * this node's ID. ScoresFor fills the cache up front; SortNodes adds whatever is still absent as
 * it compares.
 */
#include "net/traffic/traffic.h"

#include <algorithm>

namespace vd::traffic {

uint64_t NodeHasher::operator()(NodeID x) const {
  uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a offset basis
  auto mix = [&](int64_t v) {
    for (int i = 7; i >= 0; --i) {
      h ^= static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
      h *= 0x100000001b3ULL;  // FNV prime
    }
  };
  mix(self_.v);
  mix(x.v);
  // The last byte mixed in has passed through just one multiplication, so neighbouring IDs would
  // still have related hashes; these steps spread the difference over all bits.
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

int NodeHasher::Compare(NodeID x, NodeID y) const {
  const uint64_t hx = (*this)(x), hy = (*this)(y);
  if (hx != hy) return hx < hy ? -1 : 1;
  if (x.v != y.v) return x.v < y.v ? -1 : 1;
  return 0;
}

NodeHasher MakeRendezvousHasher(NodeID self) { return NodeHasher(self); }

Score Scores::ScoreOf(const veldcfg::NodeView& n) {
  const veldcfg::Node* node = n.get();
  const int64_t id = node ? node->ID.v : 0;
  if (auto it = scores_.find(id); it != scores_.end()) return it->second;
  Score s = 0;
  if (node) {
    if (const veldcfg::Hostinfo* hi = node->Hostinfo.get(); hi && hi->late->Location) s = hi->late->Location->Priority;
  }
  // The first score seen for an ID stays, even if a later view has another priority, which keeps
  // comparisons consistent during a sort.
  scores_.emplace(id, s);
  return s;
}

void Scores::ScorePeers(std::span<const veldcfg::NodeView> nodes) {
  if (nodes.empty()) return;
  scores_.reserve(nodes.size());
  for (const auto& n : nodes) (void)ScoreOf(n);
}

void Scores::SortNodes(std::vector<veldcfg::NodeView>& nodes) {
  std::sort(nodes.begin(), nodes.end(), [&](const veldcfg::NodeView& a, const veldcfg::NodeView& b) {
    const Score sa = ScoreOf(a), sb = ScoreOf(b);
    if (sa != sb) return sa > sb;
    return hash_.Compare(a.get()->ID, b.get()->ID) > 0;
  });
}

Scores ScoresFor(NodeID self, std::span<const veldcfg::NodeView> nodes) {
  Scores s(self);
  s.ScorePeers(nodes);
  return s;
}

}  // namespace vd::traffic
