// The caller checks, the reply headers, logging and route lookup, over the
// in-memory listener against a real backend.

#include "ipn/localapi/localapi.h"

#include <gtest/gtest.h>

#include "platform/http/body.h"
#include "vdtest/localapi/localapi_node.h"
#include "vdtest/metric/metric.h"

namespace vd::localapi {
namespace {

using platform::Background;

using vdtest::Reply;

constexpr const char* kReplyHeaders[] = {"Veldrosin-Version", "Veldrosin-Cap", "Content-Security-Policy",
                                         "X-Frame-Options", "X-Content-Type-Options"};

// Checks the headers ServeHTTP sets once the browser and host checks have passed. The capability
// number is pinned as a literal, so raising kCurrentCapabilityVersion means changing it here too.
void ExpectReplyHeaders(const Reply& r) {
  for (const char* name : kReplyHeaders) EXPECT_TRUE(r.header.Has(name)) << name;
  EXPECT_EQ(r.header.Get("Veldrosin-Cap"), "152");
  EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header.Get("Content-Security-Policy"),
            "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem 'none'; "
            "script-src-attr 'none'");
}

// Each case breaks one browser rule while a password is set and none is sent. A 403 instead of a
// 401 therefore proves that the header check ran first, and on the unknown route it also proves
// that the check precedes the lookup. The values "null" and "x" show that any non-empty Origin or
// Referer is refused, whatever it says.
TEST(FrameTest, BrowserHeadersAreRefusedBeforeAnythingElse) {
  vdtest::LocalAPINode n;
  n.handler.RequiredPassword = "secret";  // refused before the password is asked for
  struct Case {
    const char* header;
    const char* value;
    const char* path;
  } cases[] = {
      {"Origin", "http://example.com", "/"},
      {"Origin", "null", "/localapi/v0/prefs"},
      {"Referer", "http://localhost/", "/"},
      {"Referer", "x", "/localapi/v0/no-such-route"},
      {"Sec-Fetch-Site", "cross-site", "/localapi/v0/prefs"},
      {"Sec-Fetch-Site", " Cross-Site", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " on " + c.path);
    // The counter is shared by the whole process, so tests compare the change across one request
    // and not an absolute value.
    int64_t before = vdtest::MetricValue("localapi_invalid_requests");
    Reply r = n.Do("GET", c.path, "", [&](http::Request& req) { req.header.Set(c.header, c.value); });
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "invalid localapi request\n");
    // The refusal happens before ServeHTTP sets its reply headers, so their absence is part of the
    // expected behaviour.
    EXPECT_FALSE(r.header.Has("Veldrosin-Version"));
    EXPECT_FALSE(r.header.Has("X-Frame-Options"));
    EXPECT_EQ(vdtest::MetricValue("localapi_invalid_requests"), before + 1);
  }
  // A browser's request from no other site gets as far as the password.
  for (const char* site : {"same-origin", "same-site", "none"}) {
    SCOPED_TRACE(site);
    Reply r = n.Do("GET", "/localapi/v0/prefs", "", [&](http::Request& req) { req.header.Set("Sec-Fetch-Site", site); });
    // The 401 comes from the password step, which shows that both the browser check and the host
    // check let the request through.
    EXPECT_EQ(r.status, 401);
  }
}

