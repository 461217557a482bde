// The serve HTTP handlers: host and mount selection, texts, redirects,
// files and directories over a real directory, and the hand-off to proxies.
#include "ipn/ipnlocal/serve_http.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/http/message.h"
#include "platform/json/json.h"
#include "platform/log/bug.h"
#include "types/netmap/netmap.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/ipnlocal/serve_fixture.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::ipnlocal {
namespace {

namespace http = platform::http;

// A code from 300 to 399 followed by a colon becomes the status and is cut off the target. In the
// other rows the text stays whole and the status is 302. "399:/y" gives 399 and "/y", while
// "400:/z" is one past the range and stays a target with its digits. "307" has a code but no
// colon, so it is a target too.
TEST(ServeRedirectTest, CodeAndTarget) {
  struct Case {
    std::string text{};
    int code = 0;
    std::string target{};
  };
  const std::vector<Case> cases = {
      {"301:https://x/", 301, "https://x/"},
      {"399:/y", 399, "/y"},
      {"300:", 300, ""},
      {"200:/z", 302, "200:/z"},
      {"400:/z", 302, "400:/z"},
      {"abc:/z", 302, "abc:/z"},
      {"30a:/z", 302, "30a:/z"},
      {"/plain", 302, "/plain"},
      {"307", 302, "307"},
  };
  for (const Case& c : cases) {
    auto [code, target] = parseRedirectWithCode(c.text);
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(target, c.target) << c.text;
  }
}

TEST(ServeHostTest, HostHeaderGainsTheSuffix) {
  struct Case {
    std::string host{}, want{};
  };
  const std::vector<Case> cases = {
      {"NODE.Example.Veldnet.", "node.example.veldnet"},
      {"node", "node.example.veldnet"},
      {"node:8080", "node.example.veldnet"},
      {"node.example.veldnet:80", "node.example.veldnet"},
      {"100.64.0.1:80", "100.64.0.1.example.veldnet"},
      {"[fd7a::1]:80", "fd7a::1.example.veldnet"},
  };
  for (const Case& c : cases) EXPECT_EQ(serveHostFromHostHeader(c.host, "example.veldnet"), c.want) << c.host;
  // The keys of the configuration's Web map have this form. An IPv6 host goes back into brackets,
  // or its own colons would run into the one before the port.
  EXPECT_EQ(serveHostPortKey("node.example.veldnet", 443), "node.example.veldnet:443");
  EXPECT_EQ(serveHostPortKey("fd7a::1", 80), "[fd7a::1]:80");
}

// Several mounts can fit one path. "/a/b" fits both "/a" and "/a/" and goes to the slash form,
// while "/a" itself goes to the mount spelled exactly so. "/api" has no exact key and still
// reaches "/api/". The path is cleaned before the search: "/a//b/../c" is looked up as "/a/c".
TEST(ServeMountTest, LongestMountWinsWithTheSlashFormFirst) {
  ipn::WebServerConfig web;
  for (const char* m : {"/", "/api/", "/a", "/a/", "/exact/file", "/only/"}) {
    auto h = std::make_shared<ipn::HTTPHandler>();
    // The text repeats the mount, so the check below can tell that the returned handler belongs to
    // the returned mount point.
    h->Text = m;
    web.Handlers[m] = h;
  }
  struct Case {
    std::string path{};
    std::string want_mount{};  // empty: none
  };
  const std::vector<Case> cases = {
      {"/api/x/y", "/api/"},
      {"/api", "/api/"},
      {"/a/b", "/a/"},
      {"/a", "/a"},  // the exact key
      {"/a//b/../c", "/a/"},
      {"/exact/file", "/exact/file"},
      {"/exact/file/more", "/exact/file"},  // a file mount takes longer paths (and answers them 404)
      {"/zzz", "/"},
      {"relative", ""},
  };
  for (const Case& c : cases) {
    // The row "relative" finds nothing although "/" is mounted: a path without a leading slash
    // does not fall back to the root.
    auto got = findServeMount(web, c.path);
    EXPECT_EQ(got ? got->mount_point : "", c.want_mount) << c.path;
    if (got) {
      EXPECT_EQ(got->handler->Text, c.want_mount) << c.path;
    }
  }
  // With no "/" mount there is no fallback, and a mount deeper than the request does not match it.
  ipn::WebServerConfig api_only;
  api_only.Handlers["/api/"] = std::make_shared<ipn::HTTPHandler>();
  EXPECT_FALSE(findServeMount(api_only, "/"));
}

// A relative Location is resolved against the request path and comes out as a full path under the
// mount. For a request of "/static/sub", "sub/" takes the place of the last element and gives
// "/static/sub/". From "/static/a/b/", "../x" leaves "b" and gives "/static/a/x". The query and
// the percent-encoding come through unchanged.
TEST(ServeFixLocationTest, RelativeLocationsStayUnderTheMount) {
  struct Case {
    std::string mount{}, req_path{}, location{}, want{};
  };
  const std::vector<Case> cases = {
      {"/static/", "/static/sub", "sub/", "/static/sub/"},
      {"/static/", "/static/sub", "sub/?q=1", "/static/sub/?q=1"},
      {"/static/", "/static/a/b/", "../x", "/static/a/x"},
      {"/static/", "/static/a.txt/", "../a.txt", "/static/a.txt"},
      {"/static/", "/static/sp ace", "sp%20ace/", "/static/sp%20ace/"},
      {"/static/", "/static/x", "/abs", "/static//abs"},
      {"/static/", "/other", "sub/", "/static/sub/"},  // request outside the mount
      {"/static/", "/static/x", "https://h/p", "/static/https://h/p"},
      {"/static/", "/static/x", "", ""},  // no Location: nothing changes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req_path + " " + c.location);
    http::ResponseRecorder rec;
    // An empty location means that the header is not set at all, so the last row also checks that
    // the rewrite does not create one.
    if (!c.location.empty()) rec.Header().Set("Location", c.location);
    // The wrapper changes the headers of the recorder beneath it, so the result is read from rec.
    // It has to act by the time the status is written, because a real response sends its headers
    // with the status.
    fixLocationHeaderResponseWriter w(rec, c.mount, c.req_path);
    w.WriteHeader(301);
    // The rewrite runs once: a later write does not prefix again.
    (void)w.Write("x");
    EXPECT_EQ(rec.Headers().Get("Location"), c.want);
  }
}

// A proxy that records what reached it.
class recordingProxy final : public serveProxy {
 public:
  // Copies the path and the list out of the request: the request lives inside one Serve call, and
  // the test looks at the values after it has returned.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    path = r.url.path;
    raw_path = r.url.raw_path;
    const auto* c = r.ctx.Value(appCapsContextKey());
    // Keeps two cases apart: "(none)" means that the context has no list, an empty vector means
    // that it carries an empty one.
    caps = c ? *c : std::vector<veldcfg::PeerCapability>{"(none)"};
    (void)w.Write("proxied");
  }
  void close() override {}
  std::string path, raw_path;
  std::vector<veldcfg::PeerCapability> caps;
};

