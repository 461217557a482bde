// The backend with the real control client against the test control
// server: logins with an auth key, through Starting to Running, a node the
// server has not authorised, and the backend's own requests to the server
// (a DNS record, device attributes, an earlier key expiry, requests over
// the Noise channel).

#include <algorithm>

#include <gtest/gtest.h>

#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/notify.h"
#include "ipn/ipnlocal/serve.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/net/dial.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/ipnlocal/watcher.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/testcontrol/control.h"

namespace vd::ipnlocal {
namespace {

using platform::Second;
using vdtest::WaitUntil;

class ControlE2ETest : public BackendTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(control.Start());
    control.AddAuthKey("key-1", control.AddUser("alice"));
    PrepareForControl(node);
    Make();
    b->SetControlClientGenForTest(defaultControlClientGen());
  }
  void TearDown() override {
    BackendTest::TearDown();
    control.Close();
  }
  // Starts a node that has never logged in, with the auth key.
  void StartWithAuthKey() { ASSERT_FALSE(ipnlocal::StartWithAuthKey(*b, control.URL())); }

  void Report(platform::Time as_of, int derps) {
    auto st = std::make_shared<wgengine::Status>();
    st->AsOf = as_of;
    st->DERPs = derps;
    node.engine->DeliverStatus(st);
  }

  testcontrol::Control control;
};

TEST_F(ControlE2ETest, AnAuthKeyLoginGoesThroughStartingToRunningWithAnEngineReportBetween) {
  Watcher w(*b, ipn::NotifyInitialState | ipn::NotifyInitialPrefs);
  StartWithAuthKey();
  EXPECT_EQ(peer->State(), ipn::State::NeedsLogin);
  ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), nullptr));
  ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::Starting; }));
  ASSERT_EQ(control.Nodes().size(), 1u);

  const platform::Time t = clock->Now();
  Report(t, 0);
  EXPECT_EQ(peer->State(), ipn::State::Starting) << "no live peer or relay yet";
  Report(t.Add(Second), 1);
  EXPECT_EQ(peer->State(), ipn::State::Running);

  // What the watcher saw after the login: Starting, an engine report,
  // Running.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& n : w.Got()) {
      if (n.State == ipn::State::Running) return true;
    }
    return false;
  }));
  std::vector<std::string> seen;
  for (const auto& n : w.Got()) {
    if (n.State && *n.State != ipn::State::NeedsLogin && *n.State != ipn::State::NoState) {
      seen.push_back(ipn::String(*n.State));
    }
    if (n.Engine && !seen.empty() && seen.back() != "Engine") seen.push_back("Engine");
  }
  const std::vector<std::string> want{"Starting", "Engine", "Running"};
  ASSERT_GE(seen.size(), want.size());
  EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 3), want);

  // The node key the login made never reached the watcher.
  const auto ps = b->unsanitizedPersist();
  ASSERT_TRUE(ps && !ps->PrivateNodeKey.IsZero());
  const std::string secret = json::Marshal(ps->PrivateNodeKey);
  for (const auto& n : w.Got()) EXPECT_EQ(json::Marshal(n).find(secret), std::string::npos);
  EXPECT_TRUE(control.NodeByKey(ps->PrivateNodeKey.Public()).has_value());
}

TEST_F(ControlE2ETest, ANodeTheServerHasNotAuthorisedNeedsMachineAuth) {
  control.SetAuthorizeNewNodes(false);
  StartWithAuthKey();
  ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), nullptr));
  ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::NeedsMachineAuth; }));

  // Authorising it at the server moves it on.
  const auto ps = b->unsanitizedPersist();
  ASSERT_TRUE(ps);
  control.SetMachineAuthorized(ps->PrivateNodeKey.Public(), true);
  ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::Starting; }));
}

