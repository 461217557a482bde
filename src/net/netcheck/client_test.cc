// The probe client against STUN servers on loopback.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <openssl/ssl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "envknob/envknob.h"
#include "net/netcheck/derpmap_test.h"
#include "net/netcheck/netcheck.h"
#include "net/netcheck/plan.h"
#include "net/netmon/monitor.h"
#include "platform/crypto/sha.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/mutex.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/httpserver/live_server.h"
#include "vdtest/stunserver/stunserver.h"
#include "vdtest/testderp/server.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/metric/metric.h"
#include "vdtest/wait/wait_until.h"

namespace vd::netcheck {
namespace {

using platform::Millisecond;
using platform::Minute;
using platform::Second;


// n STUN servers on loopback, one region each (region i, node "n<i>"), and
// a client whose STUN traffic goes over the test's own UDP socket.
class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    // OpenSSL registers its exit-time clean-up on first use; started before
    // the task pool is, it runs after the pool's threads have ended, which
    // free their OpenSSL error state on the way out.
    OPENSSL_init_ssl(0, nullptr);
    RegisterMetrics();
    RegisterKnobs();
  }
  void Start(int n) {
    for (int i = 0; i < n; ++i) {
      servers_.push_back(std::make_unique<vdtest::STUNServer>());
      ASSERT_FALSE(servers_.back()->Start());
    }
    auto dm = std::make_shared<veldcfg::DERPMap>();
    for (int i = 0; i < n; ++i) {
      *dm = MergeRegion(*dm, i + 1, servers_[i]->Addr().Port());
    }
    dm_ = dm;
    peer_ = std::make_unique<vdtest::UDPPeer>(
        [this](std::span<const uint8_t> pkt, const AddrPort& from) { client_.ReceiveSTUNPacket(pkt, from); });
    ASSERT_FALSE(peer_->Start());
    client_.NetMon = netmon::Monitor::NewStatic();
    client_.Logf = log_.Logf();
    client_.TimeNow = [this] { return Time::FromUnixNano(now_ns_.load()); };
    client_.SendPacket = peer_->SendFunc();
  }
  static veldcfg::DERPMap MergeRegion(veldcfg::DERPMap dm, DERPRegionID id, int port) {
    veldcfg::DERPMap one = testing::MakeMap(
        {{id, {testing::NodeSpec(platform::Sprintf("n%d", id), "127.0.0.1", "none", "", false, port)}}});
    dm.Regions[id] = one.Regions[id];
    return dm;
  }
  // Makes region id's only node a relay on loopback, reached over HTTPS at
  // port with its leaf pinned by hash; its STUN port stays.
  void UseRelay(DERPRegionID id, int port, const std::string& leaf_hash) {
    auto dm = std::make_shared<veldcfg::DERPMap>(*dm_);
    auto reg = std::make_shared<veldcfg::DERPRegion>(*dm->Regions[id]);
    auto node = std::make_shared<veldcfg::DERPNode>(*reg->Nodes[0]);
    node->HostName = "localhost";
    node->DERPPort = port;
    node->CertName = "sha256-raw:" + leaf_hash;
    reg->Nodes[0] = node;
    dm->Regions[id] = reg;
    dm_ = dm;
  }
  void TearDown() override {
    peer_.reset();  // stops feeding the client first
    servers_.clear();
  }
  void Advance(Duration d) { now_ns_ += d.Nanoseconds(); }

  std::vector<std::unique_ptr<vdtest::STUNServer>> servers_;
  std::shared_ptr<const veldcfg::DERPMap> dm_;
  vdtest::LogLines log_;
  std::atomic<int64_t> now_ns_{Time::Date(2026, 3, 1).UnixNano()};
  Client client_;
  std::unique_ptr<vdtest::UDPPeer> peer_;
};

