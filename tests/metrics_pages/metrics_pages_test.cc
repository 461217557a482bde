// The metric pages of the node, checked by the exposition format's own
// checker (promtool, from Debian's prometheus package) when it is installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "metrics/metrics.h"
#include "util/clientmetric/clientmetric.h"
#include "util/usermetric/usermetric.h"
#include "vdweb/varz/varz.h"
#include "vdtest/tools/tools.h"

namespace vd {
namespace {

// Builds three kinds of metric page in process and pipes each to promtool, whose exit status and
// joined output come back as one Checked. The user-metric page has to pass with status 0 and no
// output at all; the client-metric and process-variable pages go through ExpectParses, which also
// accepts style reports. Without promtool the result is empty and the test skips, so only the
// assertions made before the check have run.
struct Checked {
  int status;
  std::string output;
};

// Runs "promtool check metrics" over page; nullopt without promtool.
std::optional<Checked> PromtoolCheck(const std::string& page) {
  if (vdtest::FindTool("promtool").empty()) return std::nullopt;
  const vdtest::ToolResult r = vdtest::RunTool({"promtool", "check", "metrics"}, page);
  return Checked{r.exit_code, r.out + r.err};
}

// A macro because GTEST_SKIP returns from the function it is expanded in: it has to stand in the
// test body itself to end the test.
#define REQUIRE_PROMTOOL(result)                                                   \
  if (!(result)) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)"

struct PathLabel {
  std::string Path;
  bool operator==(const PathLabel&) const = default;
};
constexpr auto LabelFieldsOf(const PathLabel*) { return std::tuple{metrics::LabelField("Path", &PathLabel::Path)}; }
struct ServeLabels {
  std::string Service;
  bool operator==(const ServeLabels&) const = default;
};
// The third argument is the label's name on the page: the test below expects "service", not
// "Service".
constexpr auto LabelFieldsOf(const ServeLabels*) {
  return std::tuple{metrics::LabelField("Service", &ServeLabels::Service, "service")};
}
struct HealthLabel {
  std::string Type;
  bool operator==(const HealthLabel&) const = default;
};
constexpr auto LabelFieldsOf(const HealthLabel*) { return std::tuple{metrics::LabelField("Type", &HealthLabel::Type)}; }

// A node's user-metric page with every family of the system, some values in
// float form and label values that need escaping.
std::string UserPage() {
  // One registry per process, never destroyed; a second call would register the same families in
  // it again.
  static usermetric::Registry* r = new usermetric::Registry;
  r->DroppedPacketsInbound()->Add({"acl"}, 3);
  r->DroppedPacketsOutbound()->Add({"queue_full"}, 1);
  auto err = std::make_shared<platform::expvar::Int>(2);
  // Set puts a shared variable under the label, where Add counts; both kinds of entry sit in this
  // one family.
  r->DroppedPacketsOutbound()->Set({"error"}, err);
  for (const char* name : {"inbound_packets", "inbound_bytes", "outbound_packets", "outbound_bytes"}) {
    auto fam = usermetric::NewMultiLabelMapWithRegistry<PathLabel>(
        *r, std::string("veldrosind_") + name + "_total", "counter", std::string("Counts ") + name);
    for (const char* path : {"direct_ipv4", "direct_ipv6", "derp", "peer_relay_ipv4", "peer_relay_ipv6"}) {
      fam->Add({path}, 1234567);
    }
  }
  r->NewGauge("veldrosind_home_derp_region_id", "DERP region ID of this node's home relay server").Set(1234567);
  // Left unset on purpose of coverage: the page also has to pass with a gauge that was never given
  // a value.
  r->NewGauge("veldrosind_advertised_routes", "Number of advertised network routes (e.g. by a subnet router)");
  r->NewGauge("veldrosind_approved_routes", "Number of approved network routes (e.g. by a subnet router)").Set(0.25);
  for (const char* dir : {"inbound", "outbound"}) {
    // The help text holds a line break and a backslash; written raw, the break would end the HELP
    // line early and leave its rest as a broken line.
    auto serve = usermetric::NewMultiLabelMapWithRegistry<ServeLabels>(
        *r, std::string("veldrosind_serve_") + dir + "_bytes_total", "counter",
        "Bytes on Serve connections, labeled by \"service\" name.\nSecond line \\ with a backslash.");
    // Quote, line break, backslash and a byte that is not valid UTF-8, all in one label value.
    serve->Add({"svc:web \"quoted\"\nnew line \\ \xff"}, 10);
    serve->Add({"svc:\xe6\x97\xa5\xe6\x9c\xac"}, 20);
  }
  auto health = usermetric::NewMultiLabelMapWithRegistry<HealthLabel>(
      *r, "veldrosind_health_messages", "gauge", "Number of health messages broken down by type.");
  health->Set({"warning"}, std::make_shared<platform::expvar::Func>([] { return platform::expvar::FuncValue{int64_t{4}}; }));
  return r->Page();
}

TEST(MetricPages, UserMetricsPassTheChecker) {
  std::string page = UserPage();
  // Checked with or without promtool. On the page the quote, line break and backslash appear as
  // two-character escapes, and the byte ff has become EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_THAT(page, ::testing::HasSubstr("{service=\"svc:web \\\"quoted\\\"\\nnew line \\\\ \xEF\xBF\xBD\"} 10\n"));
  auto c = PromtoolCheck(page);
  REQUIRE_PROMTOOL(c);
  EXPECT_EQ(c->status, 0) << c->output << "\n" << page;
  EXPECT_EQ(c->output, "");
}

// Client-metric and process-variable names are the system's own (counters
// without "_total", no help texts), which the checker's style rules report
// (exit status 3); the pages must still parse (status 1 is a parse error).
void ExpectParses(const std::string& page) {
  auto c = PromtoolCheck(page);
  // This skip leaves only ExpectParses, not the calling test, so callers keep the call as their
  // last statement.
  if (!c) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  EXPECT_TRUE(c->status == 0 || c->status == 3) << c->status << ": " << c->output << "\n" << page;
  EXPECT_THAT(c->output, ::testing::Not(::testing::HasSubstr("error while linting"))) << page;
}

TEST(MetricPages, ClientMetricsParse) {
  clientmetric::Registry r;
  r.NewCounter("netmon_link_change")->Add(4);
  r.NewGauge("controlclient_map_requests_active")->Set(-1);
  r.NewCounterFunc("netstack_tcp_forward_dropped_attempts", [] { return int64_t{7}; });
  // TryNew reports failure through its result, so success is asserted before the page is written;
  // this gauge's value is never set.
  auto m = r.TryNew("front_end_metric", clientmetric::Type::kGauge);
  ASSERT_TRUE(m.ok());
  std::string page;
  r.WritePrometheusExpositionFormat(page);
  ExpectParses(page);
}

TEST(MetricPages, ProcessVariablesParse) {
  static std::once_flag once;  // the program's start registers once
  // With --gtest_repeat the body runs again in the same process; the static flag keeps Register
  // from running twice.
  std::call_once(once, [] { varz::Register(); });
  platform::expvar::Map extra;
  extra.Set("gauge_labelmap_reason_drops", std::make_shared<platform::expvar::Map>());
  auto lm = std::make_shared<metrics::LabelMap>("why");
  lm->Add("nil \"peer\"\n", 1);
  extra.Set("counter_patchify_miss", lm);
  auto h = std::make_shared<metrics::Histogram>(std::vector<double>{0.5, 1});
  // 0.7 lies between the bounds 0.5 and 1, so it counts towards the bucket for 1 but not the one
  // for 0.5.
  h->Observe(0.7);
  extra.Set("histogram_latency_seconds", h);
  extra.Set("weird name.with-chars", std::make_shared<platform::expvar::Float>(1e-7));
  extra.Set("build_version", varz::StaticStringVar("1.0 \"beta\""));
  // The process-wide variables and the local map are written separately but checked as one text,
  // so the first page has to end with a complete line.
  std::string page = varz::WritePage([](const varz::Visitor& v) { platform::expvar::Do(v); }) +
                     varz::WritePage([&extra](const varz::Visitor& v) { extra.Do(v); });
  ExpectParses(page);
}

}  // namespace
}  // namespace vd
