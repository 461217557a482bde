/*
 * Checks the text and JSON forms of a flow tuple and the eviction order of the per-flow cache. A
 * helper turns a small integer into a distinct flow, so the cache tests can speak of flows by
 * number. One cache test walks through a fixed sequence at a limit of 512, and the other runs
 * random operations beside a plain list whose front is the most recently used entry.
 */
#include "net/flowtrack/flowtrack.h"

#include <gtest/gtest.h>

#include <list>
#include <random>

namespace vd::flowtrack {
namespace {

using platform::net::MustParseAddrPort;

// The number goes into the last two address bytes, high byte first: 513 gives 100.64.2.1. Numbers
// from 0 to 65535 give distinct flows; beyond that the casts to uint8_t wrap and flows repeat.
Tuple Flow(int i) {
  return MakeTuple(ipproto::UDP, AddrPort(Addr::From4({100, 64, uint8_t(i >> 8), uint8_t(i)}), 5000),
                   MustParseAddrPort("100.64.0.2:53"));
}

TEST(Tuple, TextJSONAndMappedAddresses) {
  Tuple t = MakeTuple(ipproto::UDP, MustParseAddrPort("100.64.0.1:5000"), MustParseAddrPort("[fd7a:115c:a1e0::1]:53"));
  EXPECT_EQ(t.String(), "(UDP 100.64.0.1:5000 => [fd7a:115c:a1e0::1]:53)");
  EXPECT_EQ(platform::json::Marshal(t), R"({"proto":17,"src":"100.64.0.1:5000","dst":"[fd7a:115c:a1e0::1]:53"})");
  Tuple back;
  ASSERT_FALSE(platform::json::Unmarshal(platform::json::Marshal(t), back));
  EXPECT_EQ(back, t);
  ASSERT_FALSE(platform::json::Unmarshal(R"({"proto":"udp","src":"100.64.0.1:5000"})", back));
  EXPECT_EQ(back.Proto(), ipproto::UDP);
  EXPECT_EQ(back.SrcPort(), 5000);
  // back still held the first tuple, so a dst left out of the text must clear the old address; an
  // invalid and an unspecified one both pass.
  EXPECT_FALSE(back.DstAddr().IsValid() && !back.DstAddr().IsUnspecified());
  ASSERT_FALSE(platform::json::Unmarshal(R"({"proto":"6"})", back));
  EXPECT_EQ(back.Proto(), ipproto::TCP);
  EXPECT_EQ(platform::json::Unmarshal(R"({"proto":"bogus"})", back).Message(),
            "proto name \"bogus\" not known; use protocol number 0-255");

  // An IPv4-mapped address from an IPv6 packet is the same flow as IPv4.
  Tuple m = MakeTuple(ipproto::TCP, MustParseAddrPort("[::ffff:100.64.0.1]:1"), MustParseAddrPort("100.64.0.2:2"));
  EXPECT_EQ(m.SrcAddr().String(), "100.64.0.1");
  EXPECT_EQ(m.String(), "(TCP 100.64.0.1:1 => 100.64.0.2:2)");
  EXPECT_EQ(m, MakeTuple(ipproto::TCP, MustParseAddrPort("100.64.0.1:1"), MustParseAddrPort("100.64.0.2:2")));
}

TEST(Cache, EvictsLeastRecentlyUsed) {
  Cache<int> c;
  c.MaxEntries = 512;
  for (int i = 0; i < 512; ++i) c.Add(Flow(i), i);
  EXPECT_TRUE(c.Get(Flow(0)).second);  // 0 is now the most recently used
  c.Add(Flow(512), 512);               // the 513th flow evicts the oldest: 1
  EXPECT_EQ(c.Len(), 512u);
  EXPECT_FALSE(c.Get(Flow(1)).second);
  EXPECT_EQ(c.Get(Flow(0)), std::make_pair(0, true));
  EXPECT_EQ(c.Get(Flow(512)), std::make_pair(512, true));
  c.Add(Flow(2), 22);  // a present key takes the new value and moves up
  // Flow 2 was the oldest entry until it was added again, since 1 is gone and 0 was read, so 3 is
  // now the one to go.
  c.Add(Flow(513), 513);
  EXPECT_EQ(c.Get(Flow(2)), std::make_pair(22, true));
  EXPECT_FALSE(c.Get(Flow(3)).second);

  Cache<int> empty;
  empty.RemoveOldest();
  EXPECT_EQ(empty.Len(), 0u);
  EXPECT_FALSE(empty.Get(Flow(1)).second);
}

// Random operations against a list model, with and without a limit.
TEST(Cache, AgreesWithListModel) {
  // Zero means no limit. The keys run from 0 to 99, so limits of 7 and 64 both force evictions.
  for (size_t max : {size_t{0}, size_t{7}, size_t{64}}) {
    std::mt19937 rng(static_cast<uint32_t>(max + 1));
    Cache<int> c;
    c.MaxEntries = max;
    std::list<std::pair<int, int>> model;  // most recent first
    auto find = [&](int k) {
      for (auto it = model.begin(); it != model.end(); ++it) {
        if (it->first == k) return it;
      }
      return model.end();
    };
    for (int step = 0; step < 20000; ++step) {
      const int k = static_cast<int>(rng() % 100);
      switch (rng() % 4) {
        case 0:
        case 1: {
          // The step number as value shows up a stale entry after a key is added again.
          c.Add(Flow(k), step);
          if (auto it = find(k); it != model.end()) model.erase(it);
          model.emplace_front(k, step);
          if (max && model.size() > max) model.pop_back();
          break;
        }
        case 2: {
          auto got = c.Get(Flow(k));
          auto it = find(k);
          ASSERT_EQ(got.second, it != model.end()) << step;
          if (it != model.end()) {
            ASSERT_EQ(got.first, it->second);
            // A hit counts as a use in the cache, so the model moves the entry to the front; a
            // miss leaves the order alone.
            model.splice(model.begin(), model, it);
          }
          break;
        }
        case 3:
          if (rng() % 8 == 0) {
            c.RemoveOldest();
            if (!model.empty()) model.pop_back();
          }
          break;
      }
      ASSERT_EQ(c.Len(), model.size());
    }
  }
}

}  // namespace
}  // namespace vd::flowtrack