// www/ a.txt  doc.pdf  static/ index-less dir with sub/ and out -> ../../secret.txt
class ServeWebHandlerTest : public ServeBackendTest {
 protected:
  // Sets up the node, the files, the configuration and the recording proxy for each test. A fatal
  // failure inside a helper ends just the helper, so the macro is needed to stop SetUp as well
  // when the node could not be made.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeNamedNode());

    // Parents stand before children, as mkdir creates one level at a time.
    for (const char* d : {"www", "www/static", "www/static/sub"}) ASSERT_EQ(::mkdir(dir.Path(d).c_str(), 0755), 0);
    dir.WriteFile("www/a.txt", "alpha");
    dir.WriteFile("www/doc.pdf", "%PDF-1.4");
    dir.WriteFile("www/static/s.txt", "in static");
    dir.WriteFile("www/static/sub/t.txt", "in sub");
    dir.WriteFile("secret.txt", "secret");
    // The link is resolved from its own directory: two steps up from www/static is the temporary
    // directory, where secret.txt exists. The 404 for "/static/out" in the table is therefore a
    // refusal to follow the link and not the result of a dangling one.
    ASSERT_EQ(::symlink("../../secret.txt", dir.Path("www/static/out").c_str()), 0);

    const std::string www = dir.Path("www");
    // Some entries are there for their errors: "/empty" sets no field, "/gone/" names a proxy that
    // is not stored below, "/dev" is neither a file nor a directory, and "/missing" does not
    // exist. The ":443" key has an empty host, for a TLS handshake without a name. The service has
    // its own Web map, apart from the node's.
    const std::string cfg = R"({"Web":{
      "node.example.veldnet:80":{"Handlers":{
        "/":{"Text":"hello"},
        "/doc.pdf":{"Path":")" + www + R"(/doc.pdf"},
        "/static/":{"Path":")" + www + R"(/static"},
        "/r1":{"Redirect":"307:https://${HOST}${REQUEST_URI}"},
        "/r2":{"Redirect":"/plain"},
        "/r3":{"Redirect":"abc:/x"},
        "/empty":{},
        "/api/":{"Proxy":"3000","AcceptAppCaps":["example.com/cap/a"]},
        "/gone/":{"Proxy":"4000"},
        "/dev":{"Path":"/dev/null"},
        "/missing":{"Path":")" + www + R"(/nothing-here"}}},
      "node.example.veldnet:443":{"Handlers":{"/":{"Text":"over tls"}}},
      ":443":{"Handlers":{"/":{"Text":"no name"}}}},
     "Services":{"svc:web":{"Web":{"web.example.veldnet:8443":{"Handlers":{"/":{"Text":"vip"}}}}}}})";
    ipn::ServeConfig sc;
    ASSERT_FALSE(json::Unmarshal(cfg, sc)) << cfg;
    peer->SetServeConfig(std::move(sc));
    proxy = std::make_shared<recordingProxy>();
    // The key is the Proxy text of "/api/" as written in the configuration; under it the handler
    // finds the recorder instead of a real target.
    peer->ServeProxies().Store("3000", proxy);
  }

  struct Answer {
    int code = 0;
    std::string body, location, type;
  };
  // Sends one request through serveWebHandler without a socket: the text is parsed into a request,
  // the serve context is attached to it, and a recorder collects the answer. Passing false for
  // with_ctx leaves the context off and sctx unused.
  Answer Serve(const std::string& target, const std::string& host, serveHTTPContext sctx, bool with_ctx = true) {
    auto r = http::ReadRequest("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_TRUE(r.ok()) << target;
    if (with_ctx) r->ctx = platform::WithValue(r->ctx, serveHTTPContextKey(), std::move(sctx));
    http::ResponseRecorder w;
    b->serveWebHandler(w, *r);
    return {w.Code(), w.Body(), w.Headers().Get("Location"), w.Headers().Get("Content-Type")};
  }

  vdtest::TempDir dir;
  std::shared_ptr<recordingProxy> proxy;
};

