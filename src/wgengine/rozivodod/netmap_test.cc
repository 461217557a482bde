#include <gtest/gtest.h>

#include <functional>

#include "envknob/envknob.h"
#include "platform/fmt/fmt.h"
#include "wgengine/rozivodod/discometrics.h"
#include "wgengine/rozivodod/metrics.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {

class discoTestPeer {
 public:
  // What the relay reader learns of a peer that spoke through region.
  static void noteDerpRoute(Transport& c, const key::NodePublic& k, int64_t region) {
    platform::MutexLock l(c.mu_);
    c.derpRoute_[k] = Transport::derpRoute{region, nullptr};
    c.peerLastDerp_[k] = region;
  }
  static void setLastEndpoints(Transport& c, const AddrPort& ap, platform::Time at) {
    platform::MutexLock l(c.mu_);
    c.lastEndpoints_ = {veldcfg::Endpoint{ap, veldcfg::EndpointType::EndpointLocal}};
    c.lastEndpointsTime_ = at;
  }
  static size_t waitingForEndpoints(Transport& c) {
    platform::MutexLock l(c.mu_);
    return c.onEndpointRefreshed_.size();
  }
  static mono::Time initializedAt(Transport& c) { return c.initializedAt_.Load(); }
  static bool hasPeerLastDerp(Transport& c, const key::NodePublic& k) {
    platform::MutexLock l(c.mu_);
    return c.peerLastDerp_.contains(k);
  }
};

namespace {

using platform::net::MustParseAddrPort;

veldcfg::NodeView node(int64_t id, key::NodePublic k, std::string name = "peer.example.veld.") {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(id);
  n.Key = k;
  n.Name = std::move(name);
  n.DiscoKey = key::NewDisco().Public();
  n.Endpoints = {MustParseAddrPort("192.0.2.1:41641")};
  return platform::json::NewView(std::move(n));
}

veldcfg::NodeView withDisco(const veldcfg::NodeView& v, key::DiscoPublic dk, bool wgOnly = false) {
  veldcfg::Node n = v.get()->Clone();
  n.DiscoKey = dk;
  n.rare.mut().IsWireGuardOnly = wgOnly;
  return platform::json::NewView(std::move(n));
}

class NetmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = NewConn(f.options());
    ASSERT_TRUE(r.ok()) << r.error().String();
    c = *r;
    c->SetDebugLoggingEnabled(true);
  }
  void TearDown() override {
    if (c) {
      EXPECT_FALSE(c->Close());
    }
  }
  endpointPtr ep(const key::NodePublic& k) {
    platform::MutexLock l(c->mu());
    return c->peerMapLocked().endpointForNodeKey(k);
  }
  size_t peers() {
    platform::MutexLock l(c->mu());
    return c->peerMapLocked().nodeCount();
  }

  transportFixture f;
  std::shared_ptr<Transport> c;
};

// The same map twice: the second changes nothing, logs nothing and keeps
// every endpoint.
TEST_F(NetmapTest, SameMapTwiceChangesNothing) {
  const key::NodePublic k1 = key::NewNode().Public(), k2 = key::NewNode().Public();
  const auto n1 = node(1, k1), n2 = node(2, k2);
  c->setNetworkMapInternal(veldcfg::NodeView(), {n1, n2}, false);
  const endpointPtr e1 = ep(k1), e2 = ep(k2);
  ASSERT_TRUE(e1 && e2);
  const auto copy1 = platform::json::NewView(n1.get()->Clone()), copy2 = platform::json::NewView(n2.get()->Clone());
  c->setNetworkMapInternal(veldcfg::NodeView(), {copy1, copy2}, false);
  EXPECT_EQ(f.log.count("got updated network map"), 1);
  EXPECT_EQ(ep(k1), e1);
  EXPECT_EQ(ep(k2), e2);
  EXPECT_EQ(e1->numStopAndReset(), 0u);
}

