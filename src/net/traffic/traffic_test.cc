#include "net/traffic/traffic.h"

#include <gtest/gtest.h>

#include <memory>

namespace vd::traffic {
namespace {

veldcfg::NodeView NodeWith(int64_t id, std::optional<int> priority) {
  auto n = std::make_shared<veldcfg::Node>();
  n->ID = NodeID(id);
  if (priority) {
    auto hi = std::make_shared<veldcfg::Hostinfo>();
    hi->late.mut().Location = std::make_shared<veldcfg::Location>();
    hi->late.mut().Location->Priority = *priority;
    n->Hostinfo = veldcfg::HostinfoView(std::shared_ptr<const veldcfg::Hostinfo>(hi));
  }
  return veldcfg::NodeView(std::shared_ptr<const veldcfg::Node>(n));
}

std::vector<int64_t> IDs(const std::vector<veldcfg::NodeView>& ns) {
  std::vector<int64_t> out;
  for (const auto& n : ns) out.push_back(n.get()->ID.v);
  return out;
}

TEST(Traffic, HasherKnownValues) {
  // FNV-1a of 16 zero bytes, then splitmix64's finisher; computed by hand
  // from the definitions.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 16; ++i) h = (h ^ (i == 15 ? 1 : 0)) * 0x100000001b3ULL;
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  EXPECT_EQ(MakeRendezvousHasher(NodeID(0))(NodeID(1)), h);
  NodeHasher hs(NodeID(5));
  EXPECT_EQ(hs.Compare(NodeID(3), NodeID(3)), 0);
  EXPECT_EQ(hs.Compare(NodeID(3), NodeID(4)), -hs.Compare(NodeID(4), NodeID(3)));
}

TEST(Traffic, ScoresAndRendezvousOrder) {
  auto unscored = NodeWith(1, std::nullopt);
  auto high = NodeWith(2, 50);
  Scores s = ScoresFor(NodeID(100), std::vector{unscored, high});
  EXPECT_EQ(s.ScoreOf(unscored), 0);
  EXPECT_EQ(s.ScoreOf(high), 50);
  // A later priority change does not move a remembered score.
  EXPECT_EQ(s.ScoreOf(NodeWith(2, 1)), 50);

  // Equal scores: ordered by the sorting node's hash, the same on every
  // call of one node; some pair of nodes orders them differently.
  std::vector<veldcfg::NodeView> peers;
  for (int64_t id = 10; id < 18; ++id) peers.push_back(NodeWith(id, 5));
  peers.push_back(NodeWith(99, 7));
  bool orders_differ = false;
  std::vector<int64_t> first_order;
  for (int64_t self = 1; self <= 6; ++self) {
    std::vector<int64_t> order;
    for (int round = 0; round < 3; ++round) {
      std::vector<veldcfg::NodeView> ns = peers;
      std::reverse(ns.begin() + round, ns.end());
      Scores sc{NodeID(self)};
      sc.SortNodes(ns);
      const std::vector<int64_t> got = IDs(ns);
      EXPECT_EQ(got.front(), 99);
      if (round == 0) {
        order = got;
      } else {
        EXPECT_EQ(got, order) << "self " << self;
      }
      // Ties follow the hash: higher first.
      NodeHasher h{NodeID(self)};
      for (size_t i = 2; i < got.size(); ++i) EXPECT_GT(h.Compare(NodeID(got[i - 1]), NodeID(got[i])), 0);
    }
    if (self == 1) {
      first_order = order;
    } else if (order != first_order) {
      orders_differ = true;
    }
  }
  EXPECT_TRUE(orders_differ);
}

}  // namespace
}  // namespace vd::traffic
