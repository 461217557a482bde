// The app connector inside a started backend: which capability entries it
// serves, what AdvertiseRoute and UnadvertiseRoute make of AdvertiseRoutes
// (the safety rules included), learned routes becoming advertised ones
// over the bus, the stored route info, and what a front end's edit clears.

#include <gtest/gtest.h>

#include "appc/appconnector.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/peerapi.h"
#include "net/prefixtable/ipset.h"
#include "platform/http/message.h"
#include "platform/dnsmessage/builder.h"
#include "platform/fmt/fmt.h"
#include "types/appctype/appctype.h"
#include "vdtest/ipnlocal/backend_fixture.h"

namespace vd::ipnlocal {
namespace {

namespace dm = platform::dnsmessage;
using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;
using platform::net::Prefix;
using vdtest::WaitUntil;

std::vector<Prefix> Prefixes(const std::vector<std::string>& ps) {
  std::vector<Prefix> out;
  for (const auto& p : ps) out.push_back(MustParsePrefix(p));
  return out;
}

std::string Text(const json::List<Prefix>& ps) {
  std::string s;
  for (const auto& p : ps) s += (s.empty() ? "" : " ") + p.String();
  return s;
}

// An answer with one A record for name.
std::vector<uint8_t> AnswerA(const std::string& name, const std::string& ip) {
  dm::Header h;
  h.Response = true;
  dm::Builder b({}, h);
  EXPECT_FALSE(b.StartQuestions());
  EXPECT_FALSE(b.AddQuestion(dm::Question{dm::Name::MustNew(name), dm::Type::A, dm::Class::INET}));
  EXPECT_FALSE(b.StartAnswers());
  dm::ResourceHeader rh;
  rh.Name = dm::Name::MustNew(name);
  rh.Class = dm::Class::INET;
  rh.TTL = 60;
  EXPECT_FALSE(b.AddA(rh, dm::AResource{MustParseAddr(ip).As4()}));
  auto msg = b.Finish();
  return msg.ok() ? *msg : std::vector<uint8_t>{};
}

// A started backend whose map's self node (tagged "tag:connector") carries
// the connector capability the test gives.
class AppConnectorBackendTest : public BackendTest {
 protected:
  void SetUp() override {
    SeedProfile(node.store, LoggedInPrefs(true));
    Make();
    for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
      node.engine->Log().Allow(call);
    }
    for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) node.conn->Log().Allow(call);
    ASSERT_FALSE(b->Start({}));
  }
  // The self node's address is 100.64.0.<octet>: a new one makes the next
  // reconfiguration an effective one.
  void DeliverMap(const std::string& connector_cap_json, bool store_routes = false, int octet = 1) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    veldcfg::Node self;
    self.ID = veldcfg::NodeID(1);
    self.StableID = veldcfg::StableNodeID("n1");
    self.Key = key::NewNode().Public();
    self.User = veldcfg::UserID(7);
    self.MachineAuthorized = true;
    self.Tags = {"tag:connector"};
    self.Addresses.push_back(MustParsePrefix(platform::Sprintf("100.64.0.%d/32", octet)));
    if (!connector_cap_json.empty()) {
      veldcfg::NodeCapMap caps;
      EXPECT_FALSE(json::Unmarshal("{\"" + std::string(appctype::AppConnectorsAttrName) + "\":" + connector_cap_json +
                                       "}",
                                   caps));
      self.CapMap = caps;
    }
    // The control client sets the knob from the self node's capabilities.
    node.sys->ControlKnobs()->AppCStoreRoutes.store(store_routes);
    nm->SelfNode = json::NewView(std::move(self));
    nm->DERPMap = std::make_shared<veldcfg::DERPMap>();
    controlclient::Status st;
    st.NetMap = std::move(nm);
    st.LoggedIn = true;
    st.InMapPoll = true;
    b->SetControlClientStatus(clients->Last().get(), st);
  }
  void SetConnector(bool on) {
    ipn::MaskedPrefs mp;
    mp.AppConnectorSet = true;
    mp.Prefs.AppConnector.Advertise = on;
    ASSERT_TRUE(b->EditPrefsAs(mp, ipnauth::Unrestricted()).ok());
  }
  void SetRoutes(const std::vector<std::string>& routes) {
    ipn::MaskedPrefs mp;
    mp.AdvertiseRoutesSet = true;
    mp.Prefs.AdvertiseRoutes = json::List<Prefix>(Prefixes(routes));
    ASSERT_TRUE(b->EditPrefsAs(mp, ipnauth::Unrestricted()).ok());
  }
  // The configured domains of the running connector, once its queue ran.
  std::string Domains() {
    auto ac = b->AppConnector();
    if (!ac) return "<none>";
    EXPECT_FALSE(ac->Wait(platform::Background()));
    std::string s;
    for (const auto& [d, _] : ac->DomainRoutes()) s += (s.empty() ? "" : " ") + d;
    return s;
  }
  std::string Advertised() { return Text(b->Prefs().get()->AdvertiseRoutes); }
  std::string HostinfoFlag() { return peer->HostInfoWithServices()->AppConnector.str(); }
};

