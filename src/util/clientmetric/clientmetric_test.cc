#include "util/clientmetric/clientmetric.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace vd::clientmetric {
namespace {

using platform::Hour;
using platform::Second;
using platform::Time;
using ::testing::HasSubstr;

const Time t0 = Time::FromUnix(1700000000);

// Zigzag maps x to 2x from zero up and to -2x-1 below, so small values of either sign stay short.
// 64 becomes 128, which needs a second group: 80 (seven zero bits and the continuation bit), then
// 01.
TEST(ClientMetric, HexVarint) {
  struct {
    int64_t x;
    const char* want;
  } cases[] = {{0, "00"},      {1, "02"},     {-1, "01"},    {3, "06"},
               {7, "0e"},      {64, "8001"},  {-65, "8101"}, {1000, "d00f"},
               {INT64_MAX, "feffffffffffffffff01"}, {INT64_MIN, "ffffffffffffffffff01"}};
  for (const auto& c : cases) {
    std::string out;
    AppendHexVarint(out, c.x);
    EXPECT_EQ(out, c.want) << c.x;
  }
}

TEST(ClientMetric, DeltaEncodingPasses) {
  Registry r;
  Metric* never = r.NewCounter("never_changes");
  Metric* foo = r.NewCounter("foo_bar");
  Metric* x = r.NewGauge("x");
  (void)never;
  foo->Add(3);
  x->Set(2);
  // foo_bar has 7 bytes, zigzagged to 0e; its number 1 is sent as 02 and its value 3 as 06. The
  // gauge goes out as gauge_x, with number 2 (04) and value 2 (04).
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0), "N0efoo_barS0206N0egauge_xS0404")
      << "numbers follow the order of first change; unchanged metrics are not sent";

  foo->Add(2);
  // The refused pass leaves the change and the time of the last pass alone: the next one is
  // measured from t0 and still sends the 2.
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0.Add(Second * 10)), "") << "less than 15 s after the last pass";
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0.Add(Second * 15)), "I0204");
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0.Add(Second * 30)), "") << "nothing changed";

  x->Set(7);
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0.Add(Second * 45)), "I040a");
  x->Set(2);
  // 7 to 2 is -5, which zigzags to 9.
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0.Add(Second * 60)), "I0409") << "a drop of 5";
  x->Set(7);
  x->Set(2);
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0.Add(Second * 75)), "") << "back to the value sent last";

  // More than 4 hours after its name was sent, a change renames the metric.
  foo->Add(1);
  // The name comes with the absolute value 6 (0c) and keeps its number 1, so a reader that starts
  // here can follow the metric.
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0.Add(Hour * 4 + Second)), "N0efoo_barS020c");
  foo->Add(1);
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0.Add(Hour * 4 + Second * 16)), "I0202");
}

TEST(ClientMetric, CounterThatGoesFiveFiveSeven) {
  Registry r;
  Metric* c = r.NewCounter("c");
  c->Set(5);
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0), "N02cS020a");
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0.Add(Second * 20)), "");
  c->Set(7);
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0.Add(Second * 40)), "I0204");
}

// A value function runs with no registry lock held, so it may use the
// registry (here: publish a metric of its own on first use).
TEST(ClientMetric, ValueFunctionMayUseTheRegistry) {
  Registry r;
  Metric* lazy = nullptr;
  // The pass holds encode_mu_ but not mu_ while this runs, so HasPublished and NewCounter can take
  // mu_. An encoding pass started from here would wait for encode_mu_, held by its own caller.
  r.NewCounterFunc("f", [&] {
    if (!r.HasPublished("lazy")) lazy = r.NewCounter("lazy");
    return int64_t{3};
  });
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0), "N02fS0206");
  ASSERT_NE(lazy, nullptr);
  lazy->Add(1);
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0.Add(Second * 15)), "N08lazyS0402") << "published during the last pass";
}

TEST(ClientMetric, AggregateFollowsItsConnections) {
  Registry r;
  AggregateCounter* agg = r.NewAggregateCounter("send_udp");
  auto a = std::make_shared<platform::expvar::Int>(99);
  auto b = std::make_shared<platform::expvar::Int>();
  agg->Register(a);
  EXPECT_EQ(a->Value(), 0) << "registering resets the variable";
  agg->Register(b);
  a->Add(4);
  b->Add(6);
  // Were a reset again here, the sum below would be 6.
  agg->Register(a);  // already there: left alone
  EXPECT_EQ(agg->Value(), 10);
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0), "N10send_udpS0214");
  agg->UnregisterAll();
  EXPECT_EQ(agg->Value(), 0);
  // The total fell from 10 to 0; -10 zigzags to 19, hex 13.
  EXPECT_EQ(r.EncodeLogZodaMetricsDelta(t0.Add(Second * 15)), "I0213") << "a negative increment of 10";
}

