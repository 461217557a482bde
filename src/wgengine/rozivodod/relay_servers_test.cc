#include <gtest/gtest.h>

#include "disco/packet.h"
#include "veldcfg/capmap.h"
#include "wgengine/filter/match.h"
#include "wgengine/rozivodod/discometrics.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {
namespace {

using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

// One capability grant: sources (filter source texts) hold cap towards the
// destination prefix.
struct grant {
  const char* src;
  const char* dst;
  std::string_view cap = veldcfg::kPeerCapabilityRelayTarget;
};

std::shared_ptr<const filter::Filter> capFilter(const std::vector<grant>& grants) {
  std::vector<veldcfg::FilterRule> rules;
  for (const grant& g : grants) {
    veldcfg::FilterRule r;
    r.SrcIPs = {g.src};
    veldcfg::CapGrant cg;
    cg.Dsts = {MustParsePrefix(g.dst)};
    cg.Caps = {std::string(g.cap)};
    r.CapGrant = {cg};
    rules.push_back(r);
  }
  filter::CompiledRules c = filter::MatchesFromFilterRules(rules);
  EXPECT_FALSE(c.err) << c.err.Message();
  return filter::Filter::New(*c.matches, nullptr, nullptr, nullptr, nullptr, logger::Logf());
}

struct nodeSpec {
  int64_t id = 0;
  int64_t cap = 121;
  std::vector<const char*> addrs = {};
  int64_t home = 7;
  bool unsignedPeerAPIOnly = false;
  std::vector<std::string> attrs = {};
};

veldcfg::Node makeNode(const nodeSpec& s, const key::NodePublic& k, const key::DiscoPublic& dk) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(s.id);
  n.Key = k;
  n.DiscoKey = dk;
  n.Cap = s.cap;
  n.HomeDERP = s.home;
  n.UnsignedPeerAPIOnly = s.unsignedPeerAPIOnly;
  for (const char* a : s.addrs) n.Addresses.push_back(MustParsePrefix(a));
  for (const std::string& a : s.attrs) n.CapMap[a] = {};
  return n;
}

// Keys stable per node ID, so that cases can name the nodes they expect.
key::NodePublic nodeKey(int64_t id) {
  static std::map<int64_t, key::NodePublic> keys;
  auto& k = keys[id];
  if (k.IsZero()) k = key::NewNode().Public();
  return k;
}
key::DiscoPublic discoKey(int64_t id) {
  static std::map<int64_t, key::DiscoPublic> keys;
  auto& k = keys[id];
  if (k.IsZero()) k = key::NewDisco().Public();
  return k;
}
veldcfg::NodeView view(const nodeSpec& s) { return platform::json::NewView(makeNode(s, nodeKey(s.id), discoKey(s.id))); }

std::set<int64_t> idsOf(const std::set<candidatePeerRelay>& set, const std::vector<nodeSpec>& nodes) {
  std::set<int64_t> out;
  for (const candidatePeerRelay& c : set) {
    for (const nodeSpec& n : nodes) {
      if (nodeKey(n.id) == c.nodeKey) {
        EXPECT_EQ(c.discoKey, discoKey(n.id));
        EXPECT_EQ(c.derpHomeRegionID, static_cast<uint16_t>(n.home));
        out.insert(n.id);
      }
    }
  }
  EXPECT_EQ(out.size(), set.size()) << "a candidate that is no node of the case";
  return out;
}