TEST_F(AppConnectorBackendTest, WhichCapabilityEntriesTheConnectorServes) {
  struct Case {
    const char* name;
    std::string cap;
    std::string domains;
  };
  const Case cases[] = {
      {"an entry for this node's tag", R"([{"domains":["a.example"],"connectors":["tag:connector"]}])", "a.example"},
      {"an entry for another tag", R"([{"domains":["a.example"],"connectors":["tag:other"]}])", ""},
      {"an entry for every connector", R"([{"domains":["b.example","a.example"],"connectors":["*"]}])",
       "a.example b.example"},
      {"another mode is skipped even for every connector",
       R"([{"domains":["a.example"],"connectors":["*"],"mode":"exit"},{"domains":["c.example"],"connectors":["*"],"mode":"subnet"}])",
       "c.example"},
      {"two entries naming one domain",
       R"([{"domains":["a.example"],"connectors":["*"]},{"domains":["a.example"],"connectors":["tag:connector"]}])",
       "a.example"},
  };
  SetConnector(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliverMap(c.cap);
    EXPECT_EQ(Domains(), c.domains);
    EXPECT_EQ(HostinfoFlag(), "true");
  }
  // A capability that does not decode keeps what the connector has.
  DeliverMap(R"(["not an entry"])");
  EXPECT_EQ(Domains(), "a.example");
  EXPECT_TRUE(log.Has("[unexpected] error parsing app connector mapcap: "));

  SetConnector(false);
  EXPECT_EQ(b->AppConnector(), nullptr);
  EXPECT_FALSE(b->OfferingAppConnector());
  EXPECT_EQ(HostinfoFlag(), "false");
}

