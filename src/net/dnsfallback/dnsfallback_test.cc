// Bootstrap DNS against a relay fixture (HTTPS on loopback): the lookup, the
// names it serves, the candidates it asks, the merged relay map, and a dial
// that succeeds through it while the system resolver is unreachable.
#include "net/dnsfallback/dnsfallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "net/dnscache/dialer.h"
#include "vdtest/httpserver/live_server.h"
#include "platform/json/json.h"
#include "platform/net/resolver.h"
#include "platform/sync/mutex.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/metric/metric.h"

namespace vd::dnsfallback {
namespace {

using platform::Background;
namespace tls = platform::tls;

constexpr const char* kRelay = "derp1.veldrosin.net";
constexpr const char* kControl = "controlplane.veldrosin.net";

// A relay answering /bootstrap-dns from a table, over TLS with a test
// authority's certificate for kRelay.
struct RelayFixture {
  vdtest::TestCA ca;
  vdtest::LiveServer srv;
  std::map<std::string, std::vector<std::string>> answers;
  std::atomic<int> requests{0};
  std::string last_query;

  RelayFixture() {
    srv.mux.HandleFunc("/bootstrap-dns", [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
      requests++;
      last_query = r.FormValue("q");
      std::map<std::string, std::vector<std::string>> out;
      if (auto it = answers.find(last_query); it != answers.end()) out[it->first] = it->second;
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(platform::json::Marshal(out));  // the client reports a failed answer
    });
    tls::Config cfg;
    cfg.certificates = {ca.Issue({kRelay}).cert};
    srv.Start(cfg);
  }
  uint16_t Port() const { return srv.ln->Addr().IPPort().Port(); }

  Options Opts(std::vector<std::string>* log = nullptr) {
    Options o;
    if (log) {
      o.logf = logger::Logf::FromLines([log](std::string_view l) { log->emplace_back(l); });
    }
    o.port = Port();
    o.roots = ca.Pool();
    o.derpMap = [] {
      veldcfg::DERPMap dm;
      auto region = std::make_shared<veldcfg::DERPRegion>();
      region->RegionID = 1;
      auto node = std::make_shared<veldcfg::DERPNode>();
      node->Name = "1a";
      node->RegionID = 1;
      node->HostName = kRelay;
      node->IPv4 = "127.0.0.1";
      region->Nodes.push_back(node);
      dm.Regions[1] = region;
      return dm;
    };
    return o;
  }
};

std::vector<std::string> Texts(const std::vector<platform::net::Addr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

TEST(Bootstrap, AsksTheRelayForServiceNamesOnly) {
  RelayFixture relay;
  relay.answers[kControl] = {"192.0.2.50"};
  std::vector<std::string> log;
  dnscache::LookupFunc lookup = MakeLookupFunc(relay.Opts(&log));

  auto got = lookup(Background(), kControl);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Texts(*got), std::vector<std::string>{"192.0.2.50"});
  EXPECT_EQ(relay.last_query, kControl);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "trying bootstrapDNS(\"derp1.veldrosin.net\", \"127.0.0.1\") for \"controlplane.veldrosin.net\" ...",
                     "bootstrapDNS(\"derp1.veldrosin.net\", \"127.0.0.1\") for \"controlplane.veldrosin.net\" = "
                     "[192.0.2.50]"}));

  // A literal is answered at once, whatever it is; other names not at all.
  EXPECT_EQ(Texts(*lookup(Background(), "192.0.2.7")), std::vector<std::string>{"192.0.2.7"});
  auto other = lookup(Background(), "example.com");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), dnscache::ErrNoFallbackDNS);

  // A relay that lacks the name is passed over without a line of its own.
  log.clear();
  auto missing = lookup(Background(), "log.veldrosin.net");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "no DNS fallback candidates remain for \"log.veldrosin.net\"");
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(relay.requests.load(), 2);
}

TEST(Bootstrap, RelayFailuresAreLoggedAndPassedOver) {
  RelayFixture relay;
  std::vector<std::string> log;
  Options o = relay.Opts(&log);
  o.roots.reset();  // the relay's certificate is now unknown
  auto got = MakeLookupFunc(o)(Background(), kControl);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "no DNS fallback candidates remain for \"controlplane.veldrosin.net\"");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[1].starts_with("bootstrapDNS(\"derp1.veldrosin.net\", \"127.0.0.1\") for "
                                 "\"controlplane.veldrosin.net\" error: tls: x509: certificate signed by unknown"))
      << log[1];
}

