// The certificate endpoints of a real backend: "cert/" and "cert-status/"
// through the local API's client, and "/tls-cert-status" through the
// backend's control-to-node handler. The feature's hooks are set once per
// process: this binary registers it, endpoints_disabled_test.cc runs with it
// switched off.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "envknob/envknob.h"
#include "feature/acme/acme.h"
#include "feature/acme/cert.h"
#include "feature/acme/certstore.h"
#include "feature/acme/txtlookup.h"
#include "ipn/ipnlocal/c2n.h"
#include "platform/http/message.h"
#include "platform/json/json.h"
#include "vdtest/acme/fake_acme.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/localapi/localapi_node.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::feature::acme {
namespace {

using platform::Hour;
using platform::Second;
using platform::Time;
namespace http = platform::http;

// A namespace-scope initialiser runs before main, so OpenSSL is set up before the first test
// builds a certificate or a backend; the variable exists only to carry the call.
[[maybe_unused]] const int kOpenSSLFirst = OPENSSL_init_ssl(0, nullptr);

// The initialiser of a function-local static runs once per process, so every Node can call this
// and only the first call registers anything.
void RegisterOnce() {
  static const bool once = [] {
    ipnlocal::registerBuiltinC2NRoutes();
    // No look-up of these tests leaves the machine.
    SetACMEDNSServers({platform::net::MustParseAddrPort("127.0.0.1:9")});
    Register();
    return true;
  }();
  (void)once;
}

constexpr std::string_view kDomain = "node.example.veldnet";

// A backend with a state directory, a map granting kDomain, and a knob that
// lets the test authority's chains verify.
struct Node {
  // The members are already built when this body runs, so dir_url and var can be used here. The
  // knob is set before the backend exists, and the state directory is given before the map that
  // grants the domain.
  Node() {
    RegisterOnce();
    envknob::Setenv("VD_DEBUG_ACME_DIRECTORY_URL", dir_url);
    n = std::make_unique<vdtest::LocalAPINode>();
    n->backend->SetVarRoot(var.path());
    auto nm = std::make_shared<netmap::NetworkMap>();
    nm->DNS.CertDomains.push_back(std::string(kDomain));
    n->peer->SetNodeNetMap(nm);
  }
  // This body runs before the members are destroyed. It also undoes the setting of tests that
  // point the knob at their own FakeACME after construction, so the next test does not inherit a
  // directory URL.
  ~Node() { envknob::Setenv("VD_DEBUG_ACME_DIRECTORY_URL", ""); }
  // Writes a certificate valid from nb to na where the backend of this Node looks, and keeps both
  // PEM texts so that tests can compare replies byte for byte. A failed ASSERT leaves only this
  // function, not the calling test.
  void store(Time nb, Time na) {
    vdtest::Issued c = ca.Issue({std::string(kDomain)}, nb, na);
    cert_pem = c.cert_pem;
    key_pem = c.key_pem;
    ASSERT_FALSE(certFileStore(*certDir(var.path())).WriteTLSCertAndKey(std::string(kDomain), c.cert_pem, c.key_pem));
  }
  http::ResponseRecorder c2n(const std::string& target) {
    http::ResponseRecorder rec;
    platform::Result<http::Request> req = http::NewRequest("GET", "http://node" + target);
    EXPECT_TRUE(req.ok());
    // The handler is called directly, with no server to parse a request line, so the target with
    // its query is filled in by hand.
    req->request_uri = target;
    n->backend->handleC2N(rec, *req);
    return rec;
  }