// A node whose map may be cached restarts while the server answers every
// request with "slow down": its watchers hear the cached peers all the
// same.
TEST_F(ControlE2ETest, AfterARestartWatchersHearTheCachedPeersBeforeTheServerAnswers) {
  vdtest::TempDir dir{"e2ecache"};
  b->SetVarRoot(dir.path());
  StartWithAuthKey();
  ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), nullptr));
  ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::Starting; }));
  const auto ps = b->unsanitizedPersist();
  ASSERT_TRUE(ps);
  const key::NodePublic k = ps->PrivateNodeKey.Public();
  std::optional<veldcfg::Node> self = control.NodeByKey(k);
  ASSERT_TRUE(self);

  // The server lets the node cache its map and tells it of two peers.
  veldcfg::MapResponse resp;
  resp.Node = std::make_shared<veldcfg::Node>(*self);
  resp.Node->CapMap["cache-network-maps"] = {};
  for (int64_t id : {41, 42}) {
    auto p = std::make_shared<veldcfg::Node>();
    p->ID = veldcfg::NodeID(id);
    p->StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", id));
    p->Key = key::NewNode().Public();
    p->User = self->User;
    p->Addresses.push_back(platform::net::MustParsePrefix(platform::Sprintf("100.64.9.%d/32", id)));
    resp.PeersChanged.push_back(std::move(p));
  }
  control.SendToNode(k, resp);
  ASSERT_TRUE(WaitUntil([&] {
    return b->currentNode()->Peers().size() == 2 && log.Has("writing netmap to disk cache");
  }));
  b->Shutdown();

  control.RateLimit("/machine/register", 1000, "3600");
  control.RateLimit("/machine/map", 1000, "3600");
  FakeNode again;
  PrepareForControl(again);
  again.store = node.store;
  again.sys->Set(again.store);
  LogCapture again_log;
  auto made =
      LocalBackend::NewLocalBackend(again_log.Logf(), logid::PublicID(), *again.sys, LoginLocalBackendOSNeutral);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::shared_ptr<LocalBackend> restarted = *made;
  restarted->SetVarRoot(dir.path());
  restarted->SetClockForTest(clock);
  {
    Watcher w(*restarted, ipn::NotifyPeerChanges);
    ASSERT_FALSE(restarted->Start({}));
    auto peers_heard = [&] {
      std::vector<std::string> out;
      for (const ipn::Notify& n : w.Got()) {
        for (const auto& p : n.PeersChanged) out.push_back(p->StableID.v);
        if (!out.empty()) break;
      }
      return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return !peers_heard().empty(); }));
    std::vector<std::string> heard = peers_heard();
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"n41", "n42"}));
    ASSERT_TRUE(restarted->currentNode()->NetMap());
    EXPECT_TRUE(restarted->currentNode()->NetMap()->Cached);
  }
  restarted->Shutdown();
}

// Control's peer pings run as the backend's own: a "peerapi" ping of an
// address no peer holds is posted back with the backend's error.
TEST_F(ControlE2ETest, ControlsPeerPingsAreTheBackendsPings) {
  StartWithAuthKey();
  ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), nullptr));
  ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::Starting; }));
  const auto ps = b->unsanitizedPersist();
  ASSERT_TRUE(ps);
  veldcfg::MapResponse resp;
  resp.PingRequest = std::make_shared<veldcfg::PingRequest>();
  resp.PingRequest->URL = control.PingURL("backend", true);
  resp.PingRequest->URLIsNoise = true;
  resp.PingRequest->Types = "peerapi";
  resp.PingRequest->IP = platform::net::MustParseAddr("100.64.99.1");
  control.SendToNode(ps->PrivateNodeKey.Public(), resp);
  ASSERT_TRUE(WaitUntil([&] { return control.PingAnswers("backend").size() == 1; }));
  veldcfg::PingResponse got;
  ASSERT_FALSE(json::Unmarshal(control.PingAnswers("backend")[0].body, got));
  EXPECT_EQ(got.Type, "peerapi");
  EXPECT_EQ(got.IP, "100.64.99.1");
  EXPECT_EQ(got.Err, "no peer found with Veldrosin IP 100.64.99.1");
}


