// An app connector end to end: the test control server grants the node the
// connector capability and the knob that stores its routes; a DNS answer
// the node passes on becomes an advertised route the control server hears
// of; the route info kept under the profile's key survives a restart and
// "appc-route-info" shows it.

#include <gtest/gtest.h>

#include <regex>

#include "appc/appconnector.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/store/mem/mem.h"
#include "platform/dnsmessage/builder.h"
#include "platform/net/dial.h"
#include "types/appctype/appctype.h"
#include "vdtest/localapi/localapi_node.h"
#include "vdtest/testcontrol/control.h"

namespace vd::localapi {
namespace {

namespace dm = platform::dnsmessage;
namespace json = platform::json;
using vdtest::Reply;
using vdtest::WaitUntil;

// Packs a DNS response that holds one A record and no question. The address must be IPv4, as it is
// written as four bytes. An empty vector stands for a message that could not be finished.
std::vector<uint8_t> AnswerA(const std::string& name, const std::string& ip) {
  dm::Header h;
  h.Response = true;
  dm::Builder b({}, h);
  EXPECT_FALSE(b.StartQuestions());
  EXPECT_FALSE(b.StartAnswers());
  dm::ResourceHeader rh;
  rh.Name = dm::Name::MustNew(name);
  rh.Class = dm::Class::INET;
  rh.TTL = 60;
  EXPECT_FALSE(b.AddA(rh, dm::AResource{platform::net::MustParseAddr(ip).As4()}));
  auto msg = b.Finish();
  return msg.ok() ? *msg : std::vector<uint8_t>{};
}

// A node that dials the control server for real.
void RealControl(ipnlocal::FakeNode& n) {
  n.dialer->sysDial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
    return platform::net::Dial(ctx, network, addr);
  };
  for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
    n.engine->Log().Allow(call);
  }
  for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443"}) n.conn->Log().Allow(call);
}

bool Routable(const veldcfg::Node& n, const std::string& route) {
  if (!n.Hostinfo.valid()) return false;
  for (const auto& r : n.Hostinfo.get()->rare->RoutableIPs) {
    if (r.String() == route) return true;
  }
  return false;
}

TEST(AppcRoutesTest, ALearnedRouteIsAdvertisedStoredAndShownAfterARestart) {
  testcontrol::Control control;
  ASSERT_FALSE(control.Start());
  control.AddAuthKey("key-1", control.AddUser("alice"));
  // The store is created outside the inner block because it must outlive the first node: it is all
  // that the second node shares with it.
  auto store = std::make_shared<store::mem::Store>();
  // This is the stored form. The HTTP replies carry the same text with a newline added, so those
  // checks append "\n".
  const std::string want_info = R"({"Domains":{"app.example.com":["192.0.2.7"]}})";
  std::string key;
  {
    vdtest::LocalAPINode n([&](ipnlocal::FakeNode& fn) {
      fn.store = store;
      RealControl(fn);
    });
    n.backend->SetControlClientGenForTest(ipnlocal::defaultControlClientGen());
    auto prefs = std::make_shared<ipn::Prefs>(ipn::NewPrefs());
    prefs->ControlURL = control.URL();
    prefs->WantRunning = true;
    ASSERT_FALSE(n.backend->Start(ipn::Options{"", prefs, "key-1"}));
    ASSERT_FALSE(n.backend->StartLoginInteractiveAs(platform::Background(), nullptr));
    ASSERT_TRUE(WaitUntil([&] { return n.backend->State() == ipn::State::Starting; }));
    // Exactly one node must have registered before Nodes()[0] is read; its key then identifies the
    // node for the rest of the test.
    ASSERT_EQ(control.Nodes().size(), 1u);
    const key::NodePublic node_key = control.Nodes()[0].Key;

    // The connector attribute carries its configuration as a list element, while
    // "store-appc-routes" has an empty list: its presence alone turns the knob on.
    veldcfg::NodeCapMap caps;
    ASSERT_FALSE(json::Unmarshal(R"({")" + std::string(appctype::AppConnectorsAttrName) +
                                     R"(":[{"name":"apps","domains":["app.example.com"],"connectors":["*"]}],)"
                                     R"("store-appc-routes":[]})",
                                 caps));
    control.SetNodeCapMap(node_key, caps);
    // The capabilities reach the node asynchronously. Waiting for the knob means the connector is
    // switched on below with route storing already in force.
    ASSERT_TRUE(WaitUntil([&] { return n.node.sys->ControlKnobs()->AppCStoreRoutes.load(); }));
    // The new value travels with its AppConnectorSet flag, which marks the field as one to change.
    Reply edited = n.Do("PATCH", "/localapi/v0/prefs", R"({"AppConnector":{"Advertise":true},"AppConnectorSet":true})");
    ASSERT_EQ(edited.status, 200) << edited.body;
    // The connector may not exist yet, so the pointer is tested first. The DNS answer is held back
    // until the connector lists the domain.
    ASSERT_TRUE(WaitUntil([&] {
      auto ac = n.backend->AppConnector();
      return ac && ac->DomainRoutes().contains("app.example.com");
    }));
    EXPECT_TRUE(n.backend->OfferingAppConnector());

    // The name has capitals and a trailing dot on purpose: the route must still be filed under
    // "app.example.com", as want_info spells it.
    ASSERT_FALSE(n.backend->ObserveDNSResponse(AnswerA("App.Example.com.", "192.0.2.7")));
    ASSERT_TRUE(WaitUntil([&] {
      auto node = control.NodeByKey(node_key);
      return node && Routable(*node, "192.0.2.7/32");
    })) << "the control server never heard of the route";
    // Polled separately from the control server's view, since hearing of the route there does not
    // show that the route info can be read back here.
    ASSERT_TRUE(WaitUntil([&] { return n.Do("GET", "/localapi/v0/appc-route-info").body == want_info + "\n"; }));

    // The state key is the profile's own key plus a fixed suffix. The pattern escapes both bars,
    // which would otherwise mean alternation, and wants four lowercase hex digits after
    // "profile-".
    key = std::string(n.backend->CurrentProfile().Key()) + "||_routeInfo";
    EXPECT_TRUE(std::regex_match(key, std::regex(R"(profile-[0-9a-f]{4}\|\|_routeInfo)"))) << key;
    auto stored = store->ReadState(key);
    ASSERT_TRUE(stored.ok()) << stored.error().Message();
    EXPECT_EQ(*stored, want_info);
  }
  // Another backend over the same state, which has not reconfigured yet.
  vdtest::LocalAPINode again([&](ipnlocal::FakeNode& fn) { fn.store = store; });
  // The first node is gone by now and this one was never started, so the reply can only come from
  // the shared store.
  Reply shown = again.Do("GET", "/localapi/v0/appc-route-info");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, want_info + "\n");
  control.Close();
}

}  // namespace
}  // namespace vd::localapi
