/*
 * Checks the tables against a slow model that is simple enough to trust by reading. The randomized
 * tests apply the same seeded inserts and deletes to a table and to Model, keep pairs of both
 * taken along the way, and let ExpectAgrees compare them once later changes have been made, so a
 * change leaking into an older version shows up as a mismatch. The remaining tests fix chosen
 * longest-match cases, equality, reading during writes, and the PrefixSet wrapper.
 */
#include "net/prefixtable/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

namespace vd::prefixtable {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

// The model: a plain map scanned linearly for the longest match.
struct Model {
  std::map<std::pair<Addr, int>, int> m;  // (masked address, bits) -> value

  void Insert(const Prefix& p, int v) { m[{p.Masked().Address(), p.Bits()}] = v; }
  void Delete(const Prefix& p) { m.erase({p.Masked().Address(), p.Bits()}); }
  std::optional<std::pair<int, int>> Lookup(const Addr& a) const {  // (bits, value)
    std::optional<std::pair<int, int>> best;
    for (const auto& [k, v] : m) {
      // No tie can arise: two different masked prefixes of the same length never hold the same
      // address, so the strict comparison settles on one winner.
      if (platform::net::PrefixFrom(k.first, k.second).Contains(a) && (!best || k.second > best->first)) {
        best = std::make_pair(k.second, v);
      }
    }
    return best;
  }
};

// Random prefixes clustered so that they nest and share nodes: a few base
// addresses, random lengths, random low bits.
class Gen {
 public:
  // A fixed seed makes a failing run repeatable, as long as the order of the draws below stays the
  // same.
  explicit Gen(uint32_t seed) : rng_(seed) {}

  Addr RandomAddr(bool v4) {
    std::array<uint8_t, 16> b{};
    // The base supplies the leading bytes. If the random start drawn below is 2, an IPv4 address
    // from the first base keeps 10.0 and gets two random bytes; at 0 nothing of the base is left.
    const auto& base = v4 ? bases4_[rng_() % bases4_.size()] : bases6_[rng_() % bases6_.size()];
    const size_t n = v4 ? 4 : 16;
    for (size_t i = 0; i < n; ++i) b[i] = base[i];
    // Randomise from a random byte on, so some addresses share long paths.
    for (size_t i = rng_() % n; i < n; ++i) b[i] = static_cast<uint8_t>(rng_());
    if (v4) return Addr::From4({b[0], b[1], b[2], b[3]});
    return Addr::From16(b);
  }
  Prefix RandomPrefix() {
    const bool v4 = rng_() % 2 == 0;
    // The + 1 brings in the full length: IPv4 draws 0 to 32 and IPv6 0 to 128, so default routes
    // and host routes both occur.
    const int bits = static_cast<int>(rng_() % ((v4 ? 32 : 128) + 1));
    // Half of them unmasked: the table must mask.
    Addr a = RandomAddr(v4);
    return platform::net::PrefixFrom(a, bits);
  }
  uint32_t Next() { return rng_(); }