// Each request to the server fails at once, with its own text, while no
// control client is attached; nothing reaches the server.
TEST_F(ControlE2ETest, ControlRequestsWithoutAClientFailAtOnce) {
  const platform::Context ctx = platform::Background();
  auto noise = [&](bool through_registry) -> platform::Error {
    auto req = platform::http::NewRequest("GET", control.PingURL("early", true));
    if (!req.ok()) return req.error();
    auto resp = through_registry ? node.sys->NoiseRoundTripper.Get()->RoundTrip(ctx, *req)
                                 : b->DoNoiseRequest(ctx, *req);
    if (resp.ok()) {
      (void)resp->body->Close();  // only the failure is of interest
      return {};
    }
    return resp.error();
  };
  struct Case {
    const char* name;
    std::function<platform::Error()> call;
    const char* want;
  };
  const Case cases[] = {
      {"SetDNS", [&] { return b->SetDNS(ctx, "_acme-challenge", "tok"); }, "not connected"},
      {"SetDNS without name or value", [&] { return b->SetDNS(ctx, "", ""); }, "not connected"},
      {"SetExpirySooner", [&] { return b->SetExpirySooner(ctx, clock->Now().Add(platform::Hour)); }, "not running"},
      {"SetDeviceAttrs", [&] { return b->SetDeviceAttrs(ctx, veldcfg::AttrUpdate{}); }, "not running"},
      {"DoNoiseRequest", [&] { return noise(false); }, "no client"},
      {"the registry's round tripper", [&] { return noise(true); }, "no client"},
  };
  for (const Case& c : cases) {
    const platform::Error err = c.call();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
  EXPECT_TRUE(control.SetDNSRequests().empty());
  EXPECT_TRUE(control.DeviceAttrRequests().empty());
  EXPECT_TRUE(control.PingAnswers("early").empty());
}

// With a client whose login never completes there is no node key: that is
// reported before the name and value are looked at.
TEST_F(ControlE2ETest, SetDNSBeforeALoginHasNoNodeKey) {
  control.RateLimit("/machine/register", 1000, "3600");
  StartWithAuthKey();
  for (const auto& [name, value] : {std::pair{"_acme-challenge", "tok"}, std::pair{"", ""}}) {
    const platform::Error err = b->SetDNS(platform::Background(), name, value);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.Message(), "no nodekey") << name;
  }
  EXPECT_TRUE(control.SetDNSRequests().empty());
}