// Tries hosts with and without a password, first on validHost directly and then once through the
// server. With no password, only an empty host or the exact socket name passes. With one,
// "localhost" or a loopback address passes as well, but only with a port: bare "localhost" fails
// to split. The socket name with ":80" fails both ways, because it is no longer the exact name and
// its host part is neither "localhost" nor an address. fe80::1 is link-local, not loopback.
TEST(FrameTest, HostCheck) {
  struct Case {
    const char* host;
    bool with_password;
    bool valid;
  } cases[] = {
      {"", false, true},
      {"local-veldrosind.sock", false, true},
      {"local-veldrosind.sock:80", false, false},
      {"localhost:8080", false, false},
      {"127.0.0.1:41112", false, false},
      {"localhost", false, false},
      {"", true, true},
      {"local-veldrosind.sock", true, true},
      {"local-veldrosind.sock:80", true, false},
      {"localhost:8080", true, true},
      {"[::1]:41112", true, true},
      {"127.0.0.1:9", true, true},
      {"localhost", true, false},
      {"10.1.2.3:80", true, false},
      {"example.com:80", true, false},
      {"[fe80::1]:80", true, false},
  };
  for (const Case& c : cases) {
    // A default Handler with no backend is enough here, since validHost reads nothing but
    // RequiredPassword.
    Handler h;
    if (c.with_password) h.RequiredPassword = "pw";
    EXPECT_EQ(h.validHost(c.host), c.valid) << c.host << (c.with_password ? " with" : " without") << " password";
  }

  // Through the server: a refused host is counted and answered 403.
  vdtest::LocalAPINode n;
  int64_t before = vdtest::MetricValue("localapi_invalid_requests");
  // This node's handler has no password set, so a loopback host with a port is refused.
  Reply r = n.Do("GET", "/", "", [](http::Request& req) { req.host = "localhost:80"; });
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "invalid localapi request\n");
  EXPECT_EQ(vdtest::MetricValue("localapi_invalid_requests"), before + 1);
}

// Runs credentials through the whole server and checks status, body, headers and the counter.
// Credentials that cannot be decoded or lack a colon count as missing and give 401, while a
// decoded but different password gives 403.
TEST(FrameTest, Password) {
  vdtest::LocalAPINode n;
  // A small encoder written apart from the decoder under test. The cases cover each fill length:
  // "s3cret" has 6 bytes and needs no '=', ":s3cret!" has 8 and needs one, and ":s3creT" has 7 and
  // needs two.
  auto basic = [](std::string creds) {
    static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < creds.size(); i += 3) {
      // The cast to uint8_t comes before widening, so a byte above 127 is not sign-extended into
      // the higher bits.
      uint32_t v = uint32_t(uint8_t(creds[i])) << 16;
      if (i + 1 < creds.size()) v |= uint32_t(uint8_t(creds[i + 1])) << 8;
      if (i + 2 < creds.size()) v |= uint8_t(creds[i + 2]);
      out += kAlpha[(v >> 18) & 63];
      out += kAlpha[(v >> 12) & 63];
      // A missing second or third byte becomes '=', while its bits in v stay zero.
      out += i + 1 < creds.size() ? kAlpha[(v >> 6) & 63] : '=';
      out += i + 2 < creds.size() ? kAlpha[v & 63] : '=';
    }
    return "Basic " + out;
  };
  // The case "Basic !!!" already fails on its length of 3, before its characters are looked at.
  // The wrong password differs only in the case of its last letter, and the longer one only by an
  // added character.
  struct Case {
    const char* name;
    const char* password;  // the server's
    std::string authorization;
    int status;
    const char* body;
    bool counted;
  } cases[] = {
      {"no credentials", "s3cret", "", 401, "auth required\n", true},
      {"not base64", "s3cret", "Basic !!!", 401, "auth required\n", true},
      {"no colon", "s3cret", basic("s3cret"), 401, "auth required\n", true},
      {"wrong password", "s3cret", basic(":s3creT"), 403, "bad password\n", true},
      {"longer password", "s3cret", basic(":s3cret!"), 403, "bad password\n", true},
      {"right password, any user", "s3cret", basic("someone:s3cret"), 200, "veldrosind\n", false},
      {"no password set: credentials ignored", "", basic(":whatever"), 200, "veldrosind\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One node serves all the cases; the password is swapped between requests, never during one.
    n.handler.RequiredPassword = c.password;
    int64_t before = vdtest::MetricValue("localapi_invalid_requests");
    Reply r = n.Do("GET", "/", "", [&](http::Request& req) {
      // A loopback host is valid only with a password, so the case without one falls back to the
      // socket name below. Otherwise it would end in the host refusal and not reach the root
      // route.
      req.host = "localhost:1234";
      if (!c.authorization.empty()) req.header.Set("Authorization", c.authorization);
      if (std::string_view(c.password).empty()) req.host = "local-veldrosind.sock";
    });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Holds for the 401 and 403 replies too, because the headers are set before the password is
    // examined.
    ExpectReplyHeaders(r);
    EXPECT_EQ(vdtest::MetricValue("localapi_invalid_requests"), before + (c.counted ? 1 : 0));
  }
}