TEST_F(Probe, ThreeLoopbackRegions) {
  Start(3);
  const int64_t reports = vdtest::MetricValue("netcheck_report"), full = vdtest::MetricValue("netcheck_report_full");
  const int64_t measured = vdtest::MetricValue("netcheck_https_measure");
  auto r = client_.GetReport(platform::Background(), dm_, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  const Report& rep = **r;
  EXPECT_TRUE(rep.UDP);
  EXPECT_TRUE(rep.IPv4);
  EXPECT_TRUE(rep.IPv4CanSend);
  EXPECT_FALSE(rep.IPv6);
  EXPECT_EQ(rep.GlobalV4, peer_->Addr());
  // Three answers from one socket all reported its address.
  EXPECT_EQ(rep.MappingVariesByDestIP.str(), "false");
  EXPECT_EQ(rep.RegionLatency.size(), 3u);
  EXPECT_EQ(rep.RegionV4Latency.size(), 3u);
  EXPECT_TRUE(rep.RegionV6Latency.empty());
  EXPECT_NE(rep.PreferredDERP, 0);
  EXPECT_EQ(rep.GetGlobalAddrs().first.front(), peer_->Addr());
  EXPECT_EQ(rep.Now, Time::FromUnixNano(now_ns_.load()).UTC());
  EXPECT_EQ(vdtest::MetricValue("netcheck_report"), reports + 1);
  EXPECT_EQ(vdtest::MetricValue("netcheck_report_full"), full + 1);
  EXPECT_TRUE(log_.Has("[v1] report: udp=true v6=false v6os=")) << log_.All();
  EXPECT_EQ(client_.RecentRegionLatency(), rep.RegionLatency);
  // With STUN answers there is no fallback.
  EXPECT_FALSE(log_.Has("UDP is blocked")) << log_.All();
  EXPECT_EQ(vdtest::MetricValue("netcheck_https_measure"), measured);
}

// The test relay answers STUN on the port its map names, as a relay node
// does: a STUN-only check of its map gets UDP, the relay's latency, the
// client's own address, and the relay as home, without any fallback.
TEST_F(Probe, TestRelayAnswersSTUN) {
  Start(0);
  testderp::Options with_stun;
  with_stun.tls = false;
  with_stun.stun = true;
  testderp::Server relay(with_stun);
  ASSERT_FALSE(relay.Start());
  dm_ = std::make_shared<veldcfg::DERPMap>(relay.DERPMap(900, false));
  GetReportOpts only_stun{.GetLastDERPActivity = nullptr, .OnlyTCP443 = false, .OnlySTUN = true};
  auto r = client_.GetReport(platform::Background(), dm_, &only_stun);
  ASSERT_TRUE(r) << r.error().Message();
  const Report& rep = **r;
  EXPECT_TRUE(rep.UDP);
  EXPECT_TRUE(rep.IPv4);
  EXPECT_EQ(rep.GlobalV4, peer_->Addr());
  EXPECT_TRUE(rep.RegionV4Latency.contains(900));
  EXPECT_EQ(rep.PreferredDERP, 900);
  EXPECT_GE(relay.STUNAnswered(), 1u);
}

TEST_F(Probe, EnoughRegionsEndTheWait) {
  // Region 4 never answers; after three regions answered the check waits
  // no longer than twice their largest latency (a full check), not 3 s.
  envknob::Setenv("VD_DEBUG_NETCHECK", "true");
  Start(4);
  servers_[3]->SetDrop(true);
  auto r = client_.GetReport(platform::Background(), dm_, nullptr);
  envknob::Setenv("VD_DEBUG_NETCHECK", "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->RegionLatency.size(), 3u);
  EXPECT_FALSE((*r)->RegionLatency.contains(4));
  // (Whether region 4's request was sent at all is timing: three loopback
  // answers can end the wait before its probe task has run.)
  EXPECT_TRUE(log_.Has("saw enough regions; not waiting for rest")) << log_.All();
  EXPECT_TRUE(log_.Has("sent to 127.0.0.1:")) << log_.All();
}

TEST_F(Probe, FullAndIncrementalChecks) {
  Start(5);
  servers_[4]->SetDrop(true);
  const int64_t full = vdtest::MetricValue("netcheck_report_full");
  auto first = client_.GetReport(platform::Background(), dm_, nullptr);
  ASSERT_TRUE(first) << first.error().Message();
  // Requests that reached region 5 so far (the initial plan probes every
  // region, but four quick answers can end the wait before its probe runs).
  const int dropped_requests = servers_[4]->Requests();

  // A minute later: incremental, from the last report. Region 5 had no
  // latency and is not the home region, so it is not probed.
  Advance(Minute);
  auto second = client_.GetReport(platform::Background(), dm_, nullptr);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(vdtest::MetricValue("netcheck_report_full"), full + 1);
  EXPECT_EQ(servers_[4]->Requests(), dropped_requests);
  EXPECT_TRUE((*second)->UDP);

  // A forced region that is measured wins.
  // The next check probes the best three regions of this one: force the
  // best that is not home.
  const auto ranked = sortRegions(*dm_, second->get(), (*second)->PreferredDERP);
  const DERPRegionID other =
      ranked[0]->RegionID == (*second)->PreferredDERP ? ranked[1]->RegionID : ranked[0]->RegionID;
  client_.SetForcePreferredDERP(other);
  Advance(Minute);
  auto third = client_.GetReport(platform::Background(), dm_, nullptr);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ((*third)->PreferredDERP, other);
  EXPECT_TRUE(log_.Has(platform::Sprintf(" force=%d derp=%d", other, other))) << log_.All();
  client_.SetForcePreferredDERP(0);

  // More than 5 minutes after the last full check: full again.
  Advance(4 * Minute);
  auto fourth = client_.GetReport(platform::Background(), dm_, nullptr);
  ASSERT_TRUE(fourth) << fourth.error().Message();
  // (Whether this check reaches region 5 is timing: four loopback answers
  // can end the wait before its probe task has run. The initial plan that a
  // full check uses names every region; the plan tests show that.)
  EXPECT_EQ(vdtest::MetricValue("netcheck_report_full"), full + 2);
}

TEST_F(Probe, ConcurrentCallAndDroppedPackets) {
  Start(1);
  servers_[0]->SetDrop(true);
  auto [check_ctx, cancel] = platform::WithCancel(platform::Background());
  const platform::Context ctx = check_ctx;
  GetReportOpts only_stun{.GetLastDERPActivity = nullptr, .OnlyTCP443 = false, .OnlySTUN = true};
  Result<ReportPtr> first = platform::NewError("not done");
  std::thread t([&] { first = client_.GetReport(ctx, dm_, &only_stun); });
  ASSERT_TRUE(vdtest::WaitUntil([&] { return servers_[0]->Requests() > 0; }));

  const int64_t errors = vdtest::MetricValue("netcheck_report_error");
  auto second = client_.GetReport(platform::Background(), dm_, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "invalid concurrent call to GetReport");
  EXPECT_EQ(vdtest::MetricValue("netcheck_report_error"), errors + 1);

  // While the first check runs: a binding request is dropped silently, a
  // STUN message that is no answer is logged, an answer for a transaction
  // that is not in flight changes nothing.
  const AddrPort from = servers_[0]->Addr();
  const stun::RequestBytes req = stun::Request(stun::TxID{7});
  client_.ReceiveSTUNPacket(req, from);
  std::vector<uint8_t> error_resp(req.begin(), req.end());
  error_resp[0] = 0x01;
  error_resp[1] = 0x11;
  client_.ReceiveSTUNPacket(error_resp, from);
  client_.ReceiveSTUNPacket(vdtest::STUNResponse(stun::TxID{9}, peer_->Addr()), from);
  cancel();
  t.join();
  ASSERT_TRUE(first) << first.error().Message();  // an ended context still gives the report
  EXPECT_FALSE((*first)->UDP);
  EXPECT_TRUE((*first)->RegionLatency.empty());
  EXPECT_TRUE(log_.Has(platform::Sprintf(
      "netcheck: received unexpected STUN message response from %v: STUN packet is not a response", from)))
      << log_.All();
  EXPECT_FALSE(log_.Has("STUN request"));
  EXPECT_EQ(vdtest::MetricValue("netcheck_report_error"), errors + 1);
}

TEST_F(Probe, OptionErrors) {
  Start(1);
  const int64_t reports = vdtest::MetricValue("netcheck_report"), errors = vdtest::MetricValue("netcheck_report_error");
  GetReportOpts both{.GetLastDERPActivity = nullptr, .OnlyTCP443 = true, .OnlySTUN = true};
  auto r = client_.GetReport(platform::Background(), dm_, &both);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "netcheck: only one of OnlySTUN or OnlyTCP443 may be set in opts");
  EXPECT_EQ(vdtest::MetricValue("netcheck_report"), reports);
  EXPECT_EQ(vdtest::MetricValue("netcheck_report_error"), errors);

  r = client_.GetReport(platform::Background(), nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "netcheck: GetReport: DERP map is nil");
  client_.NetMon = nullptr;
  r = client_.GetReport(platform::Background(), dm_, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "netcheck: GetReport: Client.NetMon is nil");
  EXPECT_EQ(vdtest::MetricValue("netcheck_report"), reports + 2);
  EXPECT_EQ(vdtest::MetricValue("netcheck_report_error"), errors + 2);
}

TEST_F(Probe, NodesWithoutSTUNAndNoSendPacket) {
  Start(2);
  auto dm = std::make_shared<veldcfg::DERPMap>(*dm_);
  dm->Regions[2] = std::make_shared<veldcfg::DERPRegion>(*dm->Regions[2]);
  auto node = std::make_shared<veldcfg::DERPNode>(*dm->Regions[2]->Nodes[0]);
  node->STUNPort = -1;
  dm->Regions[2]->Nodes[0] = node;
  GetReportOpts only_stun{.GetLastDERPActivity = nullptr, .OnlyTCP443 = false, .OnlySTUN = true};
  auto r = client_.GetReport(platform::Background(), dm, &only_stun);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE((*r)->RegionLatency.contains(1));
  EXPECT_FALSE((*r)->RegionLatency.contains(2));
  EXPECT_TRUE(log_.Has("netcheck.runProbe: named node \"n2\" has no v4 address")) << log_.All();

  // Without SendPacket nothing goes out and neither family can send. (Its
  // entries never end; a caller's context that ends early still gives the
  // report.)
  Client quiet;
  quiet.NetMon = netmon::Monitor::NewStatic();
  quiet.Logf = logger::DiscardLogf();
  const int before = servers_[0]->Requests();
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 300 * Millisecond);
  auto q = quiet.GetReport(ctx, dm_, &only_stun);
  cancel();
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_FALSE((*q)->UDP);
  EXPECT_FALSE((*q)->IPv4CanSend);
  EXPECT_EQ(servers_[0]->Requests(), before);
}