// A node re-keyed under its node ID gets a new endpoint and loses its relay
// memory; a removed node's endpoint is stopped and deleted; a node that
// loses its disco key loses its endpoint unless it speaks only WireGuard.
TEST_F(NetmapTest, PeerLifecycle) {
  const key::NodePublic k1 = key::NewNode().Public(), k1b = key::NewNode().Public(), k2 = key::NewNode().Public();
  const auto n2 = node(2, k2);
  c->setNetworkMapInternal(veldcfg::NodeView(), {node(1, k1), n2}, false);
  const endpointPtr old1 = ep(k1), e2 = ep(k2);
  ASSERT_TRUE(old1 && e2);
  discoTestPeer::noteDerpRoute(*c, k1, 7);
  ASSERT_EQ(c->fallbackDERPRegionForPeer(k1), 7);

  c->setNetworkMapInternal(veldcfg::NodeView(), {node(1, k1b), n2}, false);
  EXPECT_EQ(ep(k1), nullptr);
  ASSERT_NE(ep(k1b), nullptr);
  EXPECT_NE(ep(k1b), old1);
  EXPECT_EQ(old1->numStopAndReset(), 1u);
  EXPECT_EQ(c->fallbackDERPRegionForPeer(k1), 0);
  EXPECT_FALSE(discoTestPeer::hasPeerLastDerp(*c, k1));
  EXPECT_EQ(ep(k2), e2);

  c->setNetworkMapInternal(veldcfg::NodeView(), {node(1, k1b)}, false);
  EXPECT_EQ(ep(k2), nullptr);
  EXPECT_EQ(e2->numStopAndReset(), 1u);
  EXPECT_EQ(peers(), 1u);

  c->UpsertPeer(withDisco(node(3, k2), key::DiscoPublic(), true));
  EXPECT_NE(ep(k2), nullptr) << "WireGuard-only without disco key";
  c->UpsertPeer(withDisco(node(1, k1b), key::DiscoPublic()));
  EXPECT_EQ(ep(k1b), nullptr);
  c->RemovePeer(veldcfg::NodeID(3));
  EXPECT_EQ(peers(), 0u);
}

// The first map with peers starts exactly one re-STUN; later maps do not.
TEST_F(NetmapTest, FirstPeersStartOneReSTUN) {
  clientmetric::Metric* calls = metricsOf().restunCalls;
  const int64_t base = calls->Value();
  ASSERT_FALSE(c->SetPrivateKey(key::NewNode()));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return calls->Value() == base + 1; }));
  c->setNetworkMapInternal(veldcfg::NodeView(), {node(1, key::NewNode().Public())}, false);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return calls->Value() == base + 2; }));
  c->setNetworkMapInternal(veldcfg::NodeView(), {node(1, key::NewNode().Public()), node(2, key::NewNode().Public())},
                           false);
  c->UpsertPeer(node(3, key::NewNode().Public()));
  EXPECT_FALSE(c->Close());  // waits for every task the maps could have started
  EXPECT_EQ(calls->Value(), base + 2);
  // Run at once or folded into the update the key started, it names why.
  EXPECT_GE(f.log.count("non-zero-peers"), 1) << f.log.all();
  c = nullptr;
}

TEST_F(NetmapTest, DeltasAndDuplicates) {
  const key::NodePublic k1 = key::NewNode().Public();
  c->setNetworkMapInternal(veldcfg::NodeView(), {node(1, k1), node(1, k1, "later.example.veld.")}, false);
  EXPECT_EQ(f.log.count("[unexpected] rozivodod.updateNodes: 2 peers input but 1 unique IDs"), 1);
  const endpointPtr e1 = ep(k1);
  const AddrPort fresh = MustParseAddrPort("198.51.100.7:1234");
  c->UpdateNetmapDelta({std::make_shared<netmap::NodeMutationDERPHome>(veldcfg::NodeID(1), 5),
                        std::make_shared<netmap::NodeMutationEndpoints>(
                            veldcfg::NodeID(1), platform::json::List<AddrPort>{fresh}),
                        std::make_shared<netmap::NodeMutationOnline>(veldcfg::NodeID(1), true)});
  EXPECT_EQ(e1->derpAddr(), AddrPort(DERPMagicIPAddr(), 5));
  const auto cands = e1->candidates();
  EXPECT_EQ(cands.size(), 1u);
  EXPECT_TRUE(cands.contains(fresh));
}

