// The login-profile routes and the exit-node routes over the in-memory
// listener against a real backend: the client reads the profiles, a caller
// makes, switches to and deletes them, forgets the login, and toggles the
// exit node.

#include <gtest/gtest.h>

#include "client/local/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "platform/json/json.h"
#include "vdtest/localapi/localapi_node.h"

namespace vd::localapi {
namespace {

using platform::Background;
namespace json = platform::json;
using vdtest::Reply;

// A node whose store holds alice's saved login, chosen exit node "n2".
void AliceLoggedIn(ipnlocal::FakeNode& node) {
  ipn::Prefs p = ipnlocal::LoggedInPrefs(false);
  p.ExitNodeID = veldcfg::StableNodeID("n2");
  ipnlocal::SeedProfile(node.store, p);
}

// What a change of the current profile asks of the engine and transport.
void AllowProfileChanges(vdtest::LocalAPINode& n) {
  n.node.engine->Log().Allow("SetSelfNode");
  n.node.conn->Log().Allow("setNetworkMapInternal");
}

ipn::LoginProfile CurrentProfile(vdtest::LocalAPINode& n) {
  Reply r = n.Do("GET", "/localapi/v0/profiles/current");
  EXPECT_EQ(r.status, 200) << r.body;
  ipn::LoginProfile p;
  EXPECT_FALSE(json::Unmarshal(r.body, p)) << r.body;
  return p;
}

TEST(ProfileRoutesTest, TheClientReadsTheCurrentProfileAndTheList) {
  vdtest::LocalAPINode n(AliceLoggedIn);
  auto got = n.client.ProfileStatus(Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto& [current, all] = *got;
  EXPECT_EQ(current.UserProfile.LoginName, "alice@example.com");
  ASSERT_FALSE(current.ID.empty());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ID, current.ID);

  // One profile by its ID; the argument is a percent-encoded path segment.
  Reply one = n.Do("GET", "/localapi/v0/profiles/" + current.ID);
  ASSERT_EQ(one.status, 200) << one.body;
  ipn::LoginProfile by_id;
  ASSERT_FALSE(json::Unmarshal(one.body, by_id));
  EXPECT_EQ(by_id.ID, current.ID);
  EXPECT_EQ(CurrentProfile(n).ID, current.ID);
  Reply encoded = n.Do("GET", "/localapi/v0/profiles/%63urrent");
  EXPECT_EQ(encoded.status, 200);
  EXPECT_EQ(encoded.body, one.body);
}

TEST(ProfileRoutesTest, NewSwitchDeleteAndResetAuth) {
  vdtest::LocalAPINode n(AliceLoggedIn);
  AllowProfileChanges(n);
  const ipn::ProfileID alice = CurrentProfile(n).ID;

  Reply made = n.Do("PUT", "/localapi/v0/profiles/");
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body, "");
  const ipn::LoginProfile fresh = CurrentProfile(n);
  EXPECT_NE(fresh.ID, alice);
  EXPECT_TRUE(fresh.UserProfile.LoginName.empty()) << "the new profile has no login";

  Reply back = n.Do("POST", "/localapi/v0/profiles/" + alice);
  EXPECT_EQ(back.status, 204) << back.body;
  EXPECT_EQ(CurrentProfile(n).ID, alice);
  EXPECT_TRUE(n.log.Has("localapi: [POST] /localapi/v0/profiles/"));

  // Deleting an unknown profile succeeds; deleting the current one leaves
  // none listed.
  EXPECT_EQ(n.Do("DELETE", "/localapi/v0/profiles/nosuch").status, 204);
  EXPECT_EQ(n.backend->ListProfiles().size(), 1u);
  Reply deleted = n.Do("DELETE", "/localapi/v0/profiles/" + alice);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_TRUE(n.backend->ListProfiles().empty());
  Reply gone = n.Do("GET", "/localapi/v0/profiles/" + alice);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "Profile not found\n");

  // Forgetting the login drops every profile of the user.
  vdtest::LocalAPINode m(AliceLoggedIn);
  AllowProfileChanges(m);
  ASSERT_EQ(m.backend->ListProfiles().size(), 1u);
  Reply reset = m.Do("POST", "/localapi/v0/reset-auth");
  EXPECT_EQ(reset.status, 204) << reset.body;
  EXPECT_TRUE(m.backend->ListProfiles().empty());
  EXPECT_EQ(m.Do("GET", "/localapi/v0/profiles/").body, "[]\n");
}

TEST(ExitNodeRoutesTest, TheToggleRemembersTheChoiceAndASuggestionNeedsANetworkReport) {
  vdtest::LocalAPINode n(AliceLoggedIn);
  auto toggle = [&](const char* enabled) {
    Reply r = n.Do("POST", std::string("/localapi/v0/set-use-exit-node-enabled?enabled=") + enabled);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\n\t\""), std::string::npos) << "indented";
    ipn::Prefs p;
    EXPECT_FALSE(json::Unmarshal(r.body, p)) << r.body;
    EXPECT_TRUE(!p.Persist || p.Persist->PrivateNodeKey.IsZero()) << "no keys leave the backend";
    return p;
  };
  ipn::Prefs off = toggle("false");
  EXPECT_TRUE(off.ExitNodeID.IsZero());
  EXPECT_EQ(off.InternalExitNodePrior.v, "n2");
  ipn::Prefs on = toggle("1");
  EXPECT_EQ(on.ExitNodeID.v, "n2");
  EXPECT_EQ(n.backend->Prefs().get()->ExitNodeID.v, "n2");

  // Nothing to suggest before the first network report: the JSON error
  // reply.
  for (const char* method : {"GET", "POST"}) {
    Reply r = n.Do(method, "/localapi/v0/suggest-exit-node");
    EXPECT_EQ(r.status, 500) << method;
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"error\":\"no preferred DERP, try again later\"}\n");
  }
}

}  // namespace
}  // namespace vd::localapi