 private:
  std::mt19937 rng_;
  std::vector<std::array<uint8_t, 16>> bases4_{{10, 0, 0, 0}, {100, 64, 0, 0}, {192, 168, 1, 0}};
  std::vector<std::array<uint8_t, 16>> bases6_{
      {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0}, {0x20, 0x01, 0x0d, 0xb8}, {0xfe, 0x80}};
};

// Compares lookups at random addresses, then the full listing. An ASSERT failing here leaves only
// this helper; the calling test goes on.
void ExpectAgrees(const Table<int>& t, const Model& m, Gen& g, int probes) {
  ASSERT_EQ(t.Size(), m.m.size());
  for (int i = 0; i < probes; ++i) {
    const Addr a = g.RandomAddr(g.Next() % 2 == 0);
    auto want = m.Lookup(a);
    const int* got = t.Lookup(a);
    // Finding nothing must agree as well, before either result is dereferenced.
    ASSERT_EQ(got != nullptr, want.has_value()) << a.String();
    if (!want) continue;
    EXPECT_EQ(*got, want->second) << a.String();
    auto lp = t.LookupPrefix(a);
    ASSERT_TRUE(lp);
    // Equal length is enough to identify the prefix, since the next check shows that it also holds
    // the address.
    EXPECT_EQ(lp->first.Bits(), want->first) << a.String();
    EXPECT_TRUE(lp->first.Contains(a));
  }
  // Every stored prefix is found exactly, and the walk lists each once.
  std::vector<Prefix> listed = t.Prefixes();
  ASSERT_EQ(listed.size(), m.m.size());
  for (const Prefix& p : listed) {
    // The address is looked up as listed, without masking, so a table that stored host bits would
    // miss the model's key and fail here.
    auto it = m.m.find({p.Address(), p.Bits()});
    ASSERT_NE(it, m.m.end()) << p.String();
    ASSERT_NE(t.Get(p), nullptr) << p.String();
    EXPECT_EQ(*t.Get(p), it->second);
  }
}

TEST(Table, AgreesWithLinearScanAndKeepsOldVersions) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    Gen g(seed);
    Table<int> t;
    Model m;
    // Each table is kept with the model of the same moment. Steps 0, 50, up to 550 give 12 pairs
    // per seed.
    std::vector<std::pair<Table<int>, Model>> history;
    std::vector<Prefix> inserted;
    for (int step = 0; step < 600; ++step) {
      const uint32_t op = g.Next() % 10;
      // Of ten outcomes, 0 to 6 insert, 7 and 8 delete a prefix inserted earlier, and 9 deletes a
      // random one. The empty check makes the first step an insert and keeps the modulo below from
      // dividing by zero. Entries are not taken out of the inserted list on deletion, so the same
      // prefix may be deleted twice.
      if (op < 7 || inserted.empty()) {
        const Prefix p = g.RandomPrefix();
        const int v = static_cast<int>(g.Next() % 1000);
        t = t.Insert(p, v);
        m.Insert(p, v);
        inserted.push_back(p);
      } else {
        // Deletes of present and absent prefixes.
        const Prefix p = op == 9 ? g.RandomPrefix() : inserted[g.Next() % inserted.size()];
        t = t.Delete(p);
        m.Delete(p);
      }
      if (step % 50 == 0) history.emplace_back(t, m);
    }
    ExpectAgrees(t, m, g, 2000);
    // Versions taken along the way never saw the later changes.
    for (auto& [old_t, old_m] : history) ExpectAgrees(old_t, old_m, g, 300);
    // Deleting everything empties the table.
    for (const Prefix& p : inserted) t = t.Delete(p);
    // The list holds repeats and prefixes already deleted, so reaching zero also shows that
    // deleting an absent prefix leaves the count alone.
    EXPECT_TRUE(t.Empty());
    EXPECT_EQ(t.Lookup(MustParseAddr("10.0.0.1")), nullptr);
  }
}

TEST(Table, BuilderBatchesAndLeavesBuiltVersionsAlone) {
  Gen g(42);
  Table<int>::Builder b;
  Model m;
  std::vector<std::pair<Table<int>, Model>> built;
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 200; ++i) {
      const Prefix p = g.RandomPrefix();
      if (g.Next() % 4 == 0) {
        b.Delete(p);
        m.Delete(p);
      } else {
        // Values differ between rounds, since i stays below 200: round 2 writes 2000 to 2199. A
        // later write reaching an earlier version would therefore show as a wrong value.
        b.Insert(p, round * 1000 + i);
        m.Insert(p, round * 1000 + i);
      }
    }
    // The builder carries on from here without a reset, so the next round edits nodes that this
    // version may share.
    built.emplace_back(b.Build(), m);
  }
  // Checked only after the last round, when later edits have had their chance to disturb the
  // earlier versions.
  for (auto& [t, model] : built) ExpectAgrees(t, model, g, 500);
}

