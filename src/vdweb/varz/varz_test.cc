/*
 * Compares the Prometheus text with exact strings, first for parsed names, then for single
 * variables of each kind, and last for whole pages. One renders a variable on its own, without a
 * prefix, while the page tests go through WritePage with a walk over a local map or over the
 * process-wide set. The process-wide set is shared state, so its variables are registered at most
 * once.
 */
#include "vdweb/varz/varz.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "metrics/metrics.h"

namespace vd::varz {
namespace {

using platform::expvar::Float;
using platform::expvar::Func;
using platform::expvar::FuncValue;
using platform::expvar::Int;
using platform::expvar::Map;
using platform::expvar::Var;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The cases cover a type with a label, a label that looks like a type, a label part without a
// name, replaced and dropped characters, and a prefix from an enclosing set.
TEST(Varz, NameParse) {
  struct {
    const char* prefix;
    const char* key;
    PrometheusMetricDetails want;
  } cases[] = {
      {"", "counter_uptime_sec", {"uptime_sec", "counter", ""}},
      {"", "gauge_labelmap_reason_drops", {"drops", "gauge", "reason"}},
      {"", "labelmap_reason_drops", {"drops", "", "reason"}},
      {"", "labelmap_gauge_x", {"x", "", "gauge"}},
      {"", "labelmap_nolabel", {"nolabel", "", ""}},
      {"", "histogram_lat", {"lat", "histogram", ""}},
      {"", "a.b c", {"a_b_c", "", ""}},
      {"", "2fast", {"_2fast", "", ""}},
      {"", "\xc3\xa9\xc3\xa9", {"_", "", ""}},
      {"", "tab\tdel\x7f:ok", {"tabdel:ok", "", ""}},
      {"set_", "gauge_inner", {"set_inner", "gauge", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrometheusMetric(c.prefix, c.key), c.want) << c.prefix << c.key;
    // The second call for the same name is answered from the cache and must agree with the fresh
    // parse.
    EXPECT_EQ(PrometheusMetric(c.prefix, c.key), c.want) << "cached: " << c.prefix << c.key;
  }
  // Only one prefix goes, and only from the front.
  EXPECT_EQ(RemoveTypePrefixes("gauge_counter_x"), "counter_x");
  EXPECT_EQ(RemoveTypePrefixes("labelmap_x"), "x");
  EXPECT_EQ(RemoveTypePrefixes("x_gauge_"), "x_gauge_");
}

std::string One(const std::string& name, std::shared_ptr<Var> v) {
  std::string w;
  WritePromExpVar(w, "", name, v);
  return w;
}

std::shared_ptr<Func> Returning(FuncValue v) {
  return std::make_shared<Func>([v] { return v; });
}

// Works for any T that is default-constructible and has an Add taking a key and a count.
template <class T>
std::shared_ptr<T> WithEntries(std::initializer_list<std::pair<const char*, int64_t>> entries) {
  auto m = std::make_shared<T>();
  for (auto [k, v] : entries) m->Add(k, v);
  return m;
}

TEST(Varz, VariablesByKind) {
  auto lm = std::make_shared<metrics::LabelMap>("why");
  lm->Add("nil_peer", 2);
  // Built without a label name, so the page falls back to "label".
  auto lm_default = std::make_shared<metrics::LabelMap>();
  lm_default->Add("x", 1);
  auto set = std::make_shared<metrics::Set>();
  set->Map.Set("gauge_a", std::make_shared<Int>(1));
  // Entries are visited by their raw names, so "b" comes before "gauge_a" in the expected text.
  set->Map.Set("b", std::make_shared<Float>(0.5));
  auto hist = std::make_shared<metrics::Histogram>(std::vector<double>{1});
  // 0.5 lies under the only bound, 1. Buckets are cumulative, so the "+Inf" bucket counts it as
  // well.
  hist->Observe(0.5);
  auto mixed_map = std::make_shared<Map>();
  mixed_map->Add("n", 4);
  // A function is neither an Int nor a Float, so as a map entry it must be skipped while "n" is
  // still written.
  mixed_map->Set("f", Returning(int64_t{1}));

  struct {
    std::string name;
    std::shared_ptr<Var> v;
    std::string want;
  } cases[] = {
      {"gauge_x", std::make_shared<Int>(3), "# TYPE x gauge\nx 3\n"},
      {"x", std::make_shared<Int>(3), "# TYPE x counter\nx 3\n"},
      {"y", std::make_shared<Float>(1234567), "# TYPE y gauge\ny 1.234567e+06\n"},
      {"counter_y", std::make_shared<Float>(2), "# TYPE y counter\ny 2\n"},
      {"build_version", Returning(std::string("1.0")), "build_version{version=\"1.0\"} 1\n"},
      {"plain", Returning(int64_t{5}), "plain 5\n"},
      {"plain_u", Returning(uint64_t{7}), "plain_u 7\n"},
      {"plain_f", Returning(2.5), "plain_f 2.5\n"},
      {"counter_f", Returning(int64_t{5}), "# TYPE f counter\nf 5\n"},
      {"gauge_ff", Returning(1e-5), "# TYPE ff gauge\nff 1e-05\n"},
      {"memstats", Returning(int64_t{1}), ""},
      {"labelmap_reason_drops", WithEntries<Map>({{"acl", 3}, {"a b", 1}}), "drops_a b 1\ndrops_acl 3\n"},
      {"gauge_labelmap_reason_drops", WithEntries<Map>({{"acl", 3}}), "# TYPE drops gauge\ndrops{reason=\"acl\"} 3\n"},
      {"labelmap_gauge_drops", WithEntries<Map>({{"acl", 3}}), "drops_acl 3\n"},
      {"counter_patchify_miss", lm, "# TYPE patchify_miss counter\npatchify_miss{why=\"nil_peer\"} 2\n"},
      {"lm", lm_default, "lm{label=\"x\"} 1\n"},
      {"s", set, "# TYPE s_b gauge\ns_b 0.5\n# TYPE s_a gauge\ns_a 1\n"},  // entries in name order
      {"histogram_h", hist,
       "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_sum 0.5\nh_count 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(One(c.name, c.v), c.want) << c.name;

  // Variables without a Prometheus form leave a comment in their place.
  for (auto [name, v] : std::initializer_list<std::pair<std::string, std::shared_ptr<Var>>>{
           {"h", hist},
           {"text", Returning(std::string("t"))},
           {"flag", Returning(true)},
           {"gauge_big", Returning(uint64_t{1})},
       }) {
    // The histogram is skipped for want of a type prefix, the string and the bool because they
    // aren't numbers, and "gauge_big" because a typed function must return int64 or float64.
    std::string got = One(name, v);
    EXPECT_THAT(got, StartsWith("# skipping ")) << name;
    // A single newline shows that the comment stands alone, with no sample after it.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << name;
  }
  std::string mixed = One("gauge_labelmap_k_mixed", mixed_map);
  // The TYPE line comes first even though the first entry, "f", is skipped.
  EXPECT_THAT(mixed, StartsWith("# TYPE mixed gauge\n# skipping mixed: entry f is expvar.Func"));
  EXPECT_THAT(mixed, HasSubstr("\nmixed{k=\"n\"} 4\n"));
}

// The member has the same name as the struct, which C++ allows only while the struct declares no
// constructor.
struct Reason {
  std::string Reason;
  // Inside the struct the member hides the type's name, so "struct" is needed to mean the type.
  bool operator==(const struct Reason&) const = default;
};
// The pointer parameter has no name and is never read; it only ties this overload to Reason.
constexpr auto LabelFieldsOf(const Reason*) { return std::tuple{metrics::LabelField("Reason", &Reason::Reason)}; }

TEST(Varz, PageSortedWithoutTypePrefixes) {
  Map vars;
  vars.Set("gauge_b", std::make_shared<Int>(2));
  vars.Set("counter_c", std::make_shared<Int>(3));
  vars.Set("a", std::make_shared<Int>(1));
  auto fam = std::make_shared<metrics::MultiLabelMap<Reason>>("counter", "Drops");
  fam->Add({"acl"}, 1);
  vars.Set("bb_family", fam);
  // The keys sort as a, b, bb_family, c. By raw name the order would be a, bb_family, counter_c,
  // gauge_b, so the expected page tells the two apart.
  std::string page = WritePage([&vars](const Visitor& v) { vars.Do(v); });
  EXPECT_EQ(page,
            "# TYPE a counter\na 1\n"
            "# TYPE b gauge\nb 2\n"
            "# TYPE bb_family counter\n# HELP bb_family Drops\nbb_family{reason=\"acl\"} 1\n"
            "# TYPE c counter\nc 3\n");
}

TEST(Varz, ProcessVariables) {
  static std::once_flag once;  // the program's start registers once
  // Keeps Register to one call even when the test is repeated within one process.
  std::call_once(once, [] { Register(); });
  std::string page = WritePage([](const Visitor& v) { platform::expvar::Do(v); });
  EXPECT_THAT(page, HasSubstr("\nprocess_start_unix_time "));
  // The binary label is the file name of the running test, so renaming the test's executable
  // changes this text.
  EXPECT_THAT(page, HasSubstr("version{version=\"1.106.7-ERR-BuildInfo\",binary=\"vdweb_varz_test\"} 1\n"));
  EXPECT_THAT(page, HasSubstr("# TYPE uptime_sec counter\nuptime_sec "));
  EXPECT_THAT(page, HasSubstr("# TYPE tasks gauge\ntasks "));
  EXPECT_THAT(page, HasSubstr("toolchain_version{version=\""));
  EXPECT_GE(Uptime().Nanoseconds(), 0);
  // Uptime is rounded, so no fraction of a second may remain.
  EXPECT_EQ(Uptime().Nanoseconds() % 1000000000, 0);
  // String gives the value in quotes, unlike the bare text passed in.
  EXPECT_EQ(StaticStringVar("x")->String(), "\"x\"");
}

}  // namespace
}  // namespace vd::varz