// Which nodes are relay server candidates of the self node (ID 1).
TEST(RelayServers, Candidates) {
  const nodeSpec self{.id = 1, .cap = 0, .addrs = {"100.64.0.1/32", "fd7a::1/128"}};
  const std::vector<grant> toSelf = {{"*", "100.64.0.1/32"}, {"*", "fd7a::1/128"}};
  struct Case {
    const char* name;
    std::vector<grant> grants = {};
    bool noFilter = false;
    nodeSpec self = {};
    std::vector<nodeSpec> peers = {};
    std::set<int64_t> want = {};
  };
  const Case cases[] = {
      {.name = "version 121 is one, 120 is not",
       .grants = toSelf,
       .self = self,
       .peers = {{.id = 2, .cap = 121, .addrs = {"100.64.0.2/32"}}, {.id = 3, .cap = 120, .addrs = {"100.64.0.3/32"}}},
       .want = {1, 2}},
      {.name = "the self node whatever its version",
       .grants = {{"100.64.0.1", "100.64.0.1/32"}},
       .self = {.id = 1, .cap = 3, .addrs = {"100.64.0.1/32"}},
       .peers = {{.id = 2, .addrs = {"100.64.0.2/32"}}},
       .want = {1}},
      {.name = "IPv6-only node, IPv4-only self",
       .grants = {{"*", "100.64.0.1/32"}, {"*", "::/0"}},
       .self = {.id = 1, .cap = 0, .addrs = {"100.64.0.1/32"}},
       .peers = {{.id = 2, .addrs = {"fd7a::2/128"}}, {.id = 3, .addrs = {"fd7a::3/128", "100.64.0.3/32"}}},
       .want = {1, 3}},
      {.name = "the first pair of one family decides",
       .grants = {{"fd7a::2", "fd7a::1/128"}, {"100.64.0.3", "100.64.0.1/32"}},
       .self = {.id = 1, .cap = 0, .addrs = {"fd7a::1/128", "100.64.0.1/32"}},
       .peers = {{.id = 2, .addrs = {"100.64.0.2/32", "fd7a::2/128"}},
                 {.id = 3, .addrs = {"fd7a::3/128", "100.64.0.3/32"}}},
       .want = {}},
      {.name = "prefixes that are not single addresses are skipped",
       .grants = {{"100.64.0.2", "100.64.0.1/32"}},
       .self = {.id = 1, .cap = 0, .addrs = {"100.64.0.0/24", "100.64.0.1/32"}},
       .peers = {{.id = 2, .addrs = {"10.0.0.0/8", "100.64.0.2/32"}}},
       .want = {2}},
      {.name = "the relay capability is not the target one",
       .grants = {{"*", "100.64.0.1/32", veldcfg::kPeerCapabilityRelay}},
       .self = self,
       .peers = {{.id = 2, .addrs = {"100.64.0.2/32"}}},
       .want = {}},
      {.name = "a grant towards another node",
       .grants = {{"*", "100.64.0.9/32"}},
       .self = self,
       .peers = {{.id = 2, .addrs = {"100.64.0.2/32"}}},
       .want = {}},
      {.name = "unsigned peer API only",
       .grants = toSelf,
       .self = self,
       .peers = {{.id = 2, .addrs = {"100.64.0.2/32"}, .unsignedPeerAPIOnly = true}},
       .want = {1}},
      {.name = "home region cut to 16 bits",
       .grants = toSelf,
       .self = self,
       .peers = {{.id = 2, .addrs = {"100.64.0.2/32"}, .home = 65536 + 5}},
       .want = {1, 2}},
      {.name = "no filter", .noFilter = true, .self = self, .peers = {{.id = 2, .addrs = {"100.64.0.2/32"}}}, .want = {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto f = tc.noFilter ? nullptr : capFilter(tc.grants);
    std::vector<veldcfg::NodeView> peers;
    for (const nodeSpec& p : tc.peers) peers.push_back(view(p));
    std::vector<nodeSpec> all = tc.peers;
    all.push_back(tc.self);
    const veldcfg::NodeView selfView = view(tc.self);
    EXPECT_EQ(idsOf(relayServersSet(f.get(), selfView, peers), all), tc.want);
    // One node at a time, as an upserted peer: the same verdict, except for
    // the self node, whose version is not exempt there.
    for (size_t i = 0; i < peers.size(); ++i) {
      EXPECT_EQ(relayCandidate(f.get(), selfView.get(), peers[i].get()).has_value(),
                tc.want.contains(tc.peers[i].id))
          << "peer " << tc.peers[i].id;
    }
  }
  EXPECT_FALSE(nodeHasCap(capFilter(toSelf).get(), nullptr, view(self).get(), veldcfg::kPeerCapabilityRelayTarget));
}

class RelayServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = NewConn(f.options());
    ASSERT_TRUE(r.ok()) << r.error().String();
    c = *r;
    ASSERT_FALSE(c->SetPrivateKey(key::NewNode()));
  }
  void TearDown() override { EXPECT_FALSE(c->Close()); }
  std::set<int64_t> servers(const std::vector<nodeSpec>& nodes) { return idsOf(c->peerRelayManager().getServers(), nodes); }

  transportFixture f;
  std::shared_ptr<Transport> c;
};