TEST_F(Probe, HostNamesResolved) {
  // A node without an IPv4 text is reached at its host name's address,
  // through the stub resolver or through the client's caching resolver.
  Start(1);
  auto dm = std::make_shared<veldcfg::DERPMap>(*dm_);
  dm->Regions[1] = std::make_shared<veldcfg::DERPRegion>(*dm->Regions[1]);
  auto node = std::make_shared<veldcfg::DERPNode>(*dm->Regions[1]->Nodes[0]);
  node->IPv4.clear();
  node->HostName = "localhost";
  dm->Regions[1]->Nodes[0] = node;
  for (bool cache : {false, true}) {
    client_.UseDNSCache = cache;
    Advance(10 * Minute);
    auto r = client_.GetReport(platform::Background(), dm, nullptr);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE((*r)->RegionLatency.contains(1)) << "cache " << cache << "\n" << log_.All();
  }
}

// Without UDP, regions get their latency from one HTTPS request to a relay
// node: only regions with a relay node that may be measured, only answers
// below 300. OnlyTCP443 sends no STUN and makes no pinger.
TEST_F(Probe, HTTPSLatencyOnlyTCP443) {
  Start(7);
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  // An HTTPS server that knows no latency path.
  const vdtest::Issued leaf = vdtest::TestCA::SelfSigned({"localhost"});
  std::vector<std::string> seen;
  platform::Mutex seen_mu;
  vdtest::LiveServer not_relay;
  not_relay.srv.handler = [&](platform::http::ResponseWriter& w, platform::http::Request& r) {
    {
      platform::MutexLock lock(seen_mu);
      seen.push_back(r.method + " " + r.host + " " + r.url.path);
    }
    platform::http::ErrorReply(w, "not here", 404);
  };
  platform::tls::Config tls;
  tls.certificates = {leaf.cert};
  not_relay.Start(tls);
  const std::string not_relay_hash = platform::Sprintf(
      "%x", platform::crypto::Sha256::Sum(std::span(reinterpret_cast<const uint8_t*>(leaf.leaf_der.data()),
                                                   leaf.leaf_der.size())));

  UseRelay(1, relay.HTTPSPort(), relay.LeafHash());
  UseRelay(2, std::stoi(not_relay.HostPort().substr(not_relay.HostPort().rfind(':') + 1)), not_relay_hash);
  UseRelay(3, 1, relay.LeafHash());                               // nothing listens on port 1
  UseRelay(4, relay.HTTPSPort(), std::string(64, '0'));           // another leaf is pinned
  auto dm = std::make_shared<veldcfg::DERPMap>(*dm_);
  for (DERPRegionID id : {5, 6, 7}) {
    // Relays that must not be measured: a STUN-only node, avoided, never home.
    auto reg = std::make_shared<veldcfg::DERPRegion>(*dm->Regions[1]);
    reg->RegionID = id;
    reg->RegionCode = platform::Sprintf("r%d", id);
    auto node = std::make_shared<veldcfg::DERPNode>(*reg->Nodes[0]);
    node->RegionID = id;
    node->STUNOnly = id == 5;
    reg->Nodes[0] = node;
    reg->Avoid = id == 6;
    reg->NoMeasureNoHome = id == 7;
    dm->Regions[id] = reg;
  }
  dm_ = dm;

  const int64_t measured = vdtest::MetricValue("netcheck_https_measure");
  GetReportOpts tcp{.GetLastDERPActivity = nullptr, .OnlyTCP443 = true, .OnlySTUN = false};
  auto r = client_.GetReport(platform::Background(), dm_, &tcp);
  ASSERT_TRUE(r) << r.error().Message();
  const Report& rep = **r;
  EXPECT_FALSE(rep.UDP);
  EXPECT_TRUE(rep.IPv4);
  EXPECT_FALSE(rep.IPv6);
  EXPECT_FALSE(rep.ICMPv4);
  EXPECT_EQ(rep.RegionLatency.size(), 1u) << log_.All();
  EXPECT_TRUE(rep.RegionLatency.contains(1)) << log_.All();
  EXPECT_TRUE(rep.RegionV4Latency.empty());
  EXPECT_EQ(rep.PreferredDERP, 1);
  EXPECT_EQ(vdtest::MetricValue("netcheck_https_measure"), measured + 4);
  int stun_requests = 0;
  for (const auto& srv : servers_) stun_requests += srv->Requests();
  EXPECT_EQ(stun_requests, 0);
  EXPECT_TRUE(log_.Has("netcheck: UDP is blocked, trying HTTPS")) << log_.All();
  EXPECT_FALSE(log_.Has("trying ICMP")) << log_.All();
  EXPECT_TRUE(log_.Has("[v1] netcheck: measuring HTTPS latency of r2 (2): unexpected status code: 404 (404 Not Found)"))
      << log_.All();
  for (const char* region : {"r3 (3)", "r4 (4)"}) {
    EXPECT_TRUE(log_.Has(platform::Sprintf("[v1] netcheck: measuring HTTPS latency of %s: ", region))) << log_.All();
  }
  for (const char* region : {"r1 (1)", "r5 (5)", "r6 (6)", "r7 (7)"}) {
    EXPECT_FALSE(log_.Has(platform::Sprintf("HTTPS latency of %s", region))) << log_.All();
  }
  platform::MutexLock lock(seen_mu);
  EXPECT_EQ(seen, std::vector<std::string>{"GET localhost /derp/latency-check"});
}

