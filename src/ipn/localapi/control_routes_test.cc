// The dial route's plan over a real backend (an address outside the
// network is answered with Dial-Self and opens nothing), and the four
// routes relayed to control over the Noise channel of a logged-in node
// against the test control server.

#include <gtest/gtest.h>

#include "ipn/ipnlocal/local.h"
#include "ipn/localapi/localapi.h"
#include "platform/fmt/fmt.h"
#include "platform/net/dial.h"
#include "vdtest/localapi/localapi_node.h"
#include "vdtest/testcontrol/control.h"
#include "vdtest/wait/wait_until.h"

namespace vd::localapi {
namespace {

using vdtest::Reply;

// Sets the exact values serveDial compares, so a request built here passes its header tests. An
// empty network leaves Dial-Network off, which makes the handler fall back to "tcp".
void DialHeaders(http::Request& req, const std::string& host, const std::string& port, const std::string& network = "") {
  req.header.Set("Connection", "upgrade");
  req.header.Set("Upgrade", "vd-dial");
  req.header.Set("Dial-Host", host);
  req.header.Set("Dial-Port", port);
  if (!network.empty()) req.header.Set("Dial-Network", network);
}

// Pins the order of serveDial's checks through the status and text of the first one that fails:
// upgrade headers, then host and port, then resolving.
TEST(DialRouteTest, TheUpgradeHeadersAreCheckedFirst) {
  vdtest::LocalAPINode n;
  // The Connection test is a case-sensitive substring search: "Upgrade" fails it, while
  // "keep-alive, upgrade" passes and gets as far as the missing host. The Upgrade value must match
  // as a whole, so "VD-DIAL" is refused.
  struct Case {
    const char* connection;
    const char* upgrade;
    const char* host;
    const char* port;
    int status;
    // Only the start of the expected body, since a resolve failure goes on with the resolver's own
    // text, which this test leaves open.
    const char* body;
  } cases[] = {
      {"Upgrade", "vd-dial", "203.0.113.7", "80", 400, "bad vd-dial upgrade\n"},
      {"keep-alive", "vd-dial", "203.0.113.7", "80", 400, "bad vd-dial upgrade\n"},
      {"upgrade", "VD-DIAL", "203.0.113.7", "80", 400, "bad vd-dial upgrade\n"},
      {"keep-alive, upgrade", "vd-dial", "", "80", 400, "missing Dial-Host or Dial-Port header\n"},
      {"upgrade", "vd-dial", "203.0.113.7", "", 400, "missing Dial-Host or Dial-Port header\n"},
      {"upgrade", "vd-dial", "no-such-host.invalid", "80", 502, "resolve failure: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Sprintf("%s / %s / %s:%s", c.connection, c.upgrade, c.host, c.port));
    // The headers are set by hand because DialHeaders can only produce valid Connection and
    // Upgrade values.
    Reply r = n.Do("POST", "/localapi/v0/dial", "", [&](http::Request& req) {
      req.header.Set("Connection", c.connection);
      req.header.Set("Upgrade", c.upgrade);
      req.header.Set("Dial-Host", c.host);
      req.header.Set("Dial-Port", c.port);
    });
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
  }
}

// Such an address gets a 200 with two headers and an empty body, not a 101, and the caller is left
// to open the connection itself.
TEST(DialRouteTest, AnAddressOutsideTheNetworkIsDialledByTheCaller) {
  vdtest::LocalAPINode n;
  int system_dials = 0;
  // Counts and refuses any dial through this hook, so the zero checked at the end shows that the
  // plan alone produced the answers.
  n.node.dialer->sysDial = [&](const platform::Context&, const std::string&, const std::string&)
      -> platform::Result<std::unique_ptr<platform::net::Conn>> {
    system_dials++;
    return platform::NewError("no dials here");
  };
  struct Case {
    const char* host;
    const char* network;
    // What Dial-Addr must hold. serveDial puts brackets round a host that contains a colon before
    // adding the port, so "2001:db8::1" and "80" become "[2001:db8::1]:80".
    const char* addr;
  } cases[] = {
      {"203.0.113.7", "", "203.0.113.7:80"},
      {"2001:db8::1", "", "[2001:db8::1]:80"},
      {"198.51.100.2", "udp", "198.51.100.2:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Reply r = n.Do("POST", "/localapi/v0/dial", "", [&](http::Request& req) { DialHeaders(req, c.host, "80", c.network); });
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header.Get("Dial-Self"), "true");
    EXPECT_EQ(r.header.Get("Dial-Addr"), c.addr);
  }
  EXPECT_EQ(system_dials, 0) << "the node opens nothing for a Dial-Self answer";
}

// A logged-in node against the test control server: the relayed requests
// reach it over the Noise channel with the node's key, and its answers
// come back as they are.
class ControlRelayTest : public ::testing::Test {
 protected:
  // Logs a node in to the test server before each test. A fatal assertion here leaves SetUp at
  // once, and gtest then skips the test's body, so the tests can rely on n and node_key being set.
  void SetUp() override {
    ASSERT_FALSE(control.Start());
    // The key must exist on the server before the node starts, because Start below logs in with
    // the same "key-1".
    control.AddAuthKey("key-1", control.AddUser("alice"));
    n = std::make_unique<vdtest::LocalAPINode>([](ipnlocal::FakeNode& fn) {
      // Real dials are needed here, unlike in the dial test above: the node has to reach the test
      // server over the network.
      fn.dialer->sysDial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
        return platform::net::Dial(ctx, network, addr);
      };
      for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
        fn.engine->Log().Allow(call);
      }
      for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) fn.conn->Log().Allow(call);
    });
    // Set before Start, so that the control client made for this login comes from this generator.
    n->backend->SetControlClientGenForTest(ipnlocal::defaultControlClientGen());
    auto prefs = std::make_shared<ipn::Prefs>(ipn::NewPrefs());
    prefs->ControlURL = control.URL();
    prefs->WantRunning = true;
    ASSERT_FALSE(n->backend->Start(ipn::Options{"", prefs, "key-1"}));
    ASSERT_FALSE(n->backend->StartLoginInteractiveAs(platform::Background(), nullptr));
    // Login goes on in the background after the calls return, so the node's key is read only once
    // the backend has reached Starting.
    ASSERT_TRUE(vdtest::WaitUntil([&] { return n->backend->State() == ipn::State::Starting; }));
    // Exactly one node must be registered, otherwise the first entry read below might not be this
    // one.
    ASSERT_EQ(control.Nodes().size(), 1u);
    node_key = control.Nodes()[0].Key;
  }
  // Ends the node while the control server it talks to is still alive.
  void TearDown() override { n.reset(); }

