// DNS questions through the backend: over a real DNS manager placed in the
// node's registry, configured from a network map as the backend builds it.

#include <gtest/gtest.h>

#include "ipn/ipnlocal/dnsconfig.h"
#include "ipn/ipnlocal/local.h"
#include "net/dns/manager.h"
#include "platform/dnsmessage/parser.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

namespace dm = platform::dnsmessage;
namespace json = platform::json;
using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

veldcfg::Node Node(int64_t id, std::string name, const char* addr) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(id);
  n.StableID = veldcfg::StableNodeID("n" + std::to_string(id));
  n.Name = std::move(name);
  n.Addresses.push_back(MustParsePrefix(addr));
  return n;
}

// What an answer says: its ID, its one question, its code and addresses.
struct Answer {
  uint16_t id = 0;
  dm::Question question;
  dm::RCode rcode = dm::RCode::Success;
  std::vector<platform::net::Addr> addrs;
};

Answer Decode(std::span<const uint8_t> msg) {
  Answer a;
  dm::Parser p;
  auto h = p.Start(msg);
  EXPECT_TRUE(h.ok());
  if (!h.ok()) return a;
  a.id = h->ID;
  a.rcode = h->RCode;
  auto q = p.NextQuestion();
  EXPECT_TRUE(q.ok());
  if (q.ok()) a.question = *q;
  EXPECT_TRUE(p.SkipAllQuestions().ok());
  for (auto rh = p.NextHeader(dm::Section::Answers); rh.ok(); rh = p.NextHeader(dm::Section::Answers)) {
    if (rh->Type == dm::Type::A) {
      auto r = p.AResource();
      EXPECT_TRUE(r.ok());
      if (r.ok()) a.addrs.push_back(platform::net::Addr::From4(r->A));
    } else {
      EXPECT_TRUE(p.SkipAll(dm::Section::Answers).ok());
      break;
    }
  }
  return a;
}

class QueryDNSTest : public BackendTest {
 protected:
  // A DNS manager in the registry, configured for a map with one peer and
  // a route for corp.example.; then the backend over it.
  void MakeWithManager() {
    manager = dns::Manager::New(log.Logf(), std::make_shared<dns::noopManager>(), *node.sys->HealthTracker.Get(),
                                node.dialer, nullptr, nullptr, node.sys->Bus.Get(), "linux");
    node.sys->Set(manager);
    netmap::NetworkMap nm;
    nm.SelfNode = json::NewView(Node(1, "self.otter.veld.net.", "100.64.0.1/32"));
    peerMap peers;
    peers[veldcfg::NodeID(2)] = json::NewView(Node(2, "peer.otter.veld.net.", "100.64.0.2/32"));
    nm.DNS.Proxied = true;
    nm.DNS.Domains = json::List<std::string>{"otter.veld.net"};
    nm.DNS.Routes["corp.example."] = veldcfg::ResolverList{
        std::make_shared<dnstype::Resolver>(dnstype::Resolver{"10.0.0.53", {}, false})};
    auto cfg = dnsConfigForNetmap(&nm, peers, ipn::NewPrefs(), false, "linux", nullptr, log.Logf());
    ASSERT_TRUE(cfg);
    // The map's names are left to the backend's host source, which follows
    // the node view; this backend has no map, so the peer is given here.
    cfg->Hosts[dnsname::FQDN("peer.otter.veld.net.")] = {MustParseAddr("100.64.0.2")};
    ASSERT_TRUE(manager->Set(*cfg).ok());
    Make();
  }
  void TearDown() override {
    BackendTest::TearDown();
    if (manager) (void)manager->Down();  // a test may have shut it down already
  }

  std::shared_ptr<dns::Manager> manager;
};

TEST_F(QueryDNSTest, WithoutAManagerNothingIsAvailable) {
  Make();
  auto q = b->QueryDNS(platform::Background(), "peer.otter.veld.net", 1);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message(), "DNS manager not available");
  auto c = b->GetDNSOSConfig();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "DNS manager not available");
}

TEST_F(QueryDNSTest, AnswersFromTheNodesResolver) {
  MakeWithManager();
  // With and without the trailing dot: the same question, each with its own
  // message ID (three equal IDs happen once in 2^32 runs).
  std::vector<uint16_t> ids;
  for (const char* name : {"peer.otter.veld.net", "peer.otter.veld.net.", "peer.otter.veld.net"}) {
    SCOPED_TRACE(name);
    auto q = b->QueryDNS(platform::Background(), name, 1);
    ASSERT_TRUE(q.ok()) << q.error().Message();
    Answer a = Decode(q->first);
    EXPECT_EQ(a.rcode, dm::RCode::Success);
    EXPECT_EQ(a.question.Type, dm::Type::A);
    EXPECT_EQ(a.question.Class, dm::Class::INET);
    EXPECT_EQ(a.question.Name.str(), "peer.otter.veld.net.");
    EXPECT_EQ(a.addrs, std::vector{MustParseAddr("100.64.0.2")});
    EXPECT_TRUE(q->second.empty());  // answered locally
    ids.push_back(a.id);
  }
  EXPECT_FALSE(ids[0] == ids[1] && ids[1] == ids[2]);

  // A DNS error is an answer, not a failure.
  auto missing = b->QueryDNS(platform::Background(), "nobody.otter.veld.net", 1);
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_EQ(Decode(missing->first).rcode, dm::RCode::NameError);

  // A routed name comes with the resolvers it would be forwarded to.
  auto routed = b->QueryDNS(platform::Background(), "www.corp.example", 28);
  ASSERT_TRUE(routed.ok()) << routed.error().Message();
  EXPECT_EQ(Decode(routed->first).question.Type, dm::Type::AAAA);
  ASSERT_EQ(routed->second.size(), 1u);
  EXPECT_EQ(routed->second[0]->Addr, "10.0.0.53");
}

TEST_F(QueryDNSTest, BadNamesAndAClosedManagerFailAndAreLogged) {
  MakeWithManager();
  // 256 bytes once qualified fails before anything is built; 254 (the
  // longest name the name checks take) is asked.
  const std::string l63(63, 'a');
  const std::string fits = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  const std::string too_long = l63 + "." + l63 + "." + l63 + "." + l63;
  ASSERT_EQ(fits.size() + 1, 254u);
  ASSERT_EQ(too_long.size() + 1, 256u);
  auto q = b->QueryDNS(platform::Background(), too_long, 1);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message(), "insufficient data for calculated length type");
  EXPECT_TRUE(log.Has("DNSQuery: failed to parse name \"" + too_long + "\""));
  EXPECT_FALSE(log.Has("DNSQuery: failed to query"));  // nothing was sent

  auto ok = b->QueryDNS(platform::Background(), fits, 1);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();

  auto bad = b->QueryDNS(platform::Background(), "a..b", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(log.Has("DNSQuery: failed to parse FQDN \"a..b\": " + bad.error().Message()));

  ASSERT_TRUE(manager->Down().ok());
  auto down = b->QueryDNS(platform::Background(), "peer.otter.veld.net", 1);
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(log.Has("DNSQuery: failed to query \"peer.otter.veld.net\": " + down.error().Message()))
      << down.error().Message();
}

TEST_F(QueryDNSTest, TheNoOpConfiguratorHasNoBaseConfig) {
  MakeWithManager();
  auto c = b->GetDNSOSConfig();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "getting OS base config is not supported");
}

}  // namespace
}  // namespace vd::ipnlocal