// The rows arrive on port 80 without TLS, so the Host header picks the web server. "/static" lacks
// the slash of its mount and is sent there with 302; "/static/sub" is a directory below the mount
// and gets 301. "/r1?q=1" shows the expansion: the host as the client sent it, "node", and the
// request URI with its query, after the "307:" is cut off.
TEST_F(ServeWebHandlerTest, Table) {
  serveHTTPContext plain80;
  plain80.DestPort = 80;
  struct Case {
    std::string target{};
    // Rows without a host use the short name, so they also depend on the suffix being added.
    std::string host = "node";
    int code = 0;
    std::string body{};  // "*": not checked
    std::string location{};
    std::string type{};  // empty: not checked
  };
  const std::string not_found = "404 page not found\n";
  const std::vector<Case> cases = {
      {.target = "/", .host = "NODE.EXAMPLE.VELDNET.", .code = 200, .body = "hello",
       .type = "text/plain; charset=utf-8"},
      {.target = "/", .host = "node:80", .code = 200, .body = "hello"},
      {.target = "/", .host = "100.64.0.1:80", .code = 404, .body = not_found},
      {.target = "/doc.pdf", .code = 200, .body = "%PDF-1.4", .type = "application/pdf"},
      {.target = "/doc.pdf/x", .code = 404, .body = not_found},
      {.target = "/static", .code = 302, .body = "*", .location = "/static/"},
      {.target = "/static/s.txt", .code = 200, .body = "in static"},
      {.target = "/static/sub", .code = 301, .body = "", .location = "/static/sub/"},
      {.target = "/static/sub/t.txt", .code = 200, .body = "in sub"},
      {.target = "/static/sub/../s.txt", .code = 200, .body = "in static"},
      // Cleaned to /static/s.txt for the mount, and to /static/s.txt inside
      // the served directory, which has none: ".." never climbs out.
      {.target = "/static/sub/../../static/s.txt", .code = 404, .body = not_found},
      {.target = "/static/out", .code = 404, .body = not_found},
      {.target = "/static/nothing", .code = 404, .body = not_found},
      {.target = "/r1?q=1", .code = 307, .body = "*", .location = "https://node/r1?q=1"},
      {.target = "/r2", .code = 302, .body = "*", .location = "/plain"},
      {.target = "/r3", .code = 302, .body = "*", .location = "abc:/x"},
      {.target = "/empty", .code = 500, .body = "empty handler\n"},
      {.target = "/gone/x", .code = 500, .body = "unknown proxy destination\n"},
      {.target = "/dev", .code = 500, .body = "not a file or directory\n"},
      {.target = "/missing", .code = 404, .body = not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.target);
    Answer a = Serve(c.target, c.host, plain80);
    EXPECT_EQ(a.code, c.code);
    if (c.body != "*") {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(a.location, c.location);
    if (!c.type.empty()) {
      EXPECT_EQ(a.type, c.type);
    }
  }
}

// The links are relative to "/static/", and a directory's link ends in a slash, so following
// "sub/" does not need the redirect that "/static/sub" gets.
TEST_F(ServeWebHandlerTest, StaticListingShowsTheDirectory) {
  serveHTTPContext sctx;
  sctx.DestPort = 80;
  Answer a = Serve("/static/", "node", sctx);
  ASSERT_EQ(a.code, 200);
  EXPECT_NE(a.body.find("<a href=\"s.txt\">s.txt</a>"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("<a href=\"sub/\">sub/</a>"), std::string::npos) << a.body;
}

// With TLS the Host header plays no part: "ignored" reaches the port 443 server through the
// handshake name, whose letter case does not matter. A service request is matched by the service
// and its port, so "anything" does as a host.
TEST_F(ServeWebHandlerTest, TLSUsesTheHandshakeNameAndVIPUsesTheServiceName) {
  serveHTTPContext tls;
  tls.DestPort = 443;
  tls.TLS = true;
  tls.TLSServerName = "Node.Example.Veldnet";
  EXPECT_EQ(Serve("/", "ignored", tls).body, "over tls");
  tls.TLSServerName = "";  // no name in the handshake: the empty host
  EXPECT_EQ(Serve("/", "node", tls).body, "no name");

  serveHTTPContext vip;
  vip.DestPort = 8443;
  vip.ForVIPService = veldcfg::ServiceName("svc:web");
  EXPECT_EQ(Serve("/", "anything", vip).body, "vip");
  // The node itself serves "node" on port 80, but a request for the service does not fall back to
  // the node's own servers.
  vip.DestPort = 80;
  EXPECT_EQ(Serve("/", "node", vip).code, 404);
}

TEST_F(ServeWebHandlerTest, MissingServeContextIsLoggedAnd404) {
  platform::log::ExpectBugs expect_bugs;  // a request our listeners never make
  // Host and path fit the "hello" handler, so the 404 comes from the absent context alone: without
  // it the destination port is unknown.
  Answer a = Serve("/", "node", {}, false);
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(log.Count("[unexpected] localbackend: no serveHTTPContext in request"), 1);
}

// The mount is cut off without its final slash, which stays with the rest: "/api/x/y" becomes
// "/x/y" and "/api/" becomes "/". "/api" leaves an empty path, and the proxy is handed just that.
// The expected capabilities are the AcceptAppCaps of "/api/".
TEST_F(ServeWebHandlerTest, ProxiedRequestsLoseTheMountAndCarryCaps) {
  serveHTTPContext sctx;
  sctx.DestPort = 80;
  struct Case {
    std::string target{}, want_path{};
  };
  for (const Case& c : std::vector<Case>{{"/api/x/y", "/x/y"}, {"/api", ""}, {"/api/", "/"}}) {
    Answer a = Serve(c.target, "node", sctx);
    EXPECT_EQ(a.body, "proxied") << c.target;
    EXPECT_EQ(proxy->path, c.want_path) << c.target;
    EXPECT_EQ(proxy->caps, (std::vector<veldcfg::PeerCapability>{"example.com/cap/a"})) << c.target;
  }
  // A proxy mounted at "/" keeps the path as it is.
  ipn::ServeConfig sc;
  ASSERT_FALSE(json::Unmarshal(R"({"Web":{"node.example.veldnet:80":{"Handlers":{"/":{"Proxy":"3000"}}}}})", sc));
  // This replaces the whole configuration, so "/" is now the one mount, while the recorder stored
  // under "3000" still answers for it.
  peer->SetServeConfig(std::move(sc));
  EXPECT_EQ(Serve("/", "node", sctx).body, "proxied");
  EXPECT_EQ(proxy->path, "/");
  // An empty list and not "(none)": the context value is set even when the handler names no
  // capabilities.
  EXPECT_EQ(proxy->caps, std::vector<veldcfg::PeerCapability>{});
  EXPECT_EQ(Serve("/deep/er", "node", sctx).body, "proxied");
  EXPECT_EQ(proxy->path, "/deep/er");
}

}  // namespace
}  // namespace vd::ipnlocal