// The control plane's first contact is logged once per map with a self node
// after start or after the map was cleared, measured from a clock that a map
// without self node restarts.
TEST_F(NetmapTest, ControlContactAfterStartAndAfterAClearedMap) {
  const auto self = node(100, key::NewNode().Public(), "self.example.veld.");
  const auto peer = node(1, key::NewNode().Public());
  const mono::Time made = discoTestPeer::initializedAt(*c);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return mono::Now() > made; }));
  const mono::Time mark = mono::Now();

  c->setNetworkMapInternal(self, {peer}, true);
  c->setNetworkMapInternal(self, {peer}, true);
  EXPECT_EQ(f.log.count("[v1] rozivodod: new contact: control-netmap usec="), 1);
  EXPECT_EQ(f.log.count(" cached=true"), 1);
  EXPECT_EQ(discoTestPeer::initializedAt(*c).Value(), made.Value()) << "a map with a self node keeps the clock";

  c->setNetworkMapInternal(veldcfg::NodeView(), {}, false);
  EXPECT_GE(discoTestPeer::initializedAt(*c).Value(), mark.Value()) << "a cleared map restarts the clock";
  c->setNetworkMapInternal(self, {peer}, false);
  EXPECT_EQ(f.log.count("[v1] rozivodod: new contact: control-netmap usec="), 2);
  EXPECT_EQ(f.log.count(" cached=false"), 1);
}

// Inconsistent tables stop a test run with a report naming what went wrong:
// a node key taken over by another node ID (worded for the outside
// provider's exit nodes by their name), and an index whose tables disagree.
TEST(NetmapDeathTest, InconsistenciesAreReported) {
  const key::NodePublic k = key::NewNode().Public();
  const std::string keyText = k.String();
  struct {
    std::string name;
    std::function<void(Transport&)> corrupt;
    std::string want;
  } cases[] = {
      {"moved key", [&](Transport& c) { c.UpsertPeer(node(2, k, "laptop.example.veld.")); },
       "public key moved between nodeIDs \\(old=1 new=2, key=" + keyText + "\\)"},
      {"moved key of the outside provider",
       [&](Transport& c) { c.UpsertPeer(node(2, k, "se-sto-wg-001.korvath.veld.")); },
       "korvath node key moved between nodeIDs \\(old=1 new=2, key=" + keyText + "\\)"},
      {"index out of sync",
       [&](Transport& c) {
         // A second node ID indexed under the peer's key.
         endpointOptions o;
         o.nodeID = veldcfg::NodeID(3);
         o.publicKey = k;
         o.discoKey = key::NewDisco().Public();
         o.logf = logger::DiscardLogf();
         {
           platform::MutexLock l(c.mu());
           c.peerMapLocked().upsertEndpoint(std::make_shared<endpoint>(std::move(o)), false, {});
         }
         c.setNetworkMapInternal(veldcfg::NodeView(), {node(1, k), node(4, key::NewNode().Public())}, false);
       },
       "internal error: peerMap.byNodeKey and byNodeID out of sync"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_DEATH(
        {
          transportFixture f;
          auto c = *NewConn(f.options());
          c->setNetworkMapInternal(veldcfg::NodeView(), {node(1, k)}, false);
          tc.corrupt(*c);
        },
        tc.want);
  }
}

// With VD_DEBUG_ROZIVODOD_PEERMAP, each new endpoint is logged with its home
// region (and that region's code when the relay map has it), its allowed IPs
// (a single address bare) and its endpoints.
TEST_F(NetmapTest, EndpointCreationLine) {
  envknob::Setenv("VD_DEBUG_ROZIVODOD_PEERMAP", "true");
  struct restore {
    ~restore() { envknob::Setenv("VD_DEBUG_ROZIVODOD_PEERMAP", ""); }
  } restoreKnob;
  auto dm = std::make_shared<veldcfg::DERPMap>();
  dm->Regions[7] = std::make_shared<veldcfg::DERPRegion>();
  dm->Regions[7]->RegionID = 7;
  dm->Regions[7]->RegionCode = "sea";
  c->setDERPMap(dm, false);
  const struct {
    int64_t home;
    std::vector<std::string> aips;
    std::vector<std::string> eps;
    std::string tail;
  } cases[] = {
      {7, {"100.64.0.5/32", "10.1.0.0/16"}, {"192.0.2.1:41641", "[2001:db8::1]:41641"},
       "derp=7(sea) aip=100.64.0.5 aip=10.1.0.0/16 ep=192.0.2.1:41641 ep=[2001:db8::1]:41641 "},
      {9, {"fd7a:115c:a1e0::5/128"}, {}, "derp=9 aip=fd7a:115c:a1e0::5 "},
      {0, {}, {}, ""},
  };
  std::vector<veldcfg::NodeView> peers;
  for (const auto& tc : cases) {
    veldcfg::Node n;
    n.ID = veldcfg::NodeID(static_cast<int64_t>(peers.size()) + 1);
    n.Key = key::NewNode().Public();
    n.DiscoKey = key::NewDisco().Public();
    n.HomeDERP = tc.home;
    for (const auto& a : tc.aips) n.AllowedIPs.push_back(platform::net::MustParsePrefix(a));
    for (const auto& e : tc.eps) n.Endpoints.push_back(MustParseAddrPort(e));
    peers.push_back(platform::json::NewView(std::move(n)));
  }
  c->setNetworkMapInternal(veldcfg::NodeView(), peers, false);
  const std::string log = f.log.all();
  for (size_t i = 0; i < peers.size(); ++i) {
    const veldcfg::Node& n = *peers[i].get();
    const std::string line = platform::Sprintf("rozivodod: created endpoint key=%s: disco=%s; %s\n",
                                               n.Key.ShortString(), n.DiscoKey.ShortString(), cases[i].tail);
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
}

// The ping command's immediate answers.
TEST_F(NetmapTest, PingAnswersAtOnce) {
  const auto n = node(1, key::NewNode().Public(), "laptop.example.veld.");
  std::optional<ipnstate::PingResult> got;
  auto cb = [&](const ipnstate::PingResult& r) { got = r; };
  c->Ping(n, ipnstate::PingResult{}, 0, cb);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Err, "local veldrosind stopped");
  EXPECT_TRUE(got->NodeName.empty());

  ASSERT_FALSE(c->SetPrivateKey(key::NewNode()));
  got.reset();
  c->Ping(n, ipnstate::PingResult{}, 0, cb);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Err, "unknown peer");
  EXPECT_EQ(got->NodeName, "laptop");
  EXPECT_EQ(c->LastRecvActivityOfNodeKey(n.get()->Key), "never");
}