  std::string dir_url = "https://fake-acme.test/dir";
  vdtest::TempDir var{"acme-endpoints"};
  vdtest::TestCA ca;
  std::string cert_pem, key_pem;
  // Declared last and therefore destroyed first: the backend is gone before the temporary
  // directory it keeps its state in.
  std::unique_ptr<vdtest::LocalAPINode> n;
};

TEST(Endpoints, CertificateForms) {
  Node node;
  const Time now = Time::Now();
  // The lifetime is 90 days and an hour, so the two-thirds rule puts renewal about 60 days ahead,
  // and the 720h (30 days) asked for below is less than the 90 days left. The stored text is
  // therefore the expected answer in each successful case.
  node.store(now.Add(-Hour), now.Add(90 * 24 * Hour));
  struct Case {
    std::string query{};
    int want_status;
    std::string want_body{};
  };
  const std::vector<Case> cases = {
      {"", 200, node.cert_pem},
      {"?type=cert", 200, node.cert_pem},
      {"?type=crt", 200, node.cert_pem},
      {"?type=key", 200, node.key_pem},
      {"?type=pair", 200, node.key_pem + node.cert_pem},
      {"?type=der", 400, "invalid type; want \"cert\" (default), \"key\", or \"pair\"\n"},
      {"?min_validity=abc", 400, "invalid validity parameter: time: invalid duration \"abc\"\n"},
      {"?min_validity=720h", 200, node.cert_pem},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    vdtest::Reply r = node.n->Do("GET", "/localapi/v0/cert/" + std::string(kDomain) + k.query);
    EXPECT_EQ(r.status, k.want_status) << r.body;
    EXPECT_EQ(r.body, k.want_body);
    if (k.want_status == 200) {
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain");
    }
  }
  // A name the map does not grant: the refusal's text, 500.
  vdtest::Reply foreign = node.n->Do("GET", "/localapi/v0/cert/other.example.veldnet");
  // The map grants kDomain alone, so another name is refused even though a certificate is stored.
  EXPECT_EQ(foreign.status, 500);
  EXPECT_EQ(foreign.body, "invalid domain \"other.example.veldnet\"; must be one of [\"node.example.veldnet\"]\n");
}

TEST(Endpoints, Permissions) {
  Node node;
  const Time now = Time::Now();
  node.store(now.Add(-Hour), now.Add(90 * 24 * Hour));
  struct Case {
    std::string what{};
    bool read, write, cert;
    int want_cert, want_status;
  };
  // The two endpoints follow different permissions. The last row has no certificate permission and
  // still gets the certificate, so write access is enough for it; the status answers in the rows
  // with read access and refuses in the one without.
  const std::vector<Case> cases = {
      {"read only", true, false, false, 403, 200},
      {"certificates only", false, false, true, 200, 403},
      {"read and write", true, true, false, 200, 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // One handler serves all rows, so all three flags are set each time and nothing carries over
    // from the row before.
    node.n->handler.PermitRead = k.read;
    node.n->handler.PermitWrite = k.write;
    node.n->handler.PermitCert = k.cert;
    vdtest::Reply c = node.n->Do("GET", "/localapi/v0/cert/" + std::string(kDomain));
    EXPECT_EQ(c.status, k.want_cert) << c.body;
    if (k.want_cert == 403) {
      EXPECT_EQ(c.body, "cert access denied\n");
    }
    vdtest::Reply s = node.n->Do("GET", "/localapi/v0/cert-status/" + std::string(kDomain));
    EXPECT_EQ(s.status, k.want_status) << s.body;
    if (k.want_status == 403) {
      EXPECT_EQ(s.body, "cert status access denied\n");
    }
  }
}

TEST(Endpoints, StatusReports) {
  struct Case {
    std::string what{};
    std::optional<std::pair<Time, Time>> stored{};
    std::string want{};  // the JSON, or a prefix of it for the usable one
  };
  // Certificate validity times hold whole seconds. Without cutting the fraction off now, the
  // expected NotBefore and NotAfter could differ from those read back from the stored certificate.
  const Time now = Time::FromUnix(Time::Now().Unix());
  const Time nb = now.Add(-Hour), na = now.Add(90 * 24 * Hour);
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, R"({"Error":"no certificate","Missing":true})"},
      {"expired", std::pair{now.Add(-48 * Hour), now.Add(-Hour)}, R"({"Error":"cert expired","Expired":true})"},
      {"usable", std::pair{nb, na},
       R"({"Valid":true,"NotBefore":")" + platform::FormatRFC3339(nb) + R"(","NotAfter":")" +
           platform::FormatRFC3339(na) + R"("})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new Node per case brings an empty state directory; "nothing stored" depends on that.
    Node node;
    if (k.stored) node.store(k.stored->first, k.stored->second);
    vdtest::Reply r = node.n->Do("GET", "/localapi/v0/cert-status/" + std::string(kDomain));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, k.want + "\n");
    // The control plane's question gets the same report.
    http::ResponseRecorder rec = node.c2n("/tls-cert-status?domain=" + std::string(kDomain));
    EXPECT_EQ(rec.Code(), 200);
    EXPECT_EQ(rec.Body(), k.want + "\n");
  }
  Node node;
  http::ResponseRecorder none = node.c2n("/tls-cert-status");
  EXPECT_EQ(none.Code(), 400);
  EXPECT_EQ(none.Body(), "no 'domain'\n");
}

