// The node wrapper's calls through the local API client, the local API and
// a real backend: preference edits, logout, status and ping.

#include "sidecar/local_client.h"

#include <gtest/gtest.h>

#include "ipn/ipnlocal/node_backend.h"
#include "platform/fmt/fmt.h"
#include "sidecar/node.h"
#include "types/netmap/netmap.h"
#include "vdtest/localapi/localapi_node.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::sidecar {
namespace {

using platform::Background;

// An embedded server whose local API client reaches a LocalAPINode.
class LocalAPIServer final : public NodeServer {
 public:
  Error Start() override { return {}; }
  Error Up(const Context&) override { return {}; }
  Error Close() override { return {}; }
  LocalClient& LocalAPIClient() override { return lc; }
  Result<std::vector<Addr>> LookupIP(const Context&, std::string_view, std::string_view) override {
    return platform::NewError("not used");
  }
  BackendHealth Health() override { return {}; }

  vdtest::LocalAPINode node;
  sidecar::LocalAPIClient lc{node.client};
};

TEST(LocalAPIClientTest, TheNodeWrappersCallsReachTheBackend) {
  vdtest::TempDir dir;
  auto srv = std::make_shared<LocalAPIServer>();
  Config cfg;
  cfg.Dir = dir.path();
  cfg.AuthKey = "vdkey-test";
  Node node(cfg, [&](const ServerOptions&) -> Result<std::shared_ptr<NodeServer>> { return srv; });
  ASSERT_FALSE(node.Start(Background()));

  // Turning the exit node off is one preference edit.
  ASSERT_FALSE(node.SetExitNode(Background(), "", true));
  ipn::PrefsView prefs = srv->node.backend->Prefs();
  EXPECT_TRUE(prefs.get()->ExitNodeAllowLANAccess);
  EXPECT_TRUE(srv->node.log.Has("localapi: [PATCH] /localapi/v0/prefs"));

  ASSERT_FALSE(node.Logout(Background()));
  EXPECT_TRUE(srv->node.log.Has("localapi: [POST] /localapi/v0/logout"));

  // The local API refuses what the backend's flags deny, and the wrapper
  // passes the refusal on.
  srv->node.handler.PermitWrite = false;
  Error denied = node.Logout(Background());
  ASSERT_TRUE(denied);
  EXPECT_NE(denied.Message().find("Access denied: logout access denied"), std::string::npos) << denied.Message();
  EXPECT_FALSE(node.Close());
}

// The status summary and a ping come from the backend's own status and
// engine once it runs with a map of itself and one peer.
TEST(LocalAPIClientTest, StatusAndPingReachTheBackend) {
  vdtest::TempDir dir;
  auto srv = std::make_shared<LocalAPIServer>();
  vdtest::LocalAPINode& n = srv->node;
  n.node.engine->Log().Allow("UpdateStatus");
  Config cfg;
  cfg.Dir = dir.path();
  cfg.AuthKey = "vdkey-test";
  Node node(cfg, [&](const ServerOptions&) -> Result<std::shared_ptr<NodeServer>> { return srv; });
  ASSERT_FALSE(node.Start(Background()));
  EXPECT_EQ(node.Status(Background()).BackendState, "NoState");

  auto nm = std::make_shared<netmap::NetworkMap>();
  auto node_at = [](int64_t id) {
    veldcfg::Node v;
    v.ID = veldcfg::NodeID(id);
    v.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", id));
    v.Key = key::NewNode().Public();
    v.Addresses.push_back(platform::net::MustParsePrefix(platform::Sprintf("100.64.0.%d/32", id)));
    return platform::json::NewView(std::move(v));
  };
  nm->SelfNode = node_at(1);
  nm->Peers = {node_at(7)};
  (void)n.backend->currentNode()->SetNetMap(nm);  // the change sets matter to the engine only
  n.peer->EnterState(ipn::State::Running);

  NodeStatus st = node.Status(Background());
  EXPECT_TRUE(st.Connected) << st.State << " " << st.Error;
  EXPECT_EQ(st.IP, "100.64.0.1");
  ASSERT_EQ(st.Peers.size(), 1u);
  EXPECT_EQ(st.Peers[0].IP, "100.64.0.7");

  n.node.engine->SetPingHandler([](const Addr& ip, const veldcfg::PingType&, int size,
                                   std::function<void(const ipnstate::PingResult&)> cb) {
    ipnstate::PingResult r;
    r.IP = ip.String();
    r.LatencySeconds = size == 0 ? 0.004 : 1;  // the wrapper asks for the smallest ping
    cb(r);
  });
  auto ms = node.Ping(Background(), "100.64.0.7");
  ASSERT_TRUE(ms.ok()) << ms.error().Message();
  EXPECT_DOUBLE_EQ(*ms, 4);
  EXPECT_TRUE(n.log.Has("localapi: [POST] /localapi/v0/ping"));
  EXPECT_FALSE(node.Close());
}

}  // namespace
}  // namespace vd::sidecar