TEST(Bootstrap, ServiceNames) {
  struct Case {
    const char* host;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"veldrosin.net", true},
                                         {"CONTROLPLANE.Veldrosin.NET.", true},
                                         {"a.b.veldrosin.com", true},
                                         {"veldrosin.com", false},  // the second domain itself does not qualify
                                         {"evilveldrosin.net", false},
                                         {"under_score.veldrosin.net", false},
                                         {"a..veldrosin.net", false},
                                         {"-x-.veldrosin.net", true},  // hyphens anywhere
                                         {"", false}}) {
    EXPECT_EQ(IsVeldrosinHost(c.host), c.want) << c.host;
  }
}

TEST(Bootstrap, CandidatesAlternateFamiliesAndStopAtSix) {
  const veldcfg::DERPMap dm = GetDERPMap();
  size_t nodes = 0;
  for (const auto& [id, r] : dm.Regions) nodes += r->Nodes.size();
  EXPECT_EQ(dm.Regions.size(), 11u);
  EXPECT_EQ(nodes, 23u);
  EXPECT_FALSE(dm.Regions.contains(6));
  std::set<std::string> seen;
  for (int round = 0; round < 20; round++) {
    const std::vector<Candidate> c = Candidates(dm);
    ASSERT_EQ(c.size(), 6u);
    for (size_t i = 0; i < c.size(); i++) {
      EXPECT_EQ(c[i].ip.Is4(), i % 2 == 0) << i;
      seen.insert(c[i].ip.String());
    }
  }
  EXPECT_GT(seen.size(), 6u);  // shuffled: not always the same relays
}

TEST(Bootstrap, CachedRelayMapIsMerged) {
  auto dm = std::make_shared<veldcfg::DERPMap>();
  auto r1 = std::make_shared<veldcfg::DERPRegion>();
  r1->RegionID = 1;
  auto extra = std::make_shared<veldcfg::DERPNode>();
  extra->Name = "1z";
  extra->RegionID = 1;
  extra->HostName = "derp1z.veldrosin.net";
  extra->IPv4 = "192.0.2.99";
  auto dup = std::make_shared<veldcfg::DERPNode>(*GetDERPMap().Regions[1]->Nodes[0]);
  r1->Nodes.push_back(dup);  // already known by host name: not added twice
  r1->Nodes.push_back(extra);
  dm->Regions[1] = r1;
  auto r900 = std::make_shared<veldcfg::DERPRegion>();
  r900->RegionID = 900;
  dm->Regions[900] = r900;
  UpdateCache(dm, logger::DiscardLogf());
  const veldcfg::DERPMap merged = GetDERPMap();
  EXPECT_EQ(merged.Regions.size(), 12u);
  EXPECT_EQ(merged.Regions.at(1)->Nodes.size(), 4u);
  EXPECT_EQ(merged.Regions.at(1)->Nodes.back()->HostName, "derp1z.veldrosin.net");
  EXPECT_EQ(r1->Nodes.size(), 2u);  // the cached map is never changed
  UpdateCache(std::make_shared<veldcfg::DERPMap>(), logger::DiscardLogf());
  EXPECT_EQ(GetDERPMap().Regions.size(), 11u);
}

// The machine's DNS server does not answer (its port refuses queries, and
// stays held so that no other socket is given it and answers them); the
// dial to the control server's name goes through the relay's answer.
TEST(Bootstrap, DialSucceedsThroughTheRelayWhenDNSIsUnreachable) {
  auto control = std::move(*platform::net::Listen("tcp4", "127.0.0.1:0"));
  const std::string control_port = std::to_string(control->Addr().IPPort().Port());
  const vdtest::RefusingUDPPort dead;
  const platform::net::AddrPort dead_dns(platform::net::MustParseAddr("127.0.0.1"), dead.Port());

  RelayFixture relay;
  relay.answers[kControl] = {"127.0.0.1"};
  auto resolver = std::make_shared<dnscache::Resolver>();
  platform::net::ResolverConfig rc;
  rc.servers = {dead_dns};
  rc.timeout = 200 * platform::Millisecond;
  rc.attempts = 1;
  resolver->Forward = platform::net::NewStubResolver(rc);
  resolver->LookupIPFallback = MakeLookupFunc(relay.Opts());
  resolver->UseLastGood = true;
  resolver->Logf = logger::DiscardLogf();
  netx::DialFunc dial = dnscache::Dialer(
      [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
        return platform::net::Dial(ctx, network, addr);
      },
      resolver);

  const int64_t before = vdtest::MetricValue("dnscache_derp_fallback_ok");
  auto c = dial(Background(), "tcp", std::string(kControl) + ":" + control_port);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(vdtest::MetricValue("dnscache_derp_fallback_ok"), before + 1);
  EXPECT_EQ(relay.requests.load(), 1);
  (void)control->Close();
}

}  // namespace
}  // namespace vd::dnsfallback