// The candidate set through the map intake's inputs, one step after the
// other: filters, maps, single peers.
TEST_F(RelayServersTest, FollowsFilterMapAndPeers) {
  const nodeSpec self{.id = 1, .cap = 0, .addrs = {"100.64.0.1/32"}};
  const nodeSpec a{.id = 2, .addrs = {"100.64.0.2/32"}};
  const nodeSpec b{.id = 3, .cap = 120, .addrs = {"100.64.0.3/32"}};
  const nodeSpec b121{.id = 3, .addrs = {"100.64.0.3/32"}};
  const nodeSpec aMoved{.id = 2, .addrs = {"100.64.0.20/32"}};
  const nodeSpec selfTCP443{.id = 1, .cap = 0, .addrs = {"100.64.0.1/32"}, .attrs = {"only-tcp-443"}};
  const std::vector<nodeSpec> all = {self, a, b};
  const auto grants =
      capFilter({{"100.64.0.1", "100.64.0.1/32"}, {"100.64.0.2", "100.64.0.1/32"}, {"100.64.0.3", "100.64.0.1/32"}});
  const auto none = capFilter({});

  struct Step {
    const char* name;
    std::function<void()> act;
    std::set<int64_t> want;
  };
  const Step steps[] = {
      {"a filter before any map hands nothing", [&] { c->SetFilter(grants); }, {}},
      {"a map", [&] { c->setNetworkMapInternal(view(self), {view(a), view(b)}, false); }, {1, 2}},
      {"a peer gains the version", [&] { c->UpsertPeer(view(b121)); }, {1, 2, 3}},
      {"a filter without grants", [&] { c->SetFilter(none); }, {}},
      {"the grants again", [&] { c->SetFilter(grants); }, {1, 2, 3}},
      {"a peer loses the capability", [&] { c->UpsertPeer(view(aMoved)); }, {1, 3}},
      {"a peer gains it back", [&] { c->UpsertPeer(view(a)); }, {1, 2, 3}},
      {"a peer removed", [&] { c->RemovePeer(veldcfg::NodeID(3)); }, {1, 2}},
      {"only-tcp-443 empties the set",
       [&] { c->setNetworkMapInternal(view(selfTCP443), {view(a)}, false); },
       {}},
      {"and a filter change then hands nothing", [&] { c->SetFilter(grants); }, {}},
      {"an upsert neither", [&] { c->UpsertPeer(view(b121)); }, {}},
      {"the relay client back", [&] { c->setNetworkMapInternal(view(self), {view(a), view(b121)}, false); },
       {1, 2, 3}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(servers(all), s.want);
    EXPECT_EQ(c->peerRelayManager().hasPeerRelayServers(), !s.want.empty());
  }
  // The peer relays by node address: the peers' and this node's own.
  const set::Set<AddrPort> relays = c->PeerRelays();
  EXPECT_EQ(relays.Len(), 3u);
  for (const char* ip : {"100.64.0.1", "100.64.0.2", "100.64.0.3"}) {
    EXPECT_TRUE(relays.Contains(AddrPort(MustParseAddr(ip), 0))) << ip;
  }
}

// A recorder of the allocation requests published on the bus.
struct allocReqRecorder {
  explicit allocReqRecorder(eventbus::Bus& bus) : client(bus.Client("test.relayserver")) {
    eventbus::SubscribeFunc<UDPRelayAllocReq>(*client, [this](const UDPRelayAllocReq& r) {
      platform::MutexLock l(mu);
      got.push_back(r);
    });
  }
  ~allocReqRecorder() { client->Close(); }
  std::vector<UDPRelayAllocReq> all() {
    platform::MutexLock l(mu);
    return got;
  }
  // Waits for the request of generation gen.
  bool waitFor(uint32_t gen) {
    return vdtest::WaitUntil([&] {
      platform::MutexLock l(mu);
      for (const auto& r : got) {
        if (r.Message.Generation == gen) return true;
      }
      return false;
    });
  }
  std::shared_ptr<eventbus::Client> client;
  platform::Mutex mu;
  std::vector<UDPRelayAllocReq> got GUARDED_BY(mu);
};

// Allocation requests received over a relay region: published for a peer
// that holds the relay capability towards this node, refused (logged or not)
// otherwise; this node's own request goes to the bus, not the wire.
TEST_F(RelayServersTest, AllocationRequests) {
  allocReqRecorder rec(*f.bus);
  const nodeSpec self{.id = 1, .cap = 0, .addrs = {"100.64.0.1/32"}};
  const nodeSpec capable{.id = 2, .addrs = {"100.64.0.2/32"}};
  const nodeSpec plain{.id = 3, .addrs = {"100.64.0.3/32"}};
  const key::DiscoPrivate capableDisco = key::NewDisco(), plainDisco = key::NewDisco();
  auto withDisco = [](const nodeSpec& s, const key::DiscoPrivate& d) {
    return platform::json::NewView(makeNode(s, nodeKey(s.id), d.Public()));
  };
  c->setNetworkMapInternal(view(self), {withDisco(capable, capableDisco), withDisco(plain, plainDisco)}, false);
  c->SetFilter(capFilter({{"100.64.0.2", "100.64.0.1/32", veldcfg::kPeerCapabilityRelay}}));
  const key::DiscoPublic own = c->DiscoPublicKey();
  const key::DiscoPublic stranger = key::NewDisco().Public();

  struct Case {
    const char* name;
    const key::DiscoPrivate* sender;
    key::NodePublic derpSrc;
    bool overDERP = true;
    bool pairHasSender = true;
    const char* logged;  // nullptr: nothing logged at all
  };
  const Case cases[] = {
      {"the pair lacks the sender's key", &capableDisco, nodeKey(2), true, false,
       "does not contain sender's disco key"},
      {"no relay capability", &plainDisco, nodeKey(3), true, true, nullptr},
      {"an unknown relay sender", &capableDisco, key::NewNode().Public(), true, true, "is unknown"},
      {"no relay sender", &capableDisco, key::NodePublic(), true, true, "is unknown"},
      {"not over a relay region", &capableDisco, nodeKey(2), false, true, "should only come via DERP"},
      {"capable", &capableDisco, nodeKey(2), true, true, nullptr},
  };
  uint32_t gen = 100;
  const discoMetrics& dm = discoMetricsOf();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string before = f.log.all();
    const int64_t counted = dm.recvAllocUDPRelayEndpointRequest->Value();
    disco::AllocateUDPRelayEndpointRequest req;
    req.ClientDisco = {tc.pairHasSender ? tc.sender->Public() : stranger, own};
    req.Generation = ++gen;
    std::vector<uint8_t> pkt;
    disco::AppendPacket(pkt, tc.sender->Public(), tc.sender->Shared(own), req);
    const epAddr src = tc.overDERP ? DERPAddr(7) : epAddr{platform::net::MustParseAddrPort("192.0.2.9:41641"), {}};
    c->handleDiscoMessage(pkt, src, false, tc.derpSrc, "test");
    EXPECT_EQ(dm.recvAllocUDPRelayEndpointRequest->Value(), counted + 1);
    const std::string added = f.log.all().substr(before.size());
    // Other work of the transport may log meanwhile: only lines of the
    // request count.
    if (tc.logged) {
      EXPECT_NE(added.find(tc.logged), std::string::npos) << added;
    } else {
      EXPECT_EQ(added.find("AllocateUDPRelayEndpointRequest"), std::string::npos) << added;
    }
  }
  ASSERT_TRUE(rec.waitFor(gen));

  // This node's own server, over the bus: reported sent, nothing written.
  const int64_t wrote = dm.sendDERP->Value() + dm.sendUDP->Value();
  const int64_t local = dm.localAllocUDPRelayEndpointRequest->Value();
  disco::AllocateUDPRelayEndpointRequest mine;
  mine.ClientDisco = {own, capableDisco.Public()};
  mine.Generation = 7;
  auto [sent, err] =
      c->sendDiscoAllocateUDPRelayEndpointRequest(DERPAddr(7), c->publicKey(), own, mine, discoLogLevel::verbose);
  EXPECT_TRUE(sent);
  EXPECT_FALSE(err);
  EXPECT_EQ(dm.localAllocUDPRelayEndpointRequest->Value(), local + 1);
  ASSERT_TRUE(rec.waitFor(7));

  // Every publish of the transport is done once it is closed; a marker
  // published after them is delivered after them.
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(dm.sendDERP->Value() + dm.sendUDP->Value(), wrote);
  auto pubClient = f.bus->Client("test.marker");
  UDPRelayAllocReq marker;
  marker.Message.Generation = 9999;
  eventbus::Publish<UDPRelayAllocReq>(*pubClient).Publish(marker);
  ASSERT_TRUE(rec.waitFor(9999));
  pubClient->Close();
  const auto got = rec.all();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Message.Generation, gen);
  EXPECT_EQ(got[0].RxFromNodeKey, nodeKey(2));
  EXPECT_EQ(got[0].RxFromDiscoKey, capableDisco.Public());
  EXPECT_EQ(got[0].Message.ClientDisco[1], own);
  EXPECT_EQ(got[1].Message.Generation, 7u);
  EXPECT_EQ(got[1].RxFromNodeKey, c->publicKey());
  EXPECT_EQ(got[1].RxFromDiscoKey, own);
}