TEST(Table, LongestMatchCases) {
  Table<int> t;
  t = t.Insert(MustParsePrefix("0.0.0.0/0"), 0);
  t = t.Insert(MustParsePrefix("10.0.0.0/8"), 8);
  t = t.Insert(MustParsePrefix("10.1.0.0/16"), 16);
  t = t.Insert(MustParsePrefix("10.1.2.3/32"), 32);
  t = t.Insert(MustParsePrefix("10.1.2.0/25"), 25);
  t = t.Insert(MustParsePrefix("fd7a:115c:a1e0::/48"), 48);
  t = t.Insert(MustParsePrefix("fd7a:115c:a1e0::1/128"), 128);
  struct Case {
    const char* addr;
    int want;  // -1: none
  } cases[] = {
      {"10.1.2.3", 32},   {"10.1.2.4", 25},      {"10.1.2.200", 16},
      {"10.2.0.1", 8},    {"11.0.0.1", 0},       {"fd7a:115c:a1e0::1", 128},
      {"fd7a:115c:a1e0::2", 48}, {"fd7a:115c:a1e1::1", -1},
      {"::ffff:10.1.2.3", -1},  // IPv4-mapped is IPv6: no IPv4 prefix holds it
      {"fe80::1%eth0", -1},    // a zoned address is in no prefix
  };
  for (const Case& c : cases) {
    const int* v = t.Lookup(MustParseAddr(c.addr));
    if (c.want < 0) {
      EXPECT_EQ(v, nullptr) << c.addr;
    } else {
      ASSERT_NE(v, nullptr) << c.addr;
      EXPECT_EQ(*v, c.want) << c.addr;
    }
  }
  // Unmasked prefixes are stored masked; replacing keeps the size.
  t = t.Insert(MustParsePrefix("10.1.2.3/8"), 80);
  EXPECT_EQ(t.Size(), 7u);
  EXPECT_EQ(*t.Get(MustParsePrefix("10.0.0.0/8")), 80);
  // A default-constructed Prefix is invalid, and inserting it changes nothing.
  EXPECT_EQ(t.Insert(Prefix(), 1).Size(), 7u);
}

TEST(Table, EqualAndConcurrentReaders) {
  // The two tables are built separately and in opposite order, so they share no roots and Equal
  // has to compare contents.
  Table<int> a = Table<int>().Insert(MustParsePrefix("10.0.0.0/8"), 1).Insert(MustParsePrefix("::/0"), 2);
  Table<int> b = Table<int>().Insert(MustParsePrefix("::/0"), 2).Insert(MustParsePrefix("10.0.0.0/8"), 1);
  EXPECT_TRUE(a.Equal(b));
  // Here the sizes match and only a value differs; in the next line the sizes already differ.
  EXPECT_FALSE(a.Equal(b.Insert(MustParsePrefix("::/0"), 3)));
  EXPECT_FALSE(a.Equal(b.Delete(MustParsePrefix("::/0"))));

  // Readers of one version see it whole while a writer makes new ones.
  Table<int> base;
  for (int i = 0; i < 256; ++i) base = base.Insert(*Addr::From4({10, uint8_t(i), 0, 0}).PrefixOf(16), i);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      for (int i = 0; i < 256; ++i) {
        // The probe 10.i.1.1 lies in 10.i.0.0/16, whose value in base is i. The writer stores zero
        // or negative values, so one reaching base would fail these checks for i above 0.
        const int* v = base.Lookup(Addr::From4({10, uint8_t(i), 1, 1}));
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(*v, i);
      }
    }
  });
  // The writer starts from a copy that shares its nodes with base. The variable base itself must
  // not be assigned while the reader runs.
  Table<int> w = base;
  for (int i = 0; i < 2000; ++i) {
    Table<int>::Builder b(w);
    b.Insert(*Addr::From4({10, uint8_t(i), 0, 0}).PrefixOf(16), -i);
    b.Delete(*Addr::From4({10, uint8_t(i + 1), 0, 0}).PrefixOf(16));
    w = b.Build();
  }
  // Must come before the join, as the reader loops until it sees the flag.
  stop = true;
  reader.join();
}

TEST(PrefixSet, Basics) {
  PrefixSet::Builder b;
  b.Add(MustParsePrefix("100.64.0.0/10"));
  b.Add(MustParsePrefix("fd7a:115c:a1e0::/48"));
  PrefixSet s = b.Build();
  EXPECT_TRUE(s.Contains(MustParseAddr("100.100.1.1")));
  EXPECT_FALSE(s.Contains(MustParseAddr("100.128.0.1")));
  EXPECT_TRUE(s.Has(MustParsePrefix("100.64.0.0/10")));
  // Has wants the exact prefix: the /11 lies wholly inside the stored /10 and is still absent.
  EXPECT_FALSE(s.Has(MustParsePrefix("100.64.0.0/11")));
  PrefixSet s2 = s.Remove(MustParsePrefix("100.64.0.0/10"));
  EXPECT_EQ(s.Size(), 2u);
  EXPECT_EQ(s2.Size(), 1u);
  EXPECT_FALSE(s.Equal(s2));
  // Equality goes by contents, however the set was reached.
  EXPECT_TRUE(s2.Add(MustParsePrefix("100.64.0.0/10")).Equal(s));
}

}  // namespace
}  // namespace vd::prefixtable