TEST(ClientMetric, PageSortedByName) {
  Registry r;
  r.NewGauge("zz_gauge")->Set(-2);
  r.NewCounter("netmon_link_change")->Add(4);
  r.NewCounterFunc("aa_func", [] { return int64_t{11}; });
  std::string page;
  r.WritePrometheusExpositionFormat(page);
  EXPECT_EQ(page,
            "# TYPE aa_func counter\naa_func 11\n"
            "# TYPE netmon_link_change counter\nnetmon_link_change 4\n"
            "# TYPE zz_gauge gauge\nzz_gauge -2\n");
  auto all = r.Metrics();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0]->Name(), "aa_func");
  EXPECT_TRUE(r.HasPublished("zz_gauge"));
  EXPECT_FALSE(r.HasPublished("zz"));
}

TEST(ClientMetric, CellsComeInBlocks) {
  Registry r;
  std::vector<Metric*> ms;
  for (int i = 0; i < 600; ++i) ms.push_back(r.NewCounter("m" + std::to_string(i)));
  for (int i = 0; i < 600; ++i) ms[i]->Add(i);
  for (int i = 0; i < 600; ++i) EXPECT_EQ(ms[i]->Value(), i);
}

TEST(ClientMetricDeathTest, ProgrammingErrorsStop) {
  Registry r;
  // EXPECT_DEATH runs its statement in a child process, so the registry in this one stays usable
  // for the next check.
  EXPECT_DEATH(r.NewCounter("a-b"), "illegal metric name \"a-b\" \\(index 1\\)");
  EXPECT_DEATH(r.NewGauge(""), "illegal metric name \"\" \\(index -1\\)");
  r.NewCounter("dup");
  EXPECT_DEATH(r.NewCounter("dup"), "duplicate metric dup");
  Metric* f = r.NewCounterFunc("f", [] { return int64_t{1}; });
  EXPECT_DEATH(f->Add(1), "Add\\(\\) called on metric with value function");
  EXPECT_DEATH(f->Set(1), "Set\\(\\) called on metric with value function");
}

TEST(ClientMetric, OutsideNamesAreCheckedAndBounded) {
  Registry r;
  r.NewCounter("taken");
  struct {
    std::string name;
    const char* want;
  } bad[] = {
      {"", "illegal metric name \"\" (index -1)"},
      {"a b", "illegal metric name \"a b\" (index 1)"},
      {"9lives", "illegal metric name \"9lives\" (index 0)"},
      {"tab\there", "illegal metric name \"tab\\there\" (index 3)"},
      {std::string(300, 'a'), "metric name too long (300 bytes, at most 256)"},
      {"taken", "duplicate metric taken"},
  };
  for (const auto& c : bad) {
    auto m = r.TryNew(c.name, Type::kCounter);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().Message(), c.want);
  }
  for (size_t i = 0; i < kMaxOutsideMetrics; ++i) {
    // Counters and gauges share one bound. Neither "taken", made by NewCounter, nor the failures
    // above may use any of it, or this loop would fall short.
    auto m = r.TryNew("ext_" + std::to_string(i), i % 2 ? Type::kGauge : Type::kCounter);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    (*m)->Add(1);
  }
  auto over = r.TryNew("ext_one_more", Type::kCounter);
  ASSERT_FALSE(over.ok());
  EXPECT_THAT(over.error().Message(), HasSubstr("too many metrics"));
  EXPECT_TRUE(r.HasPublished("ext_999"));
}

TEST(ClientMetric, ThreadCellsFoldAndSet) {
  Registry r;
  Metric* c = r.NewCounter("folded");
  Metric* g = r.NewGauge("level");
  // Threads that bump and exit leave their counts behind.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([c] {
        for (int i = 0; i < 1000; ++i) c->Add(1);
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(c->Value(), 12000);

  // A set holds while other threads' cells keep their counts: it fixes the
  // value now, and later additions count on top of it.
  std::atomic<int> phase{0};
  // phase passes the turn: 1 after the first addition, 2 once the main thread has set the gauge, 3
  // after the second addition, 4 to let the thread exit. The thread must stay alive across the
  // Set, or its cell would already have been folded in.
  std::thread other([&] {
    g->Add(5);
    phase = 1;
    while (phase.load() != 2) {
    }
    g->Add(3);
    phase = 3;
    while (phase.load() != 4) {
    }
  });
  while (phase.load() != 1) {
  }
  EXPECT_EQ(g->Value(), 5);
  g->Set(-2);
  EXPECT_EQ(g->Value(), -2);
  phase = 2;
  while (phase.load() != 3) {
  }
  // -2 from the Set plus the 3 added since; the earlier 5 no longer counts.
  EXPECT_EQ(g->Value(), 1);
  phase = 4;
  other.join();
  EXPECT_EQ(g->Value(), 1) << "the exited thread's cell was folded in";
  g->Set(INT64_MIN);
  g->Add(-1);
  EXPECT_EQ(g->Value(), INT64_MAX) << "values wrap around";
}