// The fake authority's renewal window T..T+2h, asked through a real
// backend: asked once, the time kept for later requests; the stored
// certificate keeps being served while the window lies ahead.
TEST(Endpoints, RenewalWindowFromTheAuthority) {
  const Time now = Time::Now();
  // Built before the Node, so the authority outlives the backend that asks it.
  vdtest::FakeACME ca({.window_start = now.Add(24 * Hour), .window_end = now.Add(26 * Hour)});
  SetACMEExtraRootsPEM(ca.RootPEM());
  Node node;
  // This has to follow the Node, whose constructor sets the knob to its own dir_url.
  envknob::Setenv("VD_DEBUG_ACME_DIRECTORY_URL", ca.DirectoryURL());
  node.store(now.Add(-Hour), now.Add(90 * 24 * Hour));
  for (int i = 0; i < 3; ++i) {
    vdtest::Reply r = node.n->Do("GET", "/localapi/v0/cert/" + std::string(kDomain));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, node.cert_pem);
  }
  const std::string leaf = *leafDER(node.cert_pem);
  // Three requests, one question, and it names the stored leaf. The drawn time lies 24 to 26 hours
  // ahead, so no request finds renewal due, and no order is placed.
  EXPECT_EQ(ca.RenewalInfoAsked(), std::vector<std::string>{*pacme::CertificateID(leaf)});
  EXPECT_TRUE(ca.Orders().empty());
  // The extra roots are not part of the Node and its destructor does not reset them, so each test
  // that sets them clears them itself.
  SetACMEExtraRootsPEM("");
}

// An authority's rate limit reaches the caller as 429, with Retry-After
// when the authority gave one.
TEST(Endpoints, RateLimitedIssuance) {
  struct Case {
    std::string retry_after{};
    std::string want_header{};
  };
  for (const Case& k : std::vector<Case>{{"3600", "3600"}, {"", ""}}) {
    SCOPED_TRACE(k.retry_after);
    vdtest::FakeACME ca({.rate_limit_orders = true, .rate_limit_retry_after = k.retry_after});
    SetACMEExtraRootsPEM(ca.RootPEM());
    Node node;
    envknob::Setenv("VD_DEBUG_ACME_DIRECTORY_URL", ca.DirectoryURL());
    // Nothing has been stored, so this request has to order a certificate and runs into the limit.
    vdtest::Reply r = node.n->Do("GET", "/localapi/v0/cert/" + std::string(kDomain));
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_NE(r.body.find("too many certificates issued for this name"), std::string::npos) << r.body;
    EXPECT_EQ(r.header.Get("Retry-After"), k.want_header);
    // One order only: the refusal is passed on to the caller and not retried within the request.
    EXPECT_EQ(ca.Orders().size(), 1u);
    SetACMEExtraRootsPEM("");
  }
  // The delay in whole seconds, the fraction cut off.
  certRateLimitedError e(platform::Duration(3600 * Second.Nanoseconds() + Second.Nanoseconds() / 2),
                         platform::NewError("slow down"));
  // The delay is 3600.5 s, which must come out as "3600".
  vdweb::HTTPError he = e.HTTPStatus();
  EXPECT_EQ(he.Code, 429);
  EXPECT_EQ(he.Msg, "slow down");
  EXPECT_EQ(he.Header.Get("Retry-After"), "3600");
  // Has tells an absent header from an empty one, which the Get comparison above cannot; a zero
  // delay must leave the header out, not send "0".
  EXPECT_FALSE(certRateLimitedError(platform::Duration(), platform::NewError("x")).HTTPStatus().Header.Has("Retry-After"));
}

}  // namespace
}  // namespace vd::feature::acme
