#include "util/flatindex/flat_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <random>
#include <vector>

namespace vd::flatindex {
namespace {

// A slot whose key is itself; value 0 is the empty slot.
struct slot {
  uint32_t v = 0;
  bool empty() const { return v == 0; }
};

// Every operation checked against a plain multiset, with hashes that
// collide in few buckets (long runs that wrap around the table's end, and
// erasures in their middle) or spread.
TEST(FlatIndex, AgreesWithAMultiset) {
  const struct Case {
    const char* name;
    uint64_t (*hash)(uint32_t);
  } cases[] = {
      {"four hashes", [](uint32_t v) -> uint64_t { return v % 4; }},
      {"one hash", [](uint32_t) -> uint64_t { return 7; }},
      {"spread", [](uint32_t v) -> uint64_t { return v * 2654435761u; }},
  };
  for (const Case& tc : cases) {
    flatIndex<slot> t;
    std::multiset<uint32_t> want;
    std::mt19937 rng(1);
    const auto hashOf = [&](const slot& s) { return tc.hash(s.v); };
    for (int step = 0; step < 4000; ++step) {
      const uint32_t v = 1 + rng() % 200;
      if (rng() % 3 != 0) {
        t.insert(tc.hash(v), slot{v}, hashOf);
        want.insert(v);
      } else {
        const bool erased = t.erase(tc.hash(v), [&](const slot& s) { return s.v == v; }, hashOf);
        const auto it = want.find(v);
        ASSERT_EQ(erased, it != want.end()) << tc.name << " step " << step;
        if (it != want.end()) want.erase(it);
      }
      ASSERT_EQ(t.size(), want.size()) << tc.name;
      // Each value is found as often as it was added (its chain holds
      // every copy), and no other is.
      for (uint32_t probe = 1; probe <= 200; probe += 13) {
        size_t n = 0;
        t.forChain(tc.hash(probe), [&](const slot& s) {
          n += s.v == probe;
          return true;
        });
        ASSERT_EQ(n, want.count(probe)) << tc.name << " value " << probe << " step " << step;
        ASSERT_EQ(t.find(tc.hash(probe), [&](const slot& s) { return s.v == probe; }) != nullptr,
                  want.contains(probe));
      }
    }
    EXPECT_LE(t.size() * 4, t.capacity() * 3) << tc.name;
  }
}

TEST(FlatIndex, RehashKeepsWhatItIsToldTo) {
  flatIndex<slot> t;
  const auto hashOf = [](const slot& s) -> uint64_t { return s.v % 3; };
  for (uint32_t v = 1; v <= 50; ++v) t.insert(v % 3, slot{v}, hashOf);
  t.rehash(32, hashOf, [](const slot& s) { return s.v % 2 == 0; });
  EXPECT_EQ(t.size(), 25u);
  EXPECT_EQ(t.capacity(), 32u);
  std::vector<uint32_t> seen;
  t.forEach([&](const slot& s) { seen.push_back(s.v); });
  std::sort(seen.begin(), seen.end());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 2 * (i + 1));
  EXPECT_EQ(t.find(25 % 3, [](const slot& s) { return s.v == 25; }), nullptr);
  EXPECT_NE(t.find(26 % 3, [](const slot& s) { return s.v == 26; }), nullptr);
}

// Reserving makes room once (no growth while the reserved number is
// inserted, and no shrink below what is held); clearing frees the array and
// leaves a table that fills again.
TEST(FlatIndex, ReserveAndClear) {
  flatIndex<slot> t;
  const auto hashOf = [](const slot& s) -> uint64_t { return s.v; };
  t.reserve(1000, hashOf);
  const size_t cap = t.capacity();
  EXPECT_GE(cap * 3, 1000u * 4);
  for (uint32_t v = 1; v <= 1000; ++v) t.insert(v, slot{v}, hashOf);
  EXPECT_EQ(t.capacity(), cap);
  t.reserve(10, hashOf);
  EXPECT_EQ(t.capacity(), cap);
  EXPECT_NE(t.find(777, [](const slot& s) { return s.v == 777; }), nullptr);
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.capacity(), 0u);
  EXPECT_EQ(t.find(777, [](const slot& s) { return s.v == 777; }), nullptr);
  for (uint32_t v = 1; v <= 20; ++v) t.insert(v, slot{v}, hashOf);
  EXPECT_EQ(t.size(), 20u);
  EXPECT_NE(t.find(20, [](const slot& s) { return s.v == 20; }), nullptr);
}

TEST(FlatIndex, EmptyTableFindsNothing) {
  flatIndex<slot> t;
  EXPECT_EQ(t.find(0, [](const slot&) { return true; }), nullptr);
  EXPECT_FALSE(t.erase(0, [](const slot&) { return true; }, [](const slot&) -> uint64_t { return 0; }));
  int n = 0;
  t.forChain(0, [&](const slot&) { return ++n, true; });
  EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace vd::flatindex
