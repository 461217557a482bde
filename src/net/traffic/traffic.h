// Traffic-steering scores of nodes, and a rendezvous order that breaks ties
// the same way on every call of one node (and differently across nodes).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "veldcfg/ids.h"
#include "veldcfg/node.h"

namespace vd::traffic {

using veldcfg::NodeID;

using Score = int64_t;

// A hash of node IDs seeded with this node's ID.
class NodeHasher {
 public:
  NodeHasher() = default;
  explicit NodeHasher(NodeID self) : self_(self) {}
  // 64-bit FNV-1a of self and x (8 bytes each, big-endian), finished with
  // the splitmix64 mixer.
  uint64_t operator()(NodeID x) const;
  // The hashes compared as unsigned numbers, then the IDs: -1, 0 or +1.
  int Compare(NodeID x, NodeID y) const;

 private:
  NodeID self_;
};

NodeHasher MakeRendezvousHasher(NodeID self);

// Scores of nodes, each computed once (the node's location priority, 0 when
// it has none) and remembered for the life of the value. Not safe for
// concurrent use.
class Scores {
 public:
  explicit Scores(NodeID self) : self_(self), hash_(self) {}

  Score ScoreOf(const veldcfg::NodeView& n);
  void ScorePeers(std::span<const veldcfg::NodeView> nodes);
  // Higher scores first; equal scores by the higher rendezvous hash, then
  // the higher ID.
  void SortNodes(std::vector<veldcfg::NodeView>& nodes);

 private:
  NodeID self_;
  NodeHasher hash_;
  std::unordered_map<int64_t, Score> scores_;
};

Scores ScoresFor(NodeID self, std::span<const veldcfg::NodeView> nodes);

}  // namespace vd::traffic
