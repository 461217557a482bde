/*
 * Checks the web client's server through its public behaviour: options, path prefix, host check,
 * security headers, request-forgery check, metrics and shutdown. Two tests call NewServer and
 * NormalizePathPrefix directly; the others build a ServerFixture in a given mode, and where the
 * LocalAPI's answer matters they script it through f.api before sending the request through f.Do.
 * Table cases whose options or LocalAPI answers differ get a fresh fixture, so counts and logs of
 * one case do not reach the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/web/assets.h"
#include "client/web/testing.h"
#include "vdtest/wait/wait_until.h"

namespace vd::web {
namespace {

using webtest::Caller;
using webtest::kStatusNoPeers;
using webtest::MakeRequest;
using webtest::SelfStatus;
using webtest::ServerFixture;
using webtest::WhoIsKey;
namespace json = platform::json;

TEST(NewServer, RefusesIncompleteOptions) {
  struct Case {
    std::string name;
    ServerOpts opts;
    std::string want;
  };
  auto noop_new = [](const Context&, veldcfg::NodeID) -> Result<veldcfg::WebClientAuthResponse> {
    return veldcfg::WebClientAuthResponse{};
  };
  auto noop_wait = [](const Context&, const std::string&, veldcfg::NodeID) -> Result<veldcfg::WebClientAuthResponse> {
    return veldcfg::WebClientAuthResponse{};
  };
  // Mode is matched exactly, so "Manage" with a capital is as invalid as "admin", while an empty
  // mode has a message of its own. A manage server needs both auth callbacks; the stubs only have
  // to be set, so that the one left out is the one the error names.
  std::vector<Case> cases = {
      {"empty mode", ServerOpts{}, "must specify a Mode"},
      {"capitalised", ServerOpts{.Mode = "Manage"}, "invalid Mode provided"},
      {"unknown", ServerOpts{.Mode = "admin"}, "invalid Mode provided"},
      {"manage without NewAuthURL", ServerOpts{.Mode = "manage", .WaitAuthURL = noop_wait},
       "must provide a NewAuthURL implementation"},
      {"manage without WaitAuthURL", ServerOpts{.Mode = "manage", .NewAuthURL = noop_new},
       "must provide WaitAuthURL implementation"},
  };
  for (auto& c : cases) {
    auto s = NewServer(std::move(c.opts));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
  }
}

TEST(NewServer, NormalisesThePathPrefix) {
  // An empty prefix stays empty and "/" stays as it is; the others come out with one leading slash
  // and no trailing one. Backslashes count as slashes, repeated slashes collapse and dot segments
  // are resolved: in a/./b/../c the "." falls away and ".." takes b with it, leaving /a/c.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"web/", "/web"},
      {"/web//", "/web"},
      {"/", "/"},
      {"a/./b/../c", "/a/c"},
      {"\\\\web", "/web"},
      {"//x//y/", "/x/y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizePathPrefix(in), want) << in;
}

TEST(NewServer, CountsItsStartOnce) {
  for (std::string_view mode : {kManageServerMode, kLoginServerMode, kReadOnlyServerMode}) {
    ServerFixture f(mode);
    std::string want = mode == kManageServerMode  ? "web_client_initialization"
                       : mode == kLoginServerMode ? "web_login_client_initialization"
                                                  : "web_readonly_client_initialization";
    // The counter may reach the fake LocalAPI after the fixture is built, so the test waits for
    // the first one. Comparing the whole list then also catches a second counter that has arrived
    // by that time.
    ASSERT_TRUE(vdtest::WaitUntil([&] { return !f.api.Counters().empty(); })) << mode;
    EXPECT_EQ(f.api.Counters(), std::vector<std::string>{want});
  }
}

TEST(Server, EnforcesThePrefixInCGIMode) {
  struct Case {
    std::string target;
    int code;
    std::string location;
  };
  // The prefix has to match as a whole path segment followed by a slash: /webby/ begins with the
  // same letters but is sent to /web/, and so is /web itself.
  std::vector<Case> cases = {
      {"/other", 302, "/web/"}, {"/web", 302, "/web/"},       {"/webby/", 302, "/web/"},
      {"/web/", 200, ""},       {"/web/index.html", 200, ""},
  };
  ServerFixture f(kLoginServerMode, [](ServerOpts& o) {
    o.CGIMode = true;
    o.PathPrefix = "web/";
  });
  EXPECT_EQ(f.srv->pathPrefix(), "/web");
  for (const auto& c : cases) {
    auto w = f.Do(MakeRequest("GET", c.target, "nas.local"));
    EXPECT_EQ(w.Code(), c.code) << c.target;
    EXPECT_EQ(w.Headers().Get("Location"), c.location) << c.target;
  }
  // /web/api/up reaches the API as /api/up (a GET of it is the API's 404,
  // not the files').
  auto w = f.Do(MakeRequest("GET", "/web/api/up", "nas.local"));
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "invalid endpoint or method\n");
  // Outside CGI mode the prefix changes nothing.
  ServerFixture plain(kLoginServerMode, [](ServerOpts& o) { o.PathPrefix = "web"; });
  // The path is looked up with its prefix still on, so it is no API route and gets the index page
  // instead of the API's 404.
  auto page = plain.Do(MakeRequest("GET", "/web/api/up", "nas.local"));
  EXPECT_EQ(page.Code(), 200);
  EXPECT_EQ(page.Headers().Get("Content-Type"), "text/html; charset=utf-8");
}

// The host check of mode "manage": which hosts pass and where the others go.
TEST(Server, HostCheckRedirectsToTheNodesOwnAddress) {
  struct Case {
    std::string name;
    std::string host;
    std::string target = "/";
    int code;
    std::string location;
    bool masq = false;
    bool v4 = true;
  };
  // The service address passes without a port or with 80, the node's own addresses with 5252.
  // Other hosts are redirected to the node on 5252 with path and query kept: an IPv6 host goes to
  // the IPv6 address, a name to the IPv4 one, or to IPv6 if the node has no IPv4. The Location
  // starts with "//", so the browser keeps the scheme it used.
  std::vector<Case> cases = {
      {"service address", "100.100.100.100", "/", 200, ""},
      {"service address on 80", "100.100.100.100:80", "/", 200, ""},
      {"service IPv6", "[fd7a:115c:a1e0::53]:80", "/", 200, ""},
      {"service address elsewhere", "100.100.100.100:8080", "/", 301, "//100.64.0.1:5252/"},
      {"own IPv4", "100.64.0.1:5252", "/", 200, ""},
      {"own IPv6", "[fd7a:115c:a1e0::1]:5252", "/", 200, ""},
      {"own IPv4 without port", "100.64.0.1", "/", 301, "//100.64.0.1:5252/"},
      {"DNS name", "box.example.veld.net:5252", "/a/b?x=1&y=2", 301, "//100.64.0.1:5252/a/b?x=1&y=2"},
      {"foreign IPv6", "[fd7a::99]:5252", "/p", 301, "//[fd7a:115c:a1e0::1]:5252/p"},
      {"masqueraded", "100.64.0.1:5252", "/", 301, "//10.9.9.9:5252/", true},
      {"masqueraded own", "10.9.9.9:5252", "/", 200, "", true},
      {"no IPv4", "box:5252", "/", 301, "//[fd7a:115c:a1e0::1]:5252/", false, false},
  };
  for (const auto& c : cases) {
    ServerFixture f(kManageServerMode);
    auto st = SelfStatus();
    if (!c.v4) st.Self->VeldrosinIPs = {platform::net::MustParseAddr("fd7a:115c:a1e0::1")};
    f.api.OnJSON(std::string(kStatusNoPeers), json::Marshal(st));
    auto who = Caller();
    if (c.masq) who.Node->rare.mut().SelfNodeV4MasqAddrForThisPeer = platform::net::MustParseAddr("10.9.9.9");
    f.api.OnJSON(WhoIsKey(), json::Marshal(who));
    auto w = f.Do(MakeRequest("GET", c.target, c.host));
    EXPECT_EQ(w.Code(), c.code) << c.name;
    EXPECT_EQ(w.Headers().Get("Location"), c.location) << c.name;
    // Host-check answers carry no security headers; passing ones do.
    EXPECT_EQ(w.Headers().Has("Content-Security-Policy"), c.code == 200) << c.name;
  }
}

TEST(Server, HostCheckStatusFailureIsInternalError) {
  ServerFixture f(kManageServerMode);
  // The host check needs the status to know the node's own addresses, so this failure ends the
  // request. The client gets a general message without the backend's text.
  f.api.OnJSON(std::string(kStatusNoPeers), R"({"error":"backend gone"})", 500);
  auto w = f.Do(MakeRequest("GET", "/", "box:5252"));
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Body(), "internal error\n");
  EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Headers().Get("X-Content-Type-Options"), "nosniff");
  bool logged = false;
  for (const auto& l : f.Logs()) logged = logged || l.starts_with("error getting status: ");
  EXPECT_TRUE(logged);
  // Nothing is cached: the next request asks again.
  f.Do(MakeRequest("GET", "/", "box:5252"));
  EXPECT_EQ(f.api.Count(std::string(kStatusNoPeers)), 2);
}

TEST(Server, SecurityHeadersAndLivenessProbe) {
  ServerFixture f(kManageServerMode);
  auto ok = f.Do(MakeRequest("GET", "/ok", "100.100.100.100"));
  EXPECT_EQ(ok.Code(), 204);
  EXPECT_EQ(ok.Body(), "");
  EXPECT_FALSE(ok.Headers().Has("X-Frame-Options"));

  // HEAD /ok is no probe: it reaches the files (the index page).
  auto head = f.Do(MakeRequest("HEAD", "/ok", "100.100.100.100"));
  EXPECT_EQ(head.Code(), 200);
  EXPECT_EQ(head.Headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.Headers().Get("X-Frame-Options"), "DENY");

  auto page = f.Do(MakeRequest("GET", "/", "100.100.100.100"));
  EXPECT_EQ(page.Code(), 200);
  EXPECT_EQ(page.Headers().Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.Headers().Get("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(page.Headers().Get("Content-Security-Policy"),
            "default-src 'self'; img-src * data:; script-src 'self' " + indexScriptHashSource());
  EXPECT_TRUE(indexScriptHashSource().starts_with("'sha384-")) << indexScriptHashSource();
  // The quoted source is 73 characters long: 8 for the opening quote and "sha384-", 64 for the
  // base64 of a 48-byte digest, which needs no padding, and 1 for the closing quote.
  EXPECT_EQ(indexScriptHashSource().size(), 8 + 64 + 1);

  // "/api" without its slash is a file path (the index page), not the API.
  auto api = f.Do(MakeRequest("GET", "/api", "100.100.100.100"));
  EXPECT_EQ(api.Code(), 200);
  EXPECT_EQ(api.Headers().Get("Content-Type"), "text/html; charset=utf-8");

  // The headers depend on the mode: the same request to a login server gets the page without them.
  ServerFixture login(kLoginServerMode);
  auto lp = login.Do(MakeRequest("GET", "/", "100.100.100.100"));
  EXPECT_EQ(lp.Code(), 200);
  EXPECT_FALSE(lp.Headers().Has("X-Frame-Options"));
  EXPECT_FALSE(lp.Headers().Has("Content-Security-Policy"));
}

// The request-forgery check, in front of every API route (mode "login" so
// that no session is needed to reach it).
TEST(Server, RequestForgeryCheck) {
  struct Case {
    std::string name;
    std::string method;
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string body;
    // When set, this takes the place of the Host header in the comparison: with "other" a request
    // is refused although its Origin and Host agree.
    std::string origin_override = "";
  };
  std::vector<Case> cases = {
      {"GET passes", "GET", "", {}, 404, "invalid endpoint or method\n"},
      {"OPTIONS passes", "OPTIONS", "", {}, 404, "invalid endpoint or method\n"},
      {"same-origin", "POST", "", {{"Sec-Fetch-Site", "same-origin"}}, 200, "{}"},
      {"cross-site",
       "POST",
       "h",
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       "CSRF request denied with Sec-Fetch-Site \"cross-site\"\n"},
      {"no host", "POST", "", {{"Origin", "http://a"}}, 403, "CSRF request denied with no Host header\n"},
      {"no origin", "POST", "100.64.0.1:5252", {}, 403, "CSRF request denied with no Origin header\n"},
      {"bad origin",
       "POST",
       "100.64.0.1:5252",
       {{"Origin", "http://[::1"}},
       403,
       "CSRF request denied with invalid Origin \"http://[::1\"\n"},
      {"origin without host",
       "POST",
       "100.64.0.1:5252",
       {{"Origin", "null"}},
       403,
       "CSRF request denied with no host in the Origin header\n"},
      {"matching", "POST", "100.64.0.1:5252", {{"Origin", "http://100.64.0.1:5252"}}, 200, "{}"},
      {"mismatched",
       "POST",
       "100.64.0.1",
       {{"Origin", "http://100.64.0.1:5252"}},
       403,
       "CSRF request denied with mismatched Origin \"100.64.0.1:5252\" and Host \"100.64.0.1\"\n"},
      {"override", "POST", "100.64.0.1", {{"Origin", "https://nas.example:443"}}, 200, "{}", "nas.example:443"},
      {"override mismatched",
       "POST",
       "nas.example:443",
       {{"Origin", "https://nas.example:443"}},
       403,
       "CSRF request denied with mismatched Origin \"nas.example:443\" and Host \"other\"\n",
       "other"},
  };
  for (const auto& c : cases) {
    ServerFixture f(kLoginServerMode, [&](ServerOpts& o) { o.OriginOverride = c.origin_override; });
    // A POST to this route answers 200 with "{}", which shows that the request got past the check.
    auto r = MakeRequest(c.method, "/api/device-details-click", c.host);
    for (const auto& [k, v] : c.headers) r.header.Set(k, v);
    auto w = f.Do(std::move(r));
    EXPECT_EQ(w.Code(), c.code) << c.name;
    EXPECT_EQ(w.Body(), c.body) << c.name;
  }
}

TEST(Server, MetricsAreTheLocalAPIsUserMetrics) {
  ServerFixture f(kManageServerMode);
  // The text and its content type are made up here, so finding both in the response shows that
  // they come from the LocalAPI unchanged. The query on /metrics does not keep the path from
  // matching.
  f.api.On("GET /localapi/v0/usermetrics", [](const http::Request&, const std::string&) {
    return webtest::Answer{200, "veld_metric 1\n", "text/plain; version=0.0.4"};
  });
  auto w = f.Do(MakeRequest("GET", "/metrics?x=1", "100.100.100.100"));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "veld_metric 1\n");
  EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain; version=0.0.4");
}

TEST(Server, ShutdownLogs) {
  ServerFixture f(kLoginServerMode);
  f.srv->Shutdown();
  auto logs = f.Logs();
  // Calling back() on an empty vector is undefined, so an empty log has to end the test here.
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "web.Server: shutting down");
}

}  // namespace
}  // namespace vd::web
