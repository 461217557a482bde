// The core routes over the in-memory listener against a real backend: each
// route's permission and method answers as a table, then what the routes do
// to the backend.

#include <gtest/gtest.h>

#include "ipn/localapi/localapi.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "vdtest/localapi/localapi_node.h"

namespace vd::localapi {
namespace {

using platform::Background;
namespace json = platform::json;

using vdtest::Reply;

// A node whose store holds a logged-in profile, as an earlier run left it.
void LoggedIn(ipnlocal::FakeNode& node) { ipnlocal::SeedProfile(node.store, ipnlocal::LoggedInPrefs(true)); }

enum Perm { kNone, kRead, kWrite, kReadWrite };

TEST(RoutePermissionTest, MethodAndFlagAnswers) {
  // The decoder's own text for an empty body.
  ipn::Prefs scratch;
  const std::string empty_body_error = json::Unmarshal("", scratch).Message();
  struct Case {
    const char* method;
    const char* path;
    Perm perm;
    int status;
    std::string body;  // empty: not checked
  } cases[] = {
      {"GET", "/localapi/v0/prefs", kRead, 200, ""},
      {"HEAD", "/localapi/v0/prefs", kRead, 200, ""},
      {"PATCH", "/localapi/v0/prefs", kRead, 403, "prefs write access denied\n"},
      {"GET", "/localapi/v0/prefs", kWrite, 403, "prefs access denied\n"},
      {"DELETE", "/localapi/v0/prefs", kReadWrite, 405, "unsupported method\n"},
      {"PATCH", "/localapi/v0/prefs", kReadWrite, 400, empty_body_error + "\n"},
      // The method comes first.
      {"GET", "/localapi/v0/shutdown", kNone, 405, "only POST allowed\n"},
      {"POST", "/localapi/v0/shutdown", kRead, 403, "shutdown access denied\n"},
      {"POST", "/localapi/v0/shutdown", kReadWrite, 403, "shutdown access denied by policy\n"},
      {"POST", "/localapi/v0/start", kRead, 403, "access denied\n"},
      {"GET", "/localapi/v0/start", kWrite, 400, "want POST\n"},
      {"POST", "/localapi/v0/start", kWrite, 400, empty_body_error + "\n"},
      {"POST", "/localapi/v0/logout", kRead, 403, "logout access denied\n"},
      {"GET", "/localapi/v0/logout", kWrite, 400, "want POST\n"},
      {"POST", "/localapi/v0/check-prefs", kRead, 403, "checkprefs access denied\n"},
      {"GET", "/localapi/v0/check-prefs", kWrite, 405, "unsupported method\n"},
      {"POST", "/localapi/v0/check-prefs", kWrite, 400, "invalid JSON body\n"},
      {"GET", "/localapi/v0/derpmap", kNone, 200, "null\n"},
      {"POST", "/localapi/v0/derpmap", kNone, 400, "want GET\n"},
      {"GET", "/localapi/v0/dns-config", kWrite, 403, "dns-config access denied\n"},
      {"GET", "/localapi/v0/dns-config", kRead, 503, "no netmap\n"},
      {"GET", "/localapi/v0/cert-domains", kWrite, 403, "cert-domains access denied\n"},
      {"GET", "/localapi/v0/cert-domains", kRead, 200, "null\n"},
      {"GET", "/localapi/v0/services", kNone, 503, "no netmap\n"},
      {"POST", "/localapi/v0/services", kNone, 405, "only GET allowed\n"},
      {"GET", "/localapi/v0/check-so-mark-in-use", kWrite, 403, "SO_MARK check access denied\n"},
      {"GET", "/localapi/v0/check-so-mark-in-use", kRead, 200, "{\"UseSOMark\":false}\n"},
      // The method comes first.
      {"GET", "/localapi/v0/set-use-exit-node-enabled?enabled=true", kNone, 405, "use POST\n"},
      {"POST", "/localapi/v0/set-use-exit-node-enabled?enabled=true", kRead, 403, "access denied\n"},
      {"POST", "/localapi/v0/set-use-exit-node-enabled", kWrite, 400, "invalid 'enabled' parameter\n"},
      {"POST", "/localapi/v0/set-use-exit-node-enabled?enabled=yes", kWrite, 400, "invalid 'enabled' parameter\n"},
      {"PUT", "/localapi/v0/suggest-exit-node", kNone, 405, "want POST\n"},
      {"POST", "/localapi/v0/reset-auth", kRead, 403, "reset-auth modify access denied\n"},
      {"GET", "/localapi/v0/reset-auth", kWrite, 405, "use POST\n"},
      // Even reading the profiles needs write permission.
      {"GET", "/localapi/v0/profiles/", kRead, 403, "profiles access denied\n"},
      {"GET", "/localapi/v0/profiles/current", kRead, 403, "profiles access denied\n"},
      {"DELETE", "/localapi/v0/profiles/", kWrite, 405, "use GET or PUT\n"},
      {"DELETE", "/localapi/v0/profiles/current", kWrite, 405, "use GET\n"},
      {"GET", "/localapi/v0/profiles/nosuch", kWrite, 404, "Profile not found\n"},
      {"PUT", "/localapi/v0/profiles/nosuch", kWrite, 405, "use POST or DELETE\n"},
      {"GET", "/localapi/v0/whois?addr=100.64.0.1", kWrite, 403, "whois access denied\n"},
      {"GET", "/localapi/v0/whois?addr=100.64.0.1", kRead, 404, "no match for IP:port\n"},
      {"GET", "/localapi/v0/peer-by-id?id=1", kWrite, 403, "peer-by-id access denied\n"},
      {"GET", "/localapi/v0/peer-by-id?id=0", kRead, 400, "invalid 'id' parameter\n"},
      {"GET", "/localapi/v0/user-profile?id=1", kWrite, 403, "user-profile access denied\n"},
      {"GET", "/localapi/v0/user-profile?id=1", kRead, 404, "no user with that UserID\n"},
      {"GET", "/localapi/v0/ping?ip=100.64.0.1&type=disco", kReadWrite, 400, "want POST\n"},
      {"POST", "/localapi/v0/ping?ip=100.64.0.1&type=disco&size=1949", kNone, 400,
       "maximum value for 'size' is 1948\n"},
      {"POST", "/localapi/v0/update/check", kNone, 405, "only GET allowed\n"},
      {"GET", "/localapi/v0/update/check", kNone, 200, "{\"RunningLatest\":true}\n"},
  };
  vdtest::LocalAPINode n;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    n.handler.PermitRead = c.perm == kRead || c.perm == kReadWrite;
    n.handler.PermitWrite = c.perm == kWrite || c.perm == kReadWrite;
    Reply r = n.Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// The routes that reach the backend's periphery: configuration reload, the
// app connector's route info, the forwarding checks and the DNS record
// request, on a node without a configuration file, a connector, a TUN
// device or a control client, and on one that runs on its TCP/IP stack.
TEST(RoutePermissionTest, PeripheryRouteAnswers) {
  struct Case {
    bool userspace;
    const char* method;
    const char* path;
    Perm perm;
    int status;
    const char* body;
  } cases[] = {
      {false, "POST", "/localapi/v0/reload-config", kRead, 403, "access denied\n"},
      {false, "GET", "/localapi/v0/reload-config", kWrite, 405, "use POST\n"},
      {false, "POST", "/localapi/v0/reload-config", kWrite, 200, "{\"Reloaded\":false,\"Err\":\"\"}\n"},
      {false, "POST", "/localapi/v0/appc-route-info", kNone, 405, "only GET allowed\n"},
      {false, "GET", "/localapi/v0/appc-route-info", kNone, 200, "{}\n"},
      {false, "GET", "/localapi/v0/check-ip-forwarding", kWrite, 403, "IP forwarding check access denied\n"},
      {false, "GET", "/localapi/v0/check-ip-forwarding", kRead, 200, "{\"Warning\":\"\"}\n"},
      {true, "POST", "/localapi/v0/check-ip-forwarding", kRead, 200, "{\"Warning\":\"\"}\n"},
      {false, "GET", "/localapi/v0/check-udp-gro-forwarding", kWrite, 403,
       "UDP GRO forwarding check access denied\n"},
      {false, "GET", "/localapi/v0/check-udp-gro-forwarding", kRead, 200, "{\"Warning\":\"\"}\n"},
      {false, "POST", "/localapi/v0/set-udp-gro-forwarding", kRead, 403, "UDP GRO forwarding set access denied\n"},
      // No method test; without a TUN device the setting fails with why.
      {false, "GET", "/localapi/v0/set-udp-gro-forwarding", kWrite, 200,
       "{\"Warning\":\"[unexpected] unable to retrieve tun device configuration\"}\n"},
      {true, "POST", "/localapi/v0/set-udp-gro-forwarding", kWrite, 200,
       "{\"Warning\":\"UDP GRO forwarding cannot be enabled in userspace mode\"}\n"},
      // The permission comes first; without a control client the backend's
      // error is the JSON error reply.
      {false, "GET", "/localapi/v0/set-dns?name=a&value=b", kRead, 403, "access denied\n"},
      {false, "GET", "/localapi/v0/set-dns?name=a&value=b", kWrite, 400, "want POST\n"},
      {false, "POST", "/localapi/v0/set-dns?name=a&value=b", kWrite, 500, "{\"error\":\"not connected\"}\n"},
      {false, "POST", "/localapi/v0/set-dns", kReadWrite, 500, "{\"error\":\"not connected\"}\n"},
  };
  vdtest::LocalAPINode kernel;
  vdtest::LocalAPINode userspace(
      [](ipnlocal::FakeNode& node) { node.sys->NetstackRouter.Set(std::make_shared<bool>(true)); });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.userspace ? " (userspace)" : ""));
    vdtest::LocalAPINode& n = c.userspace ? userspace : kernel;
    n.handler.PermitRead = c.perm == kRead || c.perm == kReadWrite;
    n.handler.PermitWrite = c.perm == kWrite || c.perm == kReadWrite;
    Reply r = n.Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(PrefsRouteTest, ReadsAndEditsWithoutShowingKeys) {
  vdtest::LocalAPINode n(LoggedIn);
  Reply got = n.Do("GET", "/localapi/v0/prefs");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  EXPECT_NE(got.body.find("\n\t\""), std::string::npos) << "indented with tabs";
  ipn::Prefs shown;
  ASSERT_FALSE(json::Unmarshal(got.body, shown)) << got.body;
  ASSERT_TRUE(shown.Persist);
  EXPECT_EQ(shown.Persist->UserProfile.LoginName, "alice@example.com");
  EXPECT_TRUE(shown.Persist->PrivateNodeKey.IsZero()) << "the node key never leaves the backend";
  EXPECT_FALSE(n.backend->unsanitizedPersist()->PrivateNodeKey.IsZero());

  Reply edited = n.Do("PATCH", "/localapi/v0/prefs", R"({"Hostname":"box","HostnameSet":true})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  ipn::Prefs after;
  ASSERT_FALSE(json::Unmarshal(edited.body, after));
  EXPECT_EQ(after.Hostname, "box");
  EXPECT_EQ(n.backend->Prefs().get()->Hostname, "box");
  EXPECT_TRUE(n.log.Has("localapi: [PATCH] /localapi/v0/prefs"));
}

TEST(PrefsRouteTest, RefusalsArePlainTextOrAResultRecord) {
  vdtest::LocalAPINode n;
  // Not JSON: the decoder's text, as plain text.
  Reply bad = n.Do("PATCH", "/localapi/v0/prefs", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // A rejected edit: the result record with the backend's reason.
  Reply refused = n.Do("PATCH", "/localapi/v0/prefs", R"({"AutoUpdate":{"Apply":true},"AutoUpdateSet":{"ApplySet":true}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, "{\"Error\":\"Auto-updates are not supported on this platform.\"}\n");
}

TEST(CheckPrefsRouteTest, TheResultRecordAnswers200EitherWay) {
  vdtest::LocalAPINode n;
  Reply ok = n.Do("POST", "/localapi/v0/check-prefs", json::Marshal(ipn::NewPrefs()));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{}\n");
  ipn::Prefs p = ipn::NewPrefs();
  p.AutoUpdate.Apply.Set(true);
  Reply refused = n.Do("POST", "/localapi/v0/check-prefs", json::Marshal(p));
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "{\"Error\":\"Auto-updates are not supported on this platform.\"}\n");
}

TEST(StartLogoutRouteTest, StartMakesAClientAndLogoutLogsItOut) {
  vdtest::LocalAPINode n(LoggedIn);
  Reply started = n.Do("POST", "/localapi/v0/start", R"({"FrontendLogID":"fe","UpdatePrefs":null,"AuthKey":""})");
  EXPECT_EQ(started.status, 204) << started.body;
  EXPECT_EQ(started.body, "");
  ASSERT_EQ(n.clients->Made().size(), 1u);
  const auto first = n.clients->Last();
  // Logging out resets the node and starts it again with a new client.
  n.node.engine->Log().Allow("SetSelfNode");
  n.node.conn->Log().Allow("setNetworkMapInternal");
  Reply out = n.Do("POST", "/localapi/v0/logout");
  EXPECT_EQ(out.status, 204) << out.body;
  EXPECT_EQ(first->Log().Count("Logout"), 1);
  EXPECT_TRUE(n.backend->Prefs().get()->LoggedOut);

  // A failing control logout is the route's 500.
  vdtest::LocalAPINode m(LoggedIn);
  ASSERT_EQ(m.Do("POST", "/localapi/v0/start", "{}").status, 204);
  m.node.engine->Log().Allow("SetSelfNode");
  m.node.conn->Log().Allow("setNetworkMapInternal");
  m.clients->Last()->SetLogoutResult(platform::NewError("control said no"));
  Reply failed = m.Do("POST", "/localapi/v0/logout");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("control said no"), std::string::npos) << failed.body;
}

}  // namespace
}  // namespace vd::localapi
