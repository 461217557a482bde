#include "ipn/ipnlocal/node_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vd::ipnlocal {
namespace {

using veldcfg::NodeID;

// Every claim and erasure checked against a plain map with the rules the
// view's rebuild relies on: the last writer wins, a takeover reports false,
// a claim by node 0 drops the key, an erasure by a node that no longer owns
// the key leaves it. Keys collide through a hash of few values, so chains
// are long and erasures shift entries back.
TEST(NodeIndex, AgreesWithAMap) {
  struct fewHashes {
    size_t operator()(int k) const { return static_cast<size_t>(k % 5); }
  };
  nodeIndex<int, fewHashes> idx;
  std::map<int, NodeID> want;
  std::mt19937 rng(7);
  for (int step = 0; step < 5000; ++step) {
    const int k = static_cast<int>(rng() % 300);
    const NodeID id(static_cast<int64_t>(rng() % 6));  // 0 among them
    if (rng() % 4 != 0) {
      auto it = want.find(k);
      const bool want_clean = it == want.end() || it->second == id;
      if (id == NodeID()) {
        if (it != want.end()) want.erase(it);
      } else {
        want[k] = id;
      }
      ASSERT_EQ(idx.claim(k, id), want_clean) << "step " << step;
    } else {
      idx.eraseIfOwned(k, id);
      if (auto it = want.find(k); it != want.end() && it->second == id) want.erase(it);
    }
    ASSERT_EQ(idx.size(), want.size()) << "step " << step;
    for (int probe = 0; probe < 300; probe += 17) {
      const auto* e = idx.find(probe);
      auto it = want.find(probe);
      ASSERT_EQ(e != idx.end(), it != want.end()) << "key " << probe << " step " << step;
      if (e) {
        ASSERT_EQ(e->second, it->second) << "key " << probe << " step " << step;
      }
    }
  }
  std::map<int, NodeID> seen;
  idx.forEach([&](int k, NodeID id) { seen[k] = id; });
  EXPECT_EQ(seen, want);
}

// String keys are moved in; reserve and clear keep the rules (entries found
// after a reserve that regrows the array, none after a clear).
TEST(NodeIndex, StringKeysReserveAndClear) {
  nodeIndex<std::string> idx;
  std::string name = "a-rather-long-host-name.example.veld";
  EXPECT_TRUE(idx.claim(std::move(name), NodeID(3)));
  EXPECT_TRUE(idx.claim(std::string("short"), NodeID(4)));
  idx.reserve(5000);
  ASSERT_NE(idx.find(std::string("a-rather-long-host-name.example.veld")), idx.end());
  EXPECT_EQ(idx.find(std::string("a-rather-long-host-name.example.veld"))->second, NodeID(3));
  EXPECT_FALSE(idx.claim(std::string("short"), NodeID(5)));
  EXPECT_EQ(idx.find(std::string("short"))->second, NodeID(5));
  EXPECT_TRUE(idx.contains(std::string("short")));
  idx.clear();
  EXPECT_EQ(idx.size(), 0u);
  EXPECT_FALSE(idx.contains(std::string("short")));
  EXPECT_TRUE(idx.claim(std::string("short"), NodeID(6)));
  EXPECT_EQ(idx.find(std::string("short"))->second, NodeID(6));
}

// Tags that many keys share, the real keys in records the entries point at
// by place (no record holds two keys of one tag): each key finds the record
// of its last claimant, a claim of one key leaves the others of its tag
// alone, and
// renumbering the places (as when the records move) keeps every answer.
TEST(NodeIndex, KeysSharingATagEachFindTheirOwnRecord) {
  struct tagHash {
    uint64_t operator()(uint32_t t) const { return t; }
  };
  nodeIndex<uint32_t, tagHash, uint32_t> idx;
  // The record at place p (1-based) holds the keys p owns.
  std::vector<std::vector<int>> records(8);
  const auto tag = [](int k) { return static_cast<uint32_t>(k % 3); };
  const auto holder = [&](int k) {
    return [&records, k](uint32_t p) {
      const auto& r = records[p - 1];
      return std::find(r.begin(), r.end(), k) != r.end();
    };
  };
  std::map<int, uint32_t> want;
  std::mt19937 rng(11);
  for (int step = 0; step < 3000; ++step) {
    const int k = static_cast<int>(rng() % 40);
    const uint32_t p = 1 + rng() % 8;
    auto it = want.find(k);
    if (rng() % 3 != 0) {
      auto& r = records[p - 1];
      if (std::any_of(r.begin(), r.end(), [&](int x) { return x != k && tag(x) == tag(k); })) continue;
      // p takes k over, the last writer winning over a record that still
      // has it (as in a map where two nodes claim one key).
      const bool want_clean = it == want.end() || it->second == p;
      if (!holder(k)(p)) r.push_back(k);
      want[k] = p;
      ASSERT_EQ(idx.claim(tag(k), p, holder(k)), want_clean) << "step " << step;
    } else if (it != want.end()) {
      idx.eraseIfOwned(tag(k), it->second);
      std::erase(records[it->second - 1], k);
      want.erase(it);
    }
    ASSERT_EQ(idx.size(), want.size()) << "step " << step;
    if (step % 500 == 499) {
      // The records reverse their places.
      std::reverse(records.begin(), records.end());
      idx.renumber([](uint32_t p) { return 9 - p; });
      for (auto& [key, p] : want) p = 9 - p;
    }
    for (int probe = 0; probe < 40; ++probe) {
      const auto* e = idx.find(tag(probe), holder(probe));
      auto it = want.find(probe);
      ASSERT_EQ(e != idx.end(), it != want.end()) << "key " << probe << " step " << step;
      if (e) {
        ASSERT_EQ(e->second, it->second) << "key " << probe << " step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace vd::ipnlocal
