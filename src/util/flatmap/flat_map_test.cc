#include "util/flatmap/flat_map.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vd::flatmap {
namespace {

using M = flatMap<int, std::string>;

std::map<int, std::string> asMap(const M& m) {
  std::map<int, std::string> out;
  int prev = -1;
  for (const auto& [k, v] : m) {
    EXPECT_LT(prev, k) << "keys out of order or repeated";
    prev = k;
    out[k] = v;
  }
  return out;
}

// Single operations, Build and Merge checked against std::map: keys come
// from a small range so that inserts land between, before and after the
// entries, Build and Merge batches repeat keys (the last one wins), and a
// key both dropped and upserted in one Merge ends with the upsert.
TEST(FlatMap, AgreesWithAMap) {
  std::mt19937 rng(11);
  M m;
  std::map<int, std::string> want;
  for (int step = 0; step < 3000; ++step) {
    const int k = static_cast<int>(rng() % 200);
    const std::string v = "v" + std::to_string(step);
    switch (rng() % 7) {
      case 0:
        m[k] = v;
        want[k] = v;
        break;
      case 1: {
        auto [it, inserted] = m.insert_or_assign(k, v);
        EXPECT_EQ(inserted, !want.contains(k));
        EXPECT_EQ(it->first, k);
        want.insert_or_assign(k, v);
        break;
      }
      case 2:
        EXPECT_EQ(m.erase(k), want.erase(k));
        break;
      case 3:
        if (auto it = m.find(k); it != m.end()) {
          m.erase(it);
          want.erase(k);
        }
        break;
      case 4: {
        // Small batches are applied one by one, large ones in one pass, and
        // large ones of present keys only in place.
        const int n = rng() % 3 == 0 ? 40 : 6;
        std::vector<int> gone;
        std::vector<M::value_type> changed;
        if (rng() % 4 == 0 && !want.empty()) {
          for (int i = 0; i < n; ++i) {
            auto it = want.begin();
            std::advance(it, rng() % want.size());
            changed.emplace_back(it->first, v + "." + std::to_string(i));
          }
        } else {
          for (int i = 0; i < n; ++i) gone.push_back(static_cast<int>(rng() % 200));
          for (int i = 0; i < n; ++i) changed.emplace_back(static_cast<int>(rng() % 200), v + "." + std::to_string(i));
          changed.emplace_back(gone[0], v + ".again");  // dropped and upserted: the upsert stays
        }
        m.Merge(gone, changed);
        for (int g : gone) want.erase(g);
        for (const auto& [ck, cv] : changed) want[ck] = cv;
        break;
      }
      case 5: {
        if (rng() % 20 != 0) break;
        std::vector<M::value_type> entries;
        want.clear();
        for (int i = 0; i < 50; ++i) {
          const int bk = static_cast<int>(rng() % 60);
          entries.emplace_back(bk, v + "." + std::to_string(i));
          want[bk] = entries.back().second;
        }
        m = M::Build(std::move(entries));
        break;
      }
      default:
        EXPECT_EQ(m.contains(k), want.contains(k));
        if (want.contains(k)) {
          EXPECT_EQ(m.at(k), want.at(k));
        }
    }
    ASSERT_EQ(m.size(), want.size()) << "step " << step;
    ASSERT_EQ(asMap(m), want) << "step " << step;
  }
}

TEST(FlatMap, MergeOfNothingAndClear) {
  M m = M::Build({{3, "c"}, {1, "a"}, {2, "b"}});
  m.Merge({}, {});
  EXPECT_EQ(asMap(m), (std::map<int, std::string>{{1, "a"}, {2, "b"}, {3, "c"}}));
  m.Merge({1, 2, 3, 4}, {});
  EXPECT_TRUE(m.empty());
  m.Merge({}, {{5, "e"}});
  EXPECT_EQ(m.at(5), "e");
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(m.contains(5));
  EXPECT_THROW((void)m.at(5), std::out_of_range);
}

}  // namespace
}  // namespace vd::flatmap