// Covers the three ways a request can end after the checks: a served route, an unknown path, and a
// route that refuses the method.
TEST(FrameTest, EveryLaterReplyCarriesTheHeaders) {
  vdtest::LocalAPINode n;
  Reply root = n.Do("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "veldrosind\n");
  ExpectReplyHeaders(root);
  Reply missing = n.Do("GET", "/localapi/v0/no-such-route");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  ExpectReplyHeaders(missing);
  // ServeHTTP itself has no method check, so the 405 is the route's own reply, and the headers set
  // beforehand must survive it.
  Reply refused = n.Do("DELETE", "/localapi/v0/prefs");
  EXPECT_EQ(refused.status, 405);
  ExpectReplyHeaders(refused);
}

// The request is wrong in two ways, with no backend and with an Origin header. The 500 shows that
// the backend is checked first, and that this reply goes out before the headers are set.
TEST(FrameTest, NoBackend) {
  vdtest::LocalAPINode n;
  n.handler.b = nullptr;
  Reply r = n.Do("GET", "/", "", [](http::Request& req) { req.header.Set("Origin", "x"); });
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "server has no local backend\n");
  EXPECT_FALSE(r.header.Has("Veldrosin-Version"));
}

// The method alone decides what is logged, not the route: a GET of logout leaves no line, while a
// POST of the same path does.
TEST(FrameTest, StateChangingRequestsAreLogged) {
  vdtest::LocalAPINode n;
  (void)n.Do("GET", "/localapi/v0/prefs");
  (void)n.Do("GET", "/localapi/v0/logout");
  EXPECT_FALSE(n.log.Has("localapi: [GET]"));
  (void)n.Do("POST", "/localapi/v0/logout");
  EXPECT_TRUE(n.log.Has("localapi: [POST] /localapi/v0/logout"));
}