// A peer's path-change history is the backend's only with a running
// transport and for a peer it knows.
TEST_F(NetmapTest, EndpointChanges) {
  const auto n = node(1, key::NewNode().Public());
  EXPECT_EQ(c->GetEndpointChanges(n).error().Message(), "veldrosind stopped");
  ASSERT_FALSE(c->SetPrivateKey(key::NewNode()));
  EXPECT_EQ(c->GetEndpointChanges(n).error().Message(), "unknown peer");
  c->setNetworkMapInternal(veldcfg::NodeView(), {n}, false);
  auto changes = c->GetEndpointChanges(n);
  ASSERT_TRUE(changes.ok());
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].What, "updateFromNode-new-Endpoints");
  EXPECT_EQ((*changes)[0].To, "192.0.2.1:41641");
  c->RemovePeer(n.get()->ID);
  EXPECT_EQ(c->GetEndpointChanges(n).error().Message(), "unknown peer");
}

// A call-me-maybe goes out at once with own endpoints up to 26 s old; from
// 27 s it waits for a re-STUN and the next endpoint update sends it.
TEST_F(NetmapTest, CallMeMaybeWaitsForFreshEndpoints) {
  const key::NodePublic k = key::NewNode().Public();
  c->setNetworkMapInternal(veldcfg::NodeView(), {node(1, k)}, false);
  const endpointPtr e = ep(k);
  clientmetric::Metric* derpSends = discoMetricsOf().sendDERP;
  clientmetric::Metric* restuns = metricsOf().restunCalls;
  const int64_t sends = derpSends->Value(), calls = restuns->Value();
  const AddrPort own = MustParseAddrPort("198.51.100.9:41641");

  discoTestPeer::setLastEndpoints(*c, own, f.clock->Now().Add(platform::Second * -26));
  c->enqueueCallMeMaybe(DERPAddr(900).ap, e);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return derpSends->Value() == sends + 1; }));
  EXPECT_EQ(discoTestPeer::waitingForEndpoints(*c), 0u);

  discoTestPeer::setLastEndpoints(*c, own, f.clock->Now().Add(platform::Second * -27));
  c->enqueueCallMeMaybe(DERPAddr(900).ap, e);
  EXPECT_EQ(discoTestPeer::waitingForEndpoints(*c), 1u);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return restuns->Value() == calls + 1; }));
  EXPECT_FALSE(c->Close());
  // Without a relay map the update stores no endpoints, so it still waits.
  EXPECT_EQ(derpSends->Value(), sends + 1) << "nothing sent while the endpoints are stale";
  c = nullptr;
}

}  // namespace
}  // namespace vd::rozivodod