TEST_F(AppConnectorBackendTest, WhatAdvertisingAddsAndWithdrawingRemoves) {
  DeliverMap("");
  struct Case {
    const char* name;
    std::vector<std::string> before;
    bool withdraw = false;
    std::vector<std::string> routes;
    std::string err;
    std::string after;
  };
  const Case cases[] = {
      {"a host route", {}, false, {"192.0.2.1/32"}, "", "192.0.2.1/32"},
      {"the same route twice", {}, false, {"192.0.2.1/32", "192.0.2.1/32"}, "", "192.0.2.1/32"},
      {"a route with bits beyond its length fails the whole call",
       {},
       false,
       {"192.0.2.1/32", "10.0.0.1/8"},
       "route 10.0.0.1/8 has non-address bits set; expected 10.0.0.0/8",
       ""},
      {"unspecified, loopback and multicast", {}, false, {"0.0.0.0/32", "127.0.0.1/32", "224.1.2.3/32", "::1/128"},
       "", ""},
      {"the node's own, link-local, mapped and cloud-service addresses",
       {},
       false,
       {"100.64.0.5/32", "fd7a:115c:a1e0::5/128", "169.254.169.254/32", "169.254.1.1/32", "fe80::1/128",
        "::ffff:192.0.2.1/128", "100.100.100.200/32", "fd00:ec2::254/128", "100.0.0.0/8"},
       "",
       ""},
      {"routes that an advertised route covers", {"10.0.0.0/8"}, false, {"10.1.2.3/32", "10.1.0.0/16"}, "",
       "10.0.0.0/8"},
      {"a default route covers nothing", {"0.0.0.0/0"}, false, {"10.1.2.3/32", "10.1.0.0/16"}, "",
       "0.0.0.0/0 10.1.2.3/32 10.1.0.0/16"},
      {"withdrawing exact routes keeps the order of the rest",
       {"10.0.0.0/8", "192.0.2.1/32", "192.0.2.2/32"},
       true,
       {"192.0.2.1/32", "10.0.0.0/16"},
       "",
       "10.0.0.0/8 192.0.2.2/32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRoutes(c.before);
    const std::vector<Prefix> routes = Prefixes(c.routes);
    platform::Error err = c.withdraw ? b->UnadvertiseRoute(routes) : b->AdvertiseRoute(routes);
    EXPECT_EQ(err ? err.Message() : "", c.err);
    EXPECT_EQ(Advertised(), c.after);
  }
  // Routes that are all present already make no edit at all.
  SetRoutes({"192.0.2.1/32"});
  log.Clear();
  EXPECT_FALSE(b->AdvertiseRoute(Prefixes({"192.0.2.1/32"})));
  EXPECT_FALSE(log.Has("EditPrefs"));
  EXPECT_FALSE(log.Has("advertising new app connector routes"));
  EXPECT_FALSE(b->AdvertiseRoute(Prefixes({"192.0.2.9/32"})));
  EXPECT_TRUE(log.Has("advertising new app connector routes: [192.0.2.9/32]"));
}

TEST_F(AppConnectorBackendTest, ALearnedAddressBecomesAnAdvertisedRouteAndIsStored) {
  DeliverMap(R"([{"domains":["app.example.com"],"connectors":["*"]}])", true);
  SetConnector(true);
  ASSERT_EQ(Domains(), "app.example.com");
  ASSERT_FALSE(b->ObserveDNSResponse(AnswerA("app.example.com.", "192.0.2.7")));
  ASSERT_TRUE(WaitUntil([&] { return Advertised() == "192.0.2.7/32"; })) << Advertised();
  // Stored under the profile's key, and read back.
  const std::string key =
      peer->WithProfiles([](profileManager& pm) { return std::string(pm.CurrentProfile().Key()); }) + "||_routeInfo";
  ASSERT_TRUE(WaitUntil([&] { return node.store->ReadState(key).ok(); }));
  EXPECT_EQ(*node.store->ReadState(key), R"({"Domains":{"app.example.com":["192.0.2.7"]}})");
  auto info = b->ReadRouteInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(json::Marshal(*info), R"({"Domains":{"app.example.com":["192.0.2.7"]}})");
  EXPECT_FALSE(log.Has("Unsuccessful Read RouteInfo"));

  // A front end's refused edit of the routes clears nothing; an accepted
  // one clears the learned routes before it is applied.
  ipn::MaskedPrefs bad;
  bad.AdvertiseRoutesSet = true;
  bad.Prefs.AdvertiseRoutes = json::List<Prefix>(Prefixes({"10.0.0.1/8"}));
  EXPECT_FALSE(b->MaybeClearAppConnector(bad, ipnauth::Unrestricted()));
  EXPECT_FALSE(b->EditPrefsAs(bad, ipnauth::Unrestricted()).ok());
  EXPECT_EQ(b->AppConnector()->DomainRoutes().at("app.example.com").size(), 1u);
  ipn::MaskedPrefs good;
  good.AdvertiseRoutesSet = true;
  good.Prefs.AdvertiseRoutes = json::List<Prefix>(Prefixes({"10.0.0.0/8"}));
  EXPECT_FALSE(b->MaybeClearAppConnector(good, ipnauth::Unrestricted()));
  EXPECT_TRUE(b->AppConnector()->DomainRoutes().empty());
}

TEST_F(AppConnectorBackendTest, TheStoringKnobRemakesTheConnectorFromTheStore) {
  const std::string key =
      peer->WithProfiles([](profileManager& pm) { return std::string(pm.CurrentProfile().Key()); }) + "||_routeInfo";
  ASSERT_FALSE(node.store->WriteState(key, R"({"Domains":{"app.example.com":["192.0.2.5"]}})"));
  DeliverMap(R"([{"domains":["app.example.com"],"connectors":["*"]}])", false);
  SetConnector(true);
  auto first = b->AppConnector();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->ShouldStoreRoutes());
  DeliverMap(R"([{"domains":["app.example.com"],"connectors":["*"]}])", true);
  auto second = b->AppConnector();
  ASSERT_NE(second, first);
  EXPECT_TRUE(second->ShouldStoreRoutes());
  EXPECT_EQ(Domains(), "app.example.com");
  EXPECT_EQ(second->DomainRoutes().at("app.example.com").size(), 1u);
  // A pass that changes the data plane advertises the stored routes again.
  DeliverMap(R"([{"domains":["app.example.com"],"connectors":["*"]}])", true, 2);
  ASSERT_TRUE(WaitUntil([&] { return Advertised() == "192.0.2.5/32"; })) << Advertised();

  // Stored info that does not decode is logged, and the connector starts
  // empty.
  ASSERT_FALSE(node.store->WriteState(key, "{not json"));
  DeliverMap(R"([{"domains":["app.example.com"],"connectors":["*"]}])", false);
  EXPECT_TRUE(log.Has("Unsuccessful Read RouteInfo: "));
  ASSERT_EQ(Domains(), "app.example.com");
  EXPECT_TRUE(b->AppConnector()->DomainRoutes().at("app.example.com").empty());
}

class DriveAccessorsTest : public BackendTest {};