TEST(ClientMetric, SeveralRegistriesOnOneThread) {
  auto a = std::make_unique<Registry>();
  Metric* ma = a->NewCounter("m");
  {
    Registry b;
    Metric* mb = b.NewCounter("m");
    for (int i = 0; i < 100; ++i) {
      ma->Add(1);
      mb->Add(2);
    }
    EXPECT_EQ(mb->Value(), 200);
  }
  // A registry made after b went away never sees b's cells.
  Registry c;
  Metric* mc = c.NewCounter("m");
  EXPECT_EQ(mc->Value(), 0);
  mc->Add(1);
  EXPECT_EQ(mc->Value(), 1);
  EXPECT_EQ(ma->Value(), 100);
}

TEST(ClientMetric, MetricsPastTheThreadCellsStillCount) {
  Registry r;
  Metric* last = nullptr;
  // Ten more metrics than a thread's blocks have cells for, so the one registered last falls
  // outside them; additions from two threads must still give 100 + 1.
  size_t n = internal::kMaxThreadBlocks * internal::kBlockSize + 10;
  for (size_t i = 0; i < n; ++i) last = r.NewCounter("m" + std::to_string(i));
  std::thread t([last] {
    for (int i = 0; i < 100; ++i) last->Add(1);
  });
  last->Add(1);
  t.join();
  EXPECT_EQ(last->Value(), 101);
}

// Reads a stream of passes back into metric values by name.
std::map<std::string, int64_t> Decode(std::string_view s) {
  // Undoes AppendHexVarint and consumes what it reads, seven bits a byte until one without the top
  // bit. The last step undoes the zigzag: 9 gives 4 xor all ones, which is -5.
  auto varint = [&s]() {
    uint64_t u = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b = static_cast<uint8_t>(std::stoi(std::string(s.substr(0, 2)), nullptr, 16));
      s.remove_prefix(2);
      u |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    return static_cast<int64_t>((u >> 1) ^ -(u & 1));
  };
  std::map<int64_t, std::string> names;
  std::map<std::string, int64_t> values;
  std::string pending;
  while (!s.empty()) {
    char kind = s[0];
    s.remove_prefix(1);
    if (kind == 'N') {
      int64_t len = varint();
      pending = std::string(s.substr(0, static_cast<size_t>(len)));
      s.remove_prefix(static_cast<size_t>(len));
      continue;
    }
    int64_t id = varint();
    int64_t v = varint();
    if (kind == 'S') {
      // A name applies to the S after it, which binds it to a number; without one, the number
      // keeps its known name.
      if (!pending.empty()) names[id] = pending;
      pending.clear();
      values[names[id]] = v;
    } else {
      EXPECT_EQ(kind, 'I');
      values[names[id]] += v;
    }
  }
  return values;
}

TEST(ClientMetric, ConcurrentBumpsAndPassesAddUp) {
  Registry r;
  Metric* c = r.NewCounter("hot");
  Metric* g = r.NewGauge("level");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([c, g, t] {
      for (int i = 0; i < 50000; ++i) {
        c->Add(1);
        g->Add(t % 2 ? 1 : -1);
      }
    });
  }
  std::string all;
  // Each turn moves the time on by exactly 15 seconds, so no pass is refused. After 960 passes the
  // 4 hours are reached and names can be sent again.
  int pass = 0;
  while (c->Value() < 200000) all += r.EncodeLogZodaMetricsDelta(t0.Add(Second * 15 * pass++));
  for (auto& t : threads) t.join();
  // The counter can reach 200000 before a thread's last gauge addition, so one more pass after the
  // join picks up what the loop did not see.
  all += r.EncodeLogZodaMetricsDelta(t0.Add(Second * 15 * pass++));
  auto values = Decode(all);
  EXPECT_EQ(values["hot"], 200000);
  // If the passes only ever saw 0, the gauge was never sent and the map supplies the 0.
  EXPECT_EQ(values["gauge_level"], 0);
}

}  // namespace
}  // namespace vd::clientmetric
