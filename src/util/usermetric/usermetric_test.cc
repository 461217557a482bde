/*
 * Checks the registry by comparing rendered pages with exact Prometheus text and by sharing one
 * registry between threads. Each test builds its own Registry, so a family made in one cannot show
 * up in another's page. The expected text pins the name order, the TYPE and HELP lines, the label
 * spelling and the float form. The last test drives the HTTP handler with a recording writer in
 * place of a connection.
 */
#include "util/usermetric/usermetric.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vd::usermetric {
namespace {

using ::testing::HasSubstr;

TEST(UserMetric, DropFamiliesComeTogether) {
  Registry r;
  auto out = r.DroppedPacketsOutbound();
  // Both families appear although just the outbound one was requested, inbound first by name.
  // Neither has an entry yet, so the headers stand without samples.
  EXPECT_EQ(r.Page(),
            "# TYPE veldrosind_inbound_dropped_packets_total counter\n"
            "# HELP veldrosind_inbound_dropped_packets_total Counts the number of dropped packets received by the "
            "node from other peers\n"
            "# TYPE veldrosind_outbound_dropped_packets_total counter\n"
            "# HELP veldrosind_outbound_dropped_packets_total Counts the number of packets dropped while being sent "
            "to other peers\n");
  EXPECT_EQ(r.DroppedPacketsInbound(), r.DroppedPacketsInbound());
  EXPECT_EQ(r.DroppedPacketsOutbound(), out);
  r.DroppedPacketsInbound()->Add({std::string(ReasonACL)}, 3);
  EXPECT_THAT(r.Page(), HasSubstr("\nveldrosind_inbound_dropped_packets_total{reason=\"acl\"} 3\n"));
}

TEST(UserMetric, ConcurrentFirstRequestsCreateOnce) {
  Registry r;
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own slot, so no lock is needed, whereas
  // growing the vector would move slots under the writers.
  std::vector<std::shared_ptr<DropFamily>> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      got[i] = i % 2 ? r.DroppedPacketsInbound() : r.DroppedPacketsOutbound();
      got[i]->Add({"queue_full"}, 1);
    });
  }
  for (auto& t : threads) t.join();
  // Even slots hold the outbound family and odd ones the inbound, so slot 5 is compared with slot
  // 1 and slot 6 with slot 0.
  for (int i = 2; i < 8; ++i) EXPECT_EQ(got[i], got[i % 2]);
  EXPECT_NE(got[0], got[1]);
  // Threads 0, 2, 4 and 6 each add 1 to the outbound family, which gives 4. A second family
  // created by a racing thread would take some of these counts away.
  EXPECT_THAT(r.Page(), HasSubstr("veldrosind_outbound_dropped_packets_total{reason=\"queue_full\"} 4\n"));
}

TEST(UserMetric, GaugesInFloatForm) {
  Registry r;
  Gauge g = r.NewGauge("veldrosind_home_derp_region_id", "DERP region ID of this node's home relay server");
  g.Set(3);
  EXPECT_EQ(r.Page(),
            "# TYPE veldrosind_home_derp_region_id gauge\n"
            "# HELP veldrosind_home_derp_region_id DERP region ID of this node's home relay server\n"
            "veldrosind_home_derp_region_id 3\n");
  g.Set(1234567);
  // 1234567 comes out in exponent form, while the 3 above stays a plain digit; the page and String
  // agree on this.
  EXPECT_EQ(g.String(), "1.234567e+06");
  EXPECT_THAT(r.Page(), HasSubstr("\nveldrosind_home_derp_region_id 1.234567e+06\n"));

  Gauge absent;
  absent.Set(5);  // nothing happens
  EXPECT_FALSE(absent);
  EXPECT_EQ(absent.String(), "");
}

struct TypeLabel {
  std::string Type;
  bool operator==(const TypeLabel&) const = default;
};
// The field is declared as Type but is printed as type in the expected pages.
constexpr auto LabelFieldsOf(const TypeLabel*) { return std::tuple{metrics::LabelField("Type", &TypeLabel::Type)}; }

TEST(UserMetric, FunctionEntriesReadAtRequestTime) {
  Registry r;
  std::atomic<int64_t> messages{2};
  auto health = NewMultiLabelMapWithRegistry<TypeLabel>(r, "veldrosind_health_messages", "gauge",
                                                        "Number of health messages broken down by type.");
  // The function holds a reference to messages and loads it on each rendering, so the atomic must
  // outlive the last page that is rendered.
  health->Set({"warning"}, std::make_shared<platform::expvar::Func>(
                               [&messages] { return platform::expvar::FuncValue{messages.load()}; }));
  EXPECT_THAT(r.Page(), HasSubstr("veldrosind_health_messages{type=\"warning\"} 2\n"));
  messages = 5;
  EXPECT_THAT(r.Page(), HasSubstr("veldrosind_health_messages{type=\"warning\"} 5\n"));
  // The plain listing shows a fixed word for a labelled family, not its entries.
  EXPECT_EQ(r.String(), "veldrosind_health_messages: \"MultiLabelMap\"\n");
}

TEST(UserMetric, LaterFamilyReplacesEarlier) {
  Registry r;
  auto a = r.NewMultiLabelMap<TypeLabel>("fam", "counter", "first");
  a->Add({"x"}, 1);
  auto b = r.NewMultiLabelMap<TypeLabel>("fam", "gauge", "second");
  b->Add({"y"}, 2);
  // The first family stays alive through a, but its x entry and counter type are gone from the
  // page, since the map now holds b under that name.
  EXPECT_EQ(r.Page(), "# TYPE fam gauge\n# HELP fam second\nfam{type=\"y\"} 2\n");
}

}  // namespace
}  // namespace vd::usermetric

namespace vd::usermetric {
namespace {

// Records what a handler writes.
class Recorder final : public platform::http::ResponseWriter {
 public:
  platform::http::Header& Header() override { return header; }
  void WriteHeader(int s) override {
    // The first status wins, so a later call cannot change what was recorded.
    if (status == 0) status = s;
  }
  platform::io::IoResult Write(std::span<const uint8_t> data) override {
    // A body written before any WriteHeader implies 200, as in an HTTP server.
    if (status == 0) status = 200;
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {data.size(), {}};
  }
  platform::Error Flush() override { return {}; }
  platform::Result<platform::http::Hijacked> Hijack() override { return platform::http::ErrNotSupported; }

  platform::http::Header header;
  int status = 0;
  std::string body;
};

TEST(UserMetric, HandlerServesThePage) {
  Registry r;
  r.NewGauge("veldrosind_advertised_routes", "Number of advertised network routes (e.g. by a subnet router)").Set(2);
  Recorder w;
  platform::http::Request req;
  r.Handler(w, req);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain;version=0.0.4;charset=utf-8");
  EXPECT_EQ(w.body, r.Page());
  EXPECT_THAT(w.body, HasSubstr("\nveldrosind_advertised_routes 2\n"));
}

}  // namespace
}  // namespace vd::usermetric
