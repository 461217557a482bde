// The node wrapper's calls through the local API client, the local API and
// a real backend.

#include "sidecar/local_client.h"

#include <gtest/gtest.h>

#include "sidecar/node.h"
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

}  // namespace
}  // namespace vd::sidecar