// The answers of this process's relay server: delivered over the relay
// region to the peer that asked, while its disco key is the one it asked
// with; this node's own answer is counted.
TEST_F(RelayServersTest, AllocationResponses) {
  const nodeSpec self{.id = 1, .cap = 0, .addrs = {"100.64.0.1/32"}};
  const nodeSpec peer{.id = 2, .addrs = {"100.64.0.2/32"}, .home = 7};
  const key::DiscoPublic oldDisco = key::NewDisco().Public(), newDisco = key::NewDisco().Public();
  c->setNetworkMapInternal(view(self), {platform::json::NewView(makeNode(peer, nodeKey(2), oldDisco))}, false);
  // The peer's disco key changes after it asked with the old one.
  c->UpsertPeer(platform::json::NewView(makeNode(peer, nodeKey(2), newDisco)));

  auto pubClient = f.bus->Client("test.relayserver");
  auto pub = eventbus::Publish<UDPRelayAllocResp>(*pubClient);
  const discoMetrics& dm = discoMetricsOf();
  const int64_t wrote = dm.sendDERP->Value();
  const int64_t local = dm.localAllocUDPRelayEndpointResponse->Value();
  struct Case {
    const char* name;
    key::NodePublic node;
    key::DiscoPublic disco;
  };
  const Case cases[] = {
      {"a peer whose disco key changed", nodeKey(2), oldDisco},
      {"an unknown node", key::NewNode().Public(), newDisco},
      {"this node with another disco key", c->publicKey(), newDisco},
      {"this node", c->publicKey(), c->DiscoPublicKey()},
      {"the peer that asked", nodeKey(2), newDisco},
  };
  for (const Case& tc : cases) {
    pub.Publish(UDPRelayAllocResp{.ReqRxFromNodeKey = tc.node, .ReqRxFromDiscoKey = tc.disco, .Message = {}});
  }
  // Callbacks run in order: the last case's send follows the others.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return dm.sendDERP->Value() > wrote; }));
  EXPECT_EQ(dm.localAllocUDPRelayEndpointResponse->Value(), local + 1);
  pubClient->Close();
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(dm.sendDERP->Value(), wrote + 1);
}

}  // namespace
}  // namespace vd::rozivodod
