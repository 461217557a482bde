// The detector over an environment, a system lookup and a clock of the
// test's own: which proxy serves a request and who was asked, the
// back-off, the announcement, the authorisation and the CONNECT callbacks,
// and proxies that point at the process itself.
#include "net/vdhttpproxy/vdhttpproxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vdtest/clock/fake_clock.h"
#include "vdtest/loglines/loglines.h"

namespace vd::vdhttpproxy {
namespace {

namespace http = platform::http;
using platform::Error;
using platform::Second;

http::Request RequestFor(const std::string& url) {
  http::Request r;
  r.url = *http::ParseURL(url);
  return r;
}

// A detector over a map of variables, a strict system lookup that counts
// its calls and answers as told, and a fake clock.
struct Harness {
  std::map<std::string, std::string> env;
  int envReads = 0;
  int systemCalls = 0;
  SystemAnswer systemAnswer;
  bool withSystem = true;
  SystemAuthFunc systemAuth;
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  vdtest::LogLines log;
  std::unique_ptr<Detector> d;

  Detector& Make() {
    Options o;
    o.getenv = [this](std::string_view name) {
      ++envReads;
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    o.clock = clock;
    if (withSystem) {
      o.systemProxy = [this](const http::Request&) {
        ++systemCalls;
        return systemAnswer;
      };
    }
    o.systemAuthHeader = systemAuth;
    o.logf = log.Logf();
    d = std::make_unique<Detector>(std::move(o));
    return *d;
  }
  // The proxy's text, "" for none, "error: ..." for an error.
  std::string Proxy(const std::string& url) {
    auto p = d->ProxyFromEnvironment(RequestFor(url));
    if (!p) return "error: " + p.error().Message();
    return *p ? (*p)->String() : "";
  }
};

TEST(Detector, WhoAnswersWhichRequest) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    SystemAnswer system;
    std::string url;
    std::string want;
    int systemCalls;
  };
  const std::map<std::string, std::string> proxies = {{"HTTP_PROXY", "plain.proxy:3128"},
                                                     {"https_proxy", "http://secure.proxy:8080"},
                                                     {"NO_PROXY", "internal.test"}};
  SystemAnswer sysProxy;
  sysProxy.proxy = *http::ParseURL("http://wpad.proxy:80");
  SystemAnswer sysFails;
  sysFails.err = platform::NewError("discovery broke");
  const std::vector<Case> cases = {
      {"the environment wins, the system unasked", proxies, sysProxy, "https://a.test/", "http://secure.proxy:8080", 0},
      {"by the request's scheme", proxies, sysProxy, "http://a.test/", "http://plain.proxy:3128", 0},
      {"loopback is never proxied by the environment", proxies, {}, "https://127.0.0.1:443/", "", 1},
      {"NO_PROXY sends to the system", proxies, sysProxy, "https://internal.test/", "http://wpad.proxy:80", 1},
      {"without variables the system answers", {}, sysProxy, "https://a.test/", "http://wpad.proxy:80", 1},
      {"a failed system lookup means direct", {}, sysFails, "https://a.test/", "", 1},
      {"a system proxy with an error is not used", {}, SystemAnswer{sysProxy.proxy, sysFails.err, false},
       "https://a.test/", "", 1},
      {"an environment proxy that does not parse is the error", {{"HTTPS_PROXY", "socks5://x:1"}}, {},
       "https://a.test/", "error: proxy scheme \"socks5\" not supported", 1},
      {"unless the system has one", {{"HTTPS_PROXY", "socks5://x:1"}}, sysProxy, "https://a.test/",
       "http://wpad.proxy:80", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.env = c.env;
    h.systemAnswer = c.system;
    h.Make();
    EXPECT_EQ(h.Proxy(c.url), c.want);
    EXPECT_EQ(h.systemCalls, c.systemCalls);
  }
}

TEST(Detector, TheEnvironmentIsReadOnce) {
  Harness h;
  h.env = {{"HTTPS_PROXY", "one.proxy:1"}};
  h.Make();
  EXPECT_EQ(h.Proxy("https://a.test/"), "http://one.proxy:1");
  const int reads = h.envReads;
  h.env["HTTPS_PROXY"] = "two.proxy:2";
  EXPECT_EQ(h.Proxy("https://b.test/"), "http://one.proxy:1");
  EXPECT_EQ(h.envReads, reads);
}

TEST(Detector, EachProxyIsAnnouncedOnceWithoutItsPassword) {
  Harness h;
  h.env = {{"HTTPS_PROXY", "http://user:secret@proxy.test:3128"}};
  h.Make();
  EXPECT_EQ(h.Proxy("https://a.test/x"), "http://user:secret@proxy.test:3128");
  EXPECT_EQ(h.Proxy("https://b.test/y"), "http://user:secret@proxy.test:3128");
  EXPECT_EQ(h.log.Lines(), (std::vector<std::string>{
                               "vdhttpproxy: using proxy \"http://user:xxxxx@proxy.test:3128\" for URL: "
                               "\"https://a.test/x\"",
                           }));
}

TEST(Detector, AFailedDiscoveryBacksOffForTenSecondsOrUntilInvalidated) {
  Harness h;
  h.systemAnswer.backOff = true;
  Detector& d = h.Make();
  EXPECT_EQ(h.Proxy("https://a.test/"), "");
  EXPECT_EQ(h.systemCalls, 1);
  h.systemAnswer = {};
  h.systemAnswer.proxy = *http::ParseURL("http://wpad.proxy:80");
  h.clock->Advance(9 * Second);
  EXPECT_EQ(h.Proxy("https://a.test/"), "") << "direct while backing off";
  EXPECT_EQ(h.systemCalls, 1);
  h.clock->Advance(Second);
  EXPECT_EQ(h.Proxy("https://a.test/"), "http://wpad.proxy:80") << "ten seconds later";
  EXPECT_EQ(h.systemCalls, 2);

  h.systemAnswer.backOff = true;
  h.systemAnswer.proxy.reset();
  EXPECT_EQ(h.Proxy("https://a.test/"), "");
  EXPECT_EQ(h.Proxy("https://a.test/"), "");
  EXPECT_EQ(h.systemCalls, 3);
  d.InvalidateCache();
  EXPECT_EQ(h.Proxy("https://a.test/"), "");
  EXPECT_EQ(h.systemCalls, 4) << "invalidated: asked at once";
}

TEST(Detector, GetAuthHeader) {
  struct Case {
    std::string name;
    std::string proxy;
    std::string fake;     // VD_DEBUG_FAKE_PROXY_AUTH
    bool withSystem;
    std::string want;     // "error: ..." for an error
  };
  const std::vector<Case> cases = {
      {"Basic from the URL", "http://alice:open%20sesame@p:1", "", true, "Basic YWxpY2U6b3BlbiBzZXNhbWU="},
      {"an empty password still counts", "http://alice:@p:1", "", true, "Basic YWxpY2U6"},
      {"a user without a password gets nothing", "http://alice@p:1", "", true, ""},
      {"no user: the system's", "http://p:1", "", true, "Negotiate c3lz"},
      {"no user, no system: nothing", "http://p:1", "", false, ""},
      {"the debug value wins", "http://alice:pw@p:1", "Bearer fake", true, "Bearer fake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (!c.fake.empty()) h.env["VD_DEBUG_FAKE_PROXY_AUTH"] = c.fake;
    if (c.withSystem) {
      h.systemAuth = [](const http::URL& p) -> platform::Result<std::string> {
        EXPECT_EQ(p.host, "p:1");
        return std::string("Negotiate c3lz");
      };
    }
    Detector& d = h.Make();
    auto got = d.GetAuthHeader(*http::ParseURL(c.proxy));
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want);
  }
}

TEST(Detector, TheDebugAuthValueIsReadEachTime) {
  Harness h;
  Detector& d = h.Make();
  const http::URL p = *http::ParseURL("http://p:1");
  EXPECT_EQ(*d.GetAuthHeader(p), "");
  h.env["VD_DEBUG_FAKE_PROXY_AUTH"] = "Basic Zm9v";
  EXPECT_EQ(*d.GetAuthHeader(p), "Basic Zm9v");
}

TEST(RedactedAuth, Table) {
  struct Case {
    std::string value, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Basic YWxhZGRpbjpvcGVuc2VzYW1l", "Basic ...(30 total bytes)"},
      {"Negotiate " + std::string(200, 'A'), "Negotiate ...(210 total bytes)"},
      {"opaque-token-without-scheme", "...(27 total bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactedAuth(c.value), c.want) << c.value;
}

TEST(Detector, ConnectCallbacksSendTheAuthorisationAndLogTheAnswer) {
  Harness h;
  h.env["VD_DEBUG_FAKE_PROXY_AUTH"] = "Basic YWxhZGRpbjpvcGVuc2VzYW1l";
  Detector& d = h.Make();
  http::Transport tr;
  d.SetTransportGetProxyConnectHeader(tr);
  ASSERT_TRUE(tr.get_proxy_connect_header && tr.on_proxy_connect_response);
  const http::URL proxy = *http::ParseURL("http://bob:hunter2@proxy.test:3128");
  auto hdr = tr.get_proxy_connect_header(platform::Background(), proxy, "control.test:443");
  ASSERT_TRUE(hdr.ok());
  EXPECT_EQ(hdr->Get("Proxy-Authorization"), "Basic YWxhZGRpbjpvcGVuc2VzYW1l");

  http::Request connect;
  connect.method = "CONNECT";
  connect.url.host = "control.test:443";
  connect.url.opaque_authority = true;
  connect.header = *hdr;
  http::Response answer;
  answer.status_code = 200;
  answer.status = "200 Connection established";
  EXPECT_FALSE(tr.on_proxy_connect_response(platform::Background(), proxy, connect, answer));
  EXPECT_EQ(h.log.Take(), (std::vector<std::string>{
                              "vdhttpproxy: CONNECT response from http://bob:xxxxx@proxy.test:3128 for target "
                              "\"control.test:443\" (auth \"Basic ...(30 total bytes)\"): 200 Connection established",
                          }));

  // A failing system authorisation: logged, and no header.
  Harness failing;
  failing.systemAuth = [](const http::URL&) -> platform::Result<std::string> {
    return platform::NewError("no ticket");
  };
  Detector& fd = failing.Make();
  http::Transport tr2;
  fd.SetTransportGetProxyConnectHeader(tr2);
  auto none = tr2.get_proxy_connect_header(platform::Background(), *http::ParseURL("http://proxy.test:3128"), "x:443");
  ASSERT_TRUE(none.ok()) << "the CONNECT goes on without";
  EXPECT_EQ(none->Get("Proxy-Authorization"), "");
  EXPECT_EQ(failing.log.Lines(), (std::vector<std::string>{
                                     "failed to get proxy Auth header for http://proxy.test:3128; ignoring: no ticket"}));
}

TEST(Detector, SetSelfProxyDropsProxiesThatAreTheProcessItself) {
  struct Case {
    std::string name;
    std::string http, https;
    std::vector<std::string> self;
    std::string wantHTTP, wantHTTPS;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"loopback is localhost on both sides", "127.0.0.1:8080", "[::1]:8443", {"localhost:8080", "127.0.0.1:8443"},
       "", "", {"vdhttpproxy: skipping HTTP_PROXY pointing to self: \"127.0.0.1:8080\"",
               "vdhttpproxy: skipping HTTPS_PROXY pointing to self: \"[::1]:8443\""}},
      {"another port is another listener", "127.0.0.1:8080", "", {"127.0.0.1:8081"}, "http://127.0.0.1:8080", "", {}},
      {"a URL is compared as written", "http://127.0.0.1:8080", "", {"127.0.0.1:8080"}, "http://127.0.0.1:8080", "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.withSystem = false;
    if (!c.http.empty()) h.env["HTTP_PROXY"] = c.http;
    if (!c.https.empty()) h.env["HTTPS_PROXY"] = c.https;
    Detector& d = h.Make();
    d.SetSelfProxy(c.self);
    // The lookup sees the edited settings; a loopback target is never
    // proxied, so ask for a name.
    EXPECT_EQ(h.Proxy("http://a.test/"), c.wantHTTP);
    EXPECT_EQ(h.Proxy("https://a.test/"), c.wantHTTPS);
    std::vector<std::string> lines;
    for (const std::string& l : h.log.Lines()) {
      if (l.find("skipping") != std::string::npos) lines.push_back(l);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace vd::vdhttpproxy