// A relay that never answers the TLS handshake holds its measurement until
// the caller's context ends; the error is logged and what was measured
// before stays in the report.
TEST_F(Probe, HTTPSMeasurementEndsWithTheContext) {
  Start(2);
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  // Connections complete in the kernel's backlog; nothing ever reads them.
  auto silent = platform::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(silent) << silent.error().Message();
  UseRelay(1, relay.HTTPSPort(), relay.LeafHash());
  UseRelay(2, (*silent)->Addr().IPPort().Port(), relay.LeafHash());
  GetReportOpts tcp{.GetLastDERPActivity = nullptr, .OnlyTCP443 = true, .OnlySTUN = false};
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 2 * Second);
  auto r = client_.GetReport(ctx, dm_, &tcp);
  cancel();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->RegionLatency.size(), 1u) << log_.All();
  EXPECT_TRUE((*r)->RegionLatency.contains(1)) << log_.All();
  EXPECT_TRUE(log_.Has("[v1] netcheck: measuring HTTPS latency of r2 (2): ")) << log_.All();
}

// With the STUN servers silent the check falls back: region 1's node is a
// relay that answers HTTPS, region 2's is not; as root both nodes on
// loopback answer the ICMP echo. Region 1 keeps the smaller of its two.
TEST_F(Probe, HTTPSAndICMPFallbackAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "raw ICMP needs root";
  Start(2);
  for (auto& s : servers_) s->SetDrop(true);
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  UseRelay(1, relay.HTTPSPort(), relay.LeafHash());
  const int64_t measured = vdtest::MetricValue("netcheck_https_measure");
  auto r = client_.GetReport(platform::Background(), dm_, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE((*r)->UDP);
  EXPECT_TRUE((*r)->ICMPv4);
  EXPECT_TRUE((*r)->IPv4);
  ASSERT_EQ((*r)->RegionLatency.size(), 2u) << log_.All();
  EXPECT_TRUE((*r)->RegionV4Latency.empty());
  EXPECT_EQ(vdtest::MetricValue("netcheck_https_measure"), measured + 2);
  EXPECT_TRUE(log_.Has("UDP is blocked, trying ICMP")) << log_.All();
  EXPECT_TRUE(log_.Has("netcheck: UDP is blocked, trying HTTPS")) << log_.All();
  EXPECT_TRUE(log_.Has("[v1] netcheck: measuring HTTPS latency of r2 (2): ")) << log_.All();
  EXPECT_FALSE(log_.Has("HTTPS latency of r1")) << log_.All();
  EXPECT_TRUE(log_.Has("[v1] report: udp=false icmpv4=true")) << log_.All();
  for (DERPRegionID id : {1, 2}) {
    const std::string prefix = platform::Sprintf("[v1] ICMP latency of r%d (%d): ", id, id);
    std::optional<Duration> icmp;
    for (const std::string& l : log_.Lines()) {
      if (l.starts_with(prefix)) icmp = platform::ParseDuration(l.substr(prefix.size())).value_or(Duration());
    }
    ASSERT_TRUE(icmp) << log_.All();
    EXPECT_LE((*r)->RegionLatency.at(id), *icmp) << "region " << id;
    if (id == 2) {
      EXPECT_EQ((*r)->RegionLatency.at(id), *icmp);  // its HTTPS measurement failed
    }
  }
}

// Removes CAP_NET_RAW from this process's capability sets.
bool DropNetRaw() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  const unsigned bit = CAP_NET_RAW;
  data[bit / 32].effective &= ~(1u << (bit % 32));
  data[bit / 32].permitted &= ~(1u << (bit % 32));
  data[bit / 32].inheritable &= ~(1u << (bit % 32));
  return syscall(SYS_capset, &hdr, data) == 0;
}

// In a child without the right to raw ICMP: no ICMP result and no
// per-region ICMP line; the check still ends normally.
TEST_F(Probe, NoICMPWithoutNetRaw) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to have a capability to drop";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [this] {
    if (!DropNetRaw()) std::_Exit(2);
    Start(2);
    for (auto& s : servers_) s->SetDrop(true);
    auto r = client_.GetReport(platform::Background(), dm_, nullptr);
    if (!r) std::_Exit(3);
    if ((*r)->ICMPv4 || !(*r)->RegionLatency.empty()) std::_Exit(4);
    if (!log_.Has("UDP is blocked, trying ICMP") || log_.Has("ICMP latency of")) std::_Exit(5);
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vd::netcheck