TEST_F(DriveAccessorsTest, FolderSharingFollowsTheMapsCapabilities) {
  Make();
  EXPECT_FALSE(b->DriveSharingEnabled()) << "no map";
  EXPECT_FALSE(b->DriveAccessEnabled()) << "no map";
  struct Case {
    std::vector<const char*> caps;
    bool sharing, access;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"drive:share"}, true, false},
      {{"drive:access"}, false, true},
      {{"drive:share", "drive:access", "other"}, true, true},
      {{"drive:shares", "drive"}, false, false},
  };
  for (const Case& c : cases) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    for (const char* cap : c.caps) nm->AllCaps.Add(cap);
    (void)b->currentNode()->SetNetMap(nm);  // the engine's change sets are not needed here
    EXPECT_EQ(b->DriveSharingEnabled(), c.sharing) << c.caps.size();
    EXPECT_EQ(b->DriveAccessEnabled(), c.access) << c.caps.size();
  }
}

TEST(AppConnectorProfileTest, AProfileNeverSavedStoresAndReadsNothing) {
  FakeNode node;
  node.sys->Set(node.store);
  LogCapture log;
  auto made = LocalBackend::NewLocalBackend(log.Logf(), logid::PublicID(), *node.sys, LoginLocalBackendOSNeutral);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<LocalBackend> b = *made;
  auto info = b->ReadRouteInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(json::Marshal(*info), "{}");
  b->Shutdown();
}

}  // namespace
}  // namespace vd::ipnlocal

namespace vd::ipnlocal {
namespace {

class answerResolver final : public peerDNSQueryHandler {
 public:
  platform::Result<std::vector<uint8_t>> HandlePeerDNSQuery(const platform::Context&, std::span<const uint8_t>,
                                                            const platform::net::AddrPort&,
                                                            const DNSNameFilter&) override {
    return AnswerA("app.example.com.", "192.0.2.8");
  }
};

// A peer's query through the peer API's DNS endpoint: the node offers an app
// connector and its filter lets the peer reach the internet's port 53, so
// the query is answered, and the answer's address of the connector's domain
// becomes an advertised route.
TEST_F(AppConnectorBackendTest, APeersDNSAnswerThroughThePeerAPIReachesTheConnector) {
  DeliverMap(R"([{"domains":["app.example.com"],"connectors":["*"]}])");
  SetConnector(true);
  ASSERT_EQ(Domains(), "app.example.com");
  prefixtable::IPSetBuilder internet;
  internet.AddPrefix(MustParsePrefix("0.0.0.0/0"));
  const prefixtable::IPSet local = *internet.Build();
  filtertype::Match m;
  m.Srcs.push_back(MustParsePrefix("100.64.0.9/32"));
  m.IPProto = filtertype::ProtoList({ipproto::TCP});
  m.Dsts.push_back(filtertype::NetPortRange{.Net = MustParsePrefix("0.0.0.0/0"), .Ports = {53, 53}});
  b->currentNode()->setFilter(filter::Filter::New({m}, nullptr, &local, nullptr, nullptr, logger::DiscardLogf()));

  auto h = std::make_shared<peerAPIHandler>();
  h->ps = std::make_shared<peerAPIServer>(b, std::make_shared<answerResolver>());
  h->remoteAddr = platform::net::MustParseAddrPort("100.64.0.9:4000");
  h->selfNode = b->currentNode()->NetMap()->SelfNode;
  veldcfg::Node caller;
  caller.ID = veldcfg::NodeID(9);
  caller.User = veldcfg::UserID(8);
  caller.Addresses.push_back(MustParsePrefix("100.64.0.9/32"));
  h->peerNode = json::NewView(std::move(caller));
  auto req = platform::http::ReadRequest("GET /dns-query?q=app.example.com HTTP/1.1\r\nHost: peer\r\n\r\n");
  ASSERT_TRUE(req.ok());
  platform::http::ResponseRecorder rec;
  h->ServeHTTP(rec, *req);
  EXPECT_EQ(rec.Code(), 200) << rec.Body();
  EXPECT_EQ(rec.Body(), "[\"192.0.2.8\"]\n");
  ASSERT_TRUE(WaitUntil([&] { return Advertised() == "192.0.2.8/32"; })) << Advertised();

  // Refused by the filter: no answer, nothing learned.
  h->remoteAddr = platform::net::MustParseAddrPort("100.64.0.10:4000");
  platform::http::ResponseRecorder refused;
  auto again = platform::http::ReadRequest("GET /dns-query?q=app.example.com HTTP/1.1\r\nHost: peer\r\n\r\n");
  h->ServeHTTP(refused, *again);
  EXPECT_EQ(refused.Code(), 403);
}

}  // namespace
}  // namespace vd::ipnlocal