  // Declared before n, so that it is also destroyed after n, members being destroyed in reverse
  // order.
  testcontrol::Control control;
  std::unique_ptr<vdtest::LocalAPINode> n;
  key::NodePublic node_key;
};

TEST_F(ControlRelayTest, IDTokenCarriesTheAudienceAndControlsAnswer) {
  control.AnswerNext("/machine/id-token", 200, "{\"IDToken\":\"tok-for-aud\"}");
  // The audience arrives as " sts.example.com " once decoded; the handler trims it, and control
  // sees it without the spaces.
  Reply r = n->Do("POST", "/localapi/v0/id-token?aud=%20sts.example.com%20");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"IDToken\":\"tok-for-aud\"}");
  const auto got = control.IDTokenRequests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Audience, "sts.example.com");
  EXPECT_EQ(got[0].NodeKey, node_key);
  // The handler fills this from veldcfg::kCurrentCapabilityVersion, so the number has to change
  // together with that constant.
  EXPECT_EQ(got[0].CapVersion, 152);

  // Control's refusal keeps its status and body.
  control.AnswerNext("/machine/id-token", 403, "not for you");
  // A GET works as well as the POST above, since serveIDToken does not look at the method.
  Reply refused = n->Do("GET", "/localapi/v0/id-token?aud=other");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "not for you");
  // One space trims to nothing, so the handler answers by itself and sends nothing to control; the
  // count below therefore stays at 2.
  EXPECT_EQ(n->Do("GET", "/localapi/v0/id-token?aud=%20").body, "no audience requested\n");
  EXPECT_EQ(control.IDTokenRequests().size(), 2u);
}

TEST_F(ControlRelayTest, QueryFeatureIsJSONWithControlsStatus) {
  // With 202 instead of 200, a handler that sent a status of its own would be noticed.
  control.AnswerNext("/machine/feature/query", 202, "{\"Complete\":false}");
  Reply r = n->Do("POST", "/localapi/v0/query-feature?feature=serve");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"Complete\":false}");
  // The handler sets this type itself, by passing true for json_reply to relayToControl; the
  // id-token route passes false.
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  const auto got = control.FeatureQueries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Feature, "serve");
  EXPECT_EQ(got[0].NodeKey, node_key);
}

TEST_F(ControlRelayTest, DeviceAttrsAndAnEarlierExpiryReachControl) {
  Reply attrs = n->Do("PATCH", "/localapi/v0/alpha-set-device-attrs", "{\"custom:color\":\"blue\",\"custom:n\":2}");
  EXPECT_EQ(attrs.status, 200);
  // The handler's own fixed answer, not control's: this route goes through SetDeviceAttrs and not
  // through relayToControl.
  EXPECT_EQ(attrs.body, "{}\n");
  EXPECT_EQ(attrs.header.Get("Content-Type"), "application/json");
  const auto got = control.DeviceAttrRequests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].NodeKey, node_key);
  EXPECT_EQ(platform::json::Marshal(got[0].Update), "{\"custom:color\":\"blue\",\"custom:n\":2}");

  // Counted before the request, so that registrations made during login cannot satisfy the check
  // below.
  const size_t registers = control.RegisterRequests().size();
  // Whole seconds, the unit the route parses, so the expiry that reaches control can be compared
  // exactly.
  const int64_t when = platform::Time::Now().Add(platform::Hour).Unix();
  Reply expiry = n->Do("POST", platform::Sprintf("/localapi/v0/set-expiry-sooner?expiry=%d", when));
  EXPECT_EQ(expiry.status, 200) << expiry.body;
  EXPECT_EQ(expiry.body, "done\n");
  EXPECT_EQ(expiry.header.Get("Content-Type"), "text/plain");
  const auto regs = control.RegisterRequests();
  ASSERT_GT(regs.size(), registers);
  EXPECT_EQ(regs.back().Expiry.Unix(), when);
}

}  // namespace
}  // namespace vd::localapi