// Lookup rules, shown with a prefix name and an exact name with a '/' of
// this test's own beside the core table.
TEST(LookupTest, PrefixAndExactNames) {
  // A second registration of a name stops the process, so running this test again in the same
  // process, as with gtest_repeat, would die without the flag.
  static std::once_flag once;
  std::call_once(once, [] {
    Register("test-prefix/", [](Handler&, http::ResponseWriter&, http::Request&) {});
    Register("test/exact", [](Handler&, http::ResponseWriter&, http::Request&) {});
  });
  // "prefs" has no trailing slash and matches only itself, so "prefs/" and "prefs/more" find
  // nothing. "test-prefix/" covers whatever follows it but not the name without its slash.
  // "test/exact" is an exact name that contains a slash: "test/other" falls back to "test/", which
  // is not registered, and finds nothing.
  struct Case {
    const char* path;
    const char* label;  // nullptr: no route
  } cases[] = {
      {"/", "/"},
      {"/localapi/v0/prefs", "/localapi/v0/prefs"},
      {"/localapi/v0/prefs/", nullptr},
      {"/localapi/v0/prefs/more", nullptr},
      {"/localapi/v0/", nullptr},
      {"/localapi/v0", nullptr},
      {"/localapi/v1/prefs", nullptr},
      {"/prefs", nullptr},
      {"/localapi/v0/test-prefix/", "/localapi/v0/test-prefix/"},
      {"/localapi/v0/test-prefix/some/id", "/localapi/v0/test-prefix/"},
      {"/localapi/v0/test-prefix", nullptr},
      {"/localapi/v0/test/exact", "/localapi/v0/test/exact"},
      {"/localapi/v0/test/other", nullptr},
      {"/localapi/v0/test/", nullptr},
      {"/localapi/v0/profiles", nullptr},
      {"/localapi/v0/profiles/", "/localapi/v0/profiles/"},
      {"/localapi/v0/profiles/current", "/localapi/v0/profiles/"},
      {"/localapi/v0/update/check", "/localapi/v0/update/check"},
      {"/localapi/v0/update/", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<Route> r = handlerForPath(c.path);
    if (c.label == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.path;
    } else {
      ASSERT_TRUE(r.has_value()) << c.path;
      // For a prefix route the label is the registered name, so ".../test-prefix/some/id" is
      // labelled ".../test-prefix/".
      EXPECT_EQ(r->label, c.label) << c.path;
    }
  }
}

// Checks only that these names are present; a route added to the table but not listed here does
// not make it fail. The trailing slash in "profiles/" matters, since Registered compares the exact
// name.
TEST(LookupTest, TheBuiltRoutesAreRegistered) {
  for (const char* name : {
           "status", "watch-ipn-bus", "resume-ipn-bus", "start", "login-interactive", "logout", "reset-auth",
           "shutdown", "prefs", "check-prefs", "profiles/", "set-use-exit-node-enabled", "suggest-exit-node",
           "whois", "peer-by-id", "user-profile", "ping", "derpmap", "dns-config", "dns-osconfig", "dns-query",
           "cert-domains", "services", "update/check", "check-so-mark-in-use", "serve-config", "reload-config",
           "appc-route-info", "check-ip-forwarding", "check-udp-gro-forwarding", "set-udp-gro-forwarding",
           "drive/fileserver-address", "drive/shares",
           "set-dns", "vka/affected-sigs", "vka/cosign-recovery-aum", "vka/disable", "vka/force-local-disable",
           "vka/generate-recovery-aum", "vka/init", "vka/log", "vka/modify", "vka/sign", "vka/status",
           "vka/submit-recovery-aum", "vka/verify-deeplink", "vka/wrap-preauth-key"}) {
    EXPECT_TRUE(Registered(name)) << name;
  }
}

// Asks the table and then the server, because the two answer different questions. Registered looks
// for the exact name, so false for "ping/x" would not rule out a prefix route "ping/"; the 404
// does. The empty name requests the bare "/localapi/v0/", which handlerForPath refuses before it
// searches.
TEST(LookupTest, UnbuiltRoutesAnswer404) {
  vdtest::LocalAPINode n;
  const char* names[] = {
      // Registered by their own subsystems.
      "cert/example.com", "cert-status/example.com",
      // Near the names that are registered, and the bare prefix.
      "profiles", "update", "update/", "whois/", "ping/x", "",
  };
  for (const char* name : names) {
    EXPECT_FALSE(Registered(name)) << name;
    Reply r = n.Do("POST", std::string("/localapi/v0/") + name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, "404 page not found\n") << name;
  }
}

TEST(LookupDeathTest, ADuplicateNameStopsTheProcess) {
  // The statement runs in a child process, so the table of the test process stays as it was.
  // Register loads the core routes first, which is why "prefs" is already taken even if no other
  // test has run.
  EXPECT_DEATH(Register("prefs", [](Handler&, http::ResponseWriter&, http::Request&) {}),
               "duplicate LocalAPI handler registration: prefs");
}

TEST(RequestValuesTest, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  // The match is exact, with no trimming and no general case folding, so " true" and "tRUE" are
  // refused although "true" and "TRUE" are accepted.
  for (const char* x : {"", "yes", "tRUE", " true", "2"}) EXPECT_EQ(ParseBool(x), std::nullopt) << x;
}

// Both the body and the query supply "name", so the value Get returns tells which came first. The
// body counts only when method and content type both fit: POST with JSON and GET with the form
// type each fall back to the query.
TEST(RequestValuesTest, TheFormBodyComesBeforeTheQuery) {
  struct Case {
    const char* method;
    const char* content_type;
    const char* want;
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded", "body"},
      {"PATCH", "application/x-www-form-urlencoded; charset=utf-8", "body"},
      {"POST", "application/json", "query"},
      {"GET", "application/x-www-form-urlencoded", "query"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.method = c.method;
    // "only" appears in the query alone, which shows that query values are added even when a form
    // body was read.
    r.url.raw_query = "name=query&only=q";
    r.header.Set("Content-Type", c.content_type);
    r.body = http::StringBody("name=body");
    http::Values form = Form(r);
    EXPECT_EQ(form.Get("name"), c.want) << c.method << " " << c.content_type;
    EXPECT_EQ(form.Get("only"), "q");
    // A missing name gives an empty string, so Get alone cannot tell it from an empty value.
    EXPECT_EQ(form.Get("absent"), "");
  }
}

}  // namespace
}  // namespace vd::localapi
