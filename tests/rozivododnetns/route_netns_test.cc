// The home relay connection follows the default route: the node in a
// namespace with two links to a router namespace that holds the test relay;
// after the default route moves from the first link to the second, Rebind
// closes the connection whose local address left the default interface
// ("rebind-default-route-change") and connects the home again, now from the
// second link (root only; skipped otherwise).
//
//   node ns  a0 10.231.0.2 --- ra 10.231.0.1   router ns: relay on 10.233.0.1 (lo)
//            b0 10.232.0.2 --- rb 10.232.0.1
//
// Route.DefaultRouteMove builds this, runs this binary inside the node
// namespace for InsideRoute.* and removes everything whatever happens.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "net/netmon/monitor.h"
#include "platform/fmt/fmt.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/netns/topology.h"
#include "vdtest/testderp/server.h"
#include "wgengine/rozivodod/testing.h"

namespace vd {
namespace {

using platform::Second;
using platform::Sprintf;

// "port,leaf hash" of the relay.
constexpr const char* kInsideEnv = "VD_ROZIVODOD_ROUTE_INSIDE";
constexpr const char* kRelay = "10.233.0.1";

TEST(Route, DefaultRouteMove) {
  if (std::string why = vdtest::CannotRunNamespaceTests(kInsideEnv, {"ip"}); !why.empty()) GTEST_SKIP() << why;
  vdtest::Topology t("vdrr");
  ASSERT_TRUE(t.Add({"n", "r"}));
  ASSERT_TRUE(t.Link("n", "a0", "r", "ra"));
  ASSERT_TRUE(t.Link("n", "b0", "r", "rb"));
  ASSERT_TRUE(t.Ip("n", "addr add 10.231.0.2/24 dev a0\nlink set a0 up\naddr add 10.232.0.2/24 dev b0\n"
                        "link set b0 up\nroute add default via 10.231.0.1 dev a0\n"));
  ASSERT_TRUE(t.Ip("r", "addr add 10.231.0.1/24 dev ra\nlink set ra up\naddr add 10.232.0.1/24 dev rb\n"
                        "link set rb up\naddr add 10.233.0.1/32 dev lo\n"));

  // The relay's sockets are made by a thread inside the router namespace;
  // the connections they accept stay there.
  const vdtest::Issued leaf = vdtest::TestCA::SelfSigned({"relay.invalid"});
  testderp::Options opts;
  opts.host = kRelay;
  opts.leaf_cert_pem = leaf.cert_pem;
  opts.leaf_key_pem = leaf.key_pem;
  testderp::Server relay(opts);
  platform::Error err = t.InNamespace("r", [&] { return relay.Start(); });
  ASSERT_FALSE(err) << err.Message();
  t.RunInside("n", {Sprintf("%s=%d,%s", kInsideEnv, relay.HTTPSPort(), relay.LeafHash())},
              "InsideRoute.RebindFollowsTheDefaultRoute");
}

TEST(InsideRoute, RebindFollowsTheDefaultRoute) {
  const char* env = std::getenv(kInsideEnv);
  if (!env) GTEST_SKIP() << "runs inside the namespace that Route.DefaultRouteMove makes";
  const std::string relayEnv = env;
  const size_t comma = relayEnv.find(',');
  ASSERT_NE(comma, std::string::npos) << relayEnv;

  auto dm = rozivodod::pinnedRelayRegion(kRelay, std::stoi(relayEnv.substr(0, comma)), relayEnv.substr(comma + 1),
                                         "route");

  rozivodod::transportFixture f;
  auto mon = netmon::Monitor::New(f.bus, f.log.logf());
  ASSERT_TRUE(mon.ok()) << mon.error().Message();
  (*mon)->Start();
  auto o = f.options();
  o.NetMon = *mon;
  o.TestOnlyPacketListener = nullptr;  // the system's sockets, bound as in the product
  o.Clock = vdtime::DefaultClock();
  auto c = *rozivodod::NewConn(o);
  ASSERT_FALSE(c->SetPrivateKey(key::NewNode()));
  c->setDERPMap(dm, false);
  netcheck::Report home;
  home.PreferredDERP = 1;
  ASSERT_EQ(c->maybeSetNearestDERP(home, true), 1);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.log.count("rozivodod: derp-1 connected") == 1; })) << f.log.all();

  // A rebind while the route stays: the connection is kept and pinged.
  c->Rebind();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.log.count("post-rebind ping of DERP region 1 okay") == 1; }))
      << f.log.all();

  vdtest::ToolResult r = vdtest::RunTool({"ip", "route", "replace", "default", "via", "10.232.0.1", "dev", "b0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(vdtest::WaitUntil([&] { return (*mon)->InterfaceState()->DefaultRouteInterface == "b0"; }));
  c->Rebind();
  EXPECT_EQ(f.log.count("closing connection to derp-1 (rebind-default-route-change"), 1) << f.log.all();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.log.count("rozivodod: derp-1 connected") == 2; })) << f.log.all();
  EXPECT_EQ(c->DERPs(), 1);

  // The new connection left from the second link: the next rebind keeps it.
  c->Rebind();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.log.count("post-rebind ping of DERP region 1 okay") == 2; }))
      << f.log.all();
  EXPECT_EQ(f.log.count("closing connection to derp-1 (rebind"), 1);
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE((*mon)->Close());
}

}  // namespace
}  // namespace vd