// A logged-in node: a TXT record and device attributes reach the server
// under the node's key, a refusal comes back as the client's error, and the
// Noise transport (the backend's and the registry's) carries a request of
// the caller's own.
TEST_F(ControlE2ETest, ALoggedInNodesRequestsReachTheServer) {
  StartWithAuthKey();
  ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), nullptr));
  ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::Starting; }));
  const auto ps = b->unsanitizedPersist();
  ASSERT_TRUE(ps);
  const key::NodePublic k = ps->PrivateNodeKey.Public();
  const platform::Context ctx = platform::Background();

  struct DNSCase {
    const char* name;
    const char* value;
    int refuse_status;  // 0: the server accepts
    const char* want;   // "" for success
  };
  const DNSCase dns_cases[] = {
      {"_acme-challenge.node", "tok-1", 0, ""},
      {"", "tok-2", 0, "missing 'name'"},
      {"_acme-challenge.node", "", 0, "missing 'value'"},
      {"_acme-challenge.node", "tok-3", 403, "set-dns response: 403 Forbidden, no records for you"},
  };
  size_t sent = 0;
  for (const DNSCase& c : dns_cases) {
    if (c.refuse_status) control.AnswerNext("/machine/set-dns", c.refuse_status, "no records for you");
    const platform::Error err = b->SetDNS(ctx, c.name, c.value);
    EXPECT_EQ(err ? err.Message() : std::string(), c.want) << c.name << "=" << c.value;
    const bool reached = c.refuse_status || !err;
    if (!reached) continue;
    const auto got = control.SetDNSRequests();
    ASSERT_EQ(got.size(), ++sent) << c.value;
    EXPECT_EQ(got.back().NodeKey, k);
    EXPECT_EQ(got.back().Name, c.name);
    EXPECT_EQ(got.back().Type, "TXT");
    EXPECT_EQ(got.back().Value, c.value);
  }
  EXPECT_EQ(control.SetDNSRequests().size(), 2u) << "the checks failing locally send nothing";

  veldcfg::AttrUpdate attrs;
  ASSERT_FALSE(platform::json::Unmarshal(R"({"color":"blue"})", attrs));
  ASSERT_FALSE(b->SetDeviceAttrs(ctx, attrs));
  control.AnswerNext("/machine/set-device-attr", 500, "broken");
  const platform::Error refused = b->SetDeviceAttrs(ctx, attrs);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "HTTP error from control plane: 500 Internal Server Error: broken");
  const auto attr_reqs = control.DeviceAttrRequests();
  ASSERT_EQ(attr_reqs.size(), 2u);
  EXPECT_EQ(attr_reqs[0].NodeKey, k);
  EXPECT_EQ(platform::json::Marshal(attr_reqs[0].Update), R"({"color":"blue"})");

  for (const bool through_registry : {false, true}) {
    const std::string body = through_registry ? "via the registry" : "via the backend";
    auto req = platform::http::NewRequest("POST", control.PingURL("own", true), platform::http::StringBody(body));
    ASSERT_TRUE(req.ok());
    auto resp = through_registry ? node.sys->NoiseRoundTripper.Get()->RoundTrip(ctx, *req)
                                 : b->DoNoiseRequest(ctx, *req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status_code, 200);
    (void)resp->body->Close();  // the answer has no body
    const auto got = control.PingAnswers("own");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().method, "POST");
    EXPECT_EQ(got.back().body, body);
    EXPECT_TRUE(got.back().noise);
  }
  EXPECT_EQ(control.PingAnswers("own").size(), 2u);

  // An earlier expiry is a registration asking for it.
  const platform::Time expiry = platform::Time::Now().Add(platform::Hour);
  const size_t registers = control.RegisterRequests().size();
  ASSERT_FALSE(b->SetExpirySooner(ctx, expiry));
  const auto regs = control.RegisterRequests();
  ASSERT_EQ(regs.size(), registers + 1);
  EXPECT_EQ(regs.back().NodeKey, k);
  EXPECT_EQ(regs.back().Expiry.Unix(), expiry.Unix());
}

// The server's maps name the node's VIP services and grant ingress: the
// backend takes the service's configured port and sees the capability.
TEST_F(ControlE2ETest, TheServersMapsGrantServicesAndIngress) {
  registerServeHooks();
  StartWithAuthKey();
  ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), nullptr));
  ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::Starting; }));
  const key::NodePublic k = b->unsanitizedPersist()->PrivateNodeKey.Public();
  const platform::net::Addr self = control.NodeByKey(k)->Addresses.front().Address();
  const platform::net::Addr svc = platform::net::MustParseAddr("100.100.1.1");

  veldcfg::ServiceIPMappings services;
  services[veldcfg::ServiceName("svc:web")] = {svc};
  control.SetNodeServices(k, services);
  ASSERT_TRUE(WaitUntil([&] {
    auto nm = b->currentNode()->NetMap();
    return nm && nm->GetVIPServiceIPMap().has_value();
  }));
  ipn::ServeConfig sc;
  ASSERT_FALSE(platform::json::Unmarshal(R"({"Services":{"svc:web":{"TCP":{"80":{"TCPForward":"127.0.0.1:1"}}}}})", sc));
  ASSERT_FALSE(b->SetServeConfig(&sc, ""));
  EXPECT_TRUE(b->ShouldInterceptVIPServiceTCPPort(svc, 80));
  EXPECT_FALSE(b->ShouldInterceptVIPServiceTCPPort(svc, 81));

  const std::string ingress(veldcfg::kPeerCapabilityIngress);
  EXPECT_FALSE(b->PeerCaps(self).contains(ingress));
  control.SetGrantIngressFrom(k, true);
  EXPECT_TRUE(WaitUntil([&] { return b->PeerCaps(self).contains(ingress); }));
  control.SetGrantIngressFrom(k, false);
  EXPECT_TRUE(WaitUntil([&] { return !b->PeerCaps(self).contains(ingress); }));
}

}  // namespace
}  // namespace vd::ipnlocal
