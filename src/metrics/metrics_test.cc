/*
 * Checks the exact text that label keys, label maps and histograms write, and that concurrent
 * first additions to a MultiLabelMap lose nothing. The records at the top reach LabelString and
 * the maps through the LabelFieldsOf function beside each of them, found by argument-dependent
 * lookup. The family tests render through Page and compare the result byte for byte.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

namespace vd::metrics {
namespace {

using platform::expvar::Float;
using platform::expvar::Func;
using platform::expvar::Int;

struct Drop {
  std::string Reason;
  bool operator==(const Drop&) const = default;
};
constexpr auto LabelFieldsOf(const Drop*) { return std::tuple{LabelField("Reason", &Drop::Reason)}; }

struct Mixed {
  std::string Service;
  int16_t Port = 0;
  uint64_t Count = 0;
  bool Up = false;
  bool operator==(const Mixed&) const = default;
};
constexpr auto LabelFieldsOf(const Mixed*) {
  // The explicit "svc" replaces the lower-cased field name; the other fields become port, count
  // and up.
  return std::tuple{LabelField("Service", &Mixed::Service, "svc"), LabelField("Port", &Mixed::Port),
                    LabelField("Count", &Mixed::Count), LabelField("Up", &Mixed::Up)};
}

struct NoFields {
  bool operator==(const NoFields&) const = default;
};
constexpr auto LabelFieldsOf(const NoFields*) { return std::tuple<>{}; }

TEST(Labels, LabelText) {
  EXPECT_EQ(LabelString(Drop{"acl"}), R"({reason="acl"})");
  // A negative int16_t and the largest uint64_t: a conversion that narrowed or changed the sign
  // would alter this text.
  EXPECT_EQ(LabelString(Mixed{"web", -443, 18446744073709551615u, true}),
            R"({svc="web",port="-443",count="18446744073709551615",up="true"})");
  EXPECT_EQ(LabelString(NoFields{}), "{}");
  // The exposition format's own escapes; invalid UTF-8 becomes U+FFFD.
  EXPECT_EQ(LabelString(Drop{"a\"b\\c\nd\te\xff"}), "{reason=\"a\\\"b\\\\c\\nd\te\xEF\xBF\xBD\"}");
  // C3 A9 is a valid two-byte sequence, so it passes through unchanged, unlike the lone FF above.
  EXPECT_EQ(LabelString(Drop{"h\xC3\xA9llo"}), "{reason=\"h\xC3\xA9llo\"}");
}

std::string Page(const PrometheusWriter& w, std::string_view name) {
  std::string out;
  w.WritePrometheus(out, name);
  return out;
}

TEST(MultiLabelMap, EntriesInLabelOrderWithHeaders) {
  MultiLabelMap<Drop> m("counter", "Counts drops\nper reason \\ path");
  // A family without entries still writes its headers.
  EXPECT_EQ(Page(m, "drops_total"), "# TYPE drops_total counter\n# HELP drops_total Counts drops\\nper reason \\\\ path\n");
  // Inserted out of order, so the page shows the sorting; the two acl additions make 3 + 1 = 4.
  m.Add({"too_short"}, 1);
  m.Add({"acl"}, 3);
  m.Add({"queue_full"}, 2);
  m.Add({"acl"}, 1);
  EXPECT_EQ(Page(m, "drops_total"),
            "# TYPE drops_total counter\n# HELP drops_total Counts drops\\nper reason \\\\ path\n"
            "drops_total{reason=\"acl\"} 4\n"
            "drops_total{reason=\"queue_full\"} 2\n"
            "drops_total{reason=\"too_short\"} 1\n");
  EXPECT_EQ(m.String(), "\"MultiLabelMap\"");
}

TEST(MultiLabelMap, SetReplacesAndOtherKindsAreLeftAlone) {
  MultiLabelMap<Drop> m;
  m.Add({"a"}, 5);
  auto f = std::make_shared<Float>(1234567);
  m.Set({"a"}, f);
  // The entry now holds a Float, so its as_int is null and this 10 goes nowhere; the earlier 5
  // left with the replaced Int.
  m.Add({"a"}, 10);
  EXPECT_EQ(f->Value(), 1234567);
  m.Set({"b"}, std::make_shared<Func>([] { return platform::expvar::FuncValue{int64_t{7}}; }));
  auto own = std::make_shared<Int>();
  m.Set({"c"}, own);
  // The map shares the variable: 9 added directly and 1 through the map print as 10.
  own->Add(9);
  m.Add({"c"}, 1);
  EXPECT_EQ(Page(m, "x"), "x{reason=\"a\"} 1.234567e+06\nx{reason=\"b\"} 7\nx{reason=\"c\"} 10\n")
      << "no TYPE or HELP line without type and help";
  EXPECT_EQ(m.Get({"c"}), own);
  EXPECT_EQ(m.Get({"d"}), nullptr);
}

TEST(MultiLabelMap, ConcurrentFirstAddsMakeOneEntry) {
  MultiLabelMap<Mixed> m("counter");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&m, t] {
      // Each thread adds 500 times to each of four ports, and four threads share each Up value, so
      // each of the eight entries ends at 4 * 500 = 2000.
      for (int i = 0; i < 2000; ++i) m.Add(Mixed{"s", static_cast<int16_t>(i % 4), 0, t % 2 == 0}, 1);
    });
  }
  std::string page;
  for (int i = 0; i < 50; ++i) page = Page(m, "c");  // readers run alongside
  for (auto& t : threads) t.join();
  int64_t total = 0;
  for (int16_t port = 0; port < 4; ++port) {
    for (bool up : {false, true}) {
      auto v = m.Get(Mixed{"s", port, 0, up});
      ASSERT_NE(v, nullptr);
      total += dynamic_cast<Int&>(*v).Value();
      EXPECT_EQ(dynamic_cast<Int&>(*v).Value(), 2000) << port << up;
    }
  }
  EXPECT_EQ(total, 16000);
  page = Page(m, "c");
  // One TYPE line and eight entries; no help was given, so there is no HELP line.
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 1 + 8);
}

TEST(LabelMap, AddsThroughItsVariables) {
  LabelMap lm("why");
  lm.Add("nil", 2);
  lm.Add("nil", 3);
  auto f = std::make_shared<Float>(1);
  lm.Map.Set("float", f);
  lm.Add("float", 4);
  EXPECT_EQ(f->Value(), 1);
  EXPECT_EQ(lm.String(), R"({"float": 1, "nil": 5})");
}

TEST(Histogram, Lines) {
  // 0.25 fits both buckets, 0.75 only the second and 3 neither, which gives 1, 2 and a total of 3.
  Histogram h({0.5, 1});
  h.Observe(0.25);
  h.Observe(0.75);
  h.Observe(3);
  std::string out;
  h.PromExport(out, "latency");
  EXPECT_EQ(out,
            "# TYPE latency histogram\n"
            "latency_bucket{le=\"0.5\"} 1\n"
            "latency_bucket{le=\"1\"} 2\n"
            "latency_bucket{le=\"+Inf\"} 3\n"
            "latency_sum 4\n"
            "latency_count 3\n");
}

}  // namespace
}  // namespace vd::metrics
