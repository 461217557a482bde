// Proxy support end to end: with HTTPS_PROXY naming a proxy that demands
// Basic authorisation, the node's control dial (the key fetch and the
// Noise upgrade) and a relay connection pass the proxy, and no line the
// process logs carries the credentials. The test servers are reached by
// host names the proxy maps to loopback, as loopback is never proxied.
//
// A binary of its own: the proxy hooks and the environment's proxies are
// set once per process. The environment below sets both before any test.
#include "feature/useproxy/useproxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "control/controlclient/auto.h"
#include "control/controlclient/testing.h"
#include "derp/derphttp/derphttp_test_util.h"
#include "feature/hooks.h"
#include "platform/log/log.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/connectproxy/connect_proxy.h"
#include "vdtest/testcontrol/control.h"
#include "vdtest/testderp/server.h"
#include "vdtest/wait/wait_until.h"

namespace vd::useproxy {
namespace {

using vdtest::WaitUntil;

// The process's log lines, kept.
std::mutex log_mu;
std::vector<std::string> log_lines;

std::vector<std::string> LogLines() {
  std::lock_guard<std::mutex> l(log_mu);
  return log_lines;
}
size_t LogCount(const std::string& part) {
  size_t n = 0;
  for (const std::string& l : LogLines()) n += l.find(part) != std::string::npos;
  return n;
}

vdtest::ConnectProxy* proxy = nullptr;

class ProxyEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::log::SetOutput([](std::string_view line) {
      std::lock_guard<std::mutex> l(log_mu);
      log_lines.emplace_back(line);
    });
    proxy = new vdtest::ConnectProxy("node", "s3cret-pass");
    proxy->Map("control.test", "127.0.0.1");
    proxy->Map("derp.test", "127.0.0.1");
    ASSERT_FALSE(proxy->Start());
    for (const char* v : {"HTTP_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(v);
    setenv("HTTPS_PROXY", proxy->URL(true).c_str(), 1);
    Register();
    ASSERT_TRUE(feature::HookProxyFromEnvironment().IsSet());
  }
  void TearDown() override {
    delete proxy;
    platform::log::SetOutput(nullptr);
  }
};
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProxyEnvironment);

// No log line holds the password or the credentials' encoding.
void ExpectNoCredentialsLogged() {
  const std::string encoded = proxy->WantAuth().substr(std::string("Basic ").size());
  for (const std::string& l : LogLines()) {
    EXPECT_EQ(l.find("s3cret-pass"), std::string::npos) << l;
    EXPECT_EQ(l.find(encoded), std::string::npos) << l;
  }
}

TEST(UseProxy, TheControlDialPassesTheProxy) {
  vdtest::TestCA ca("Control CA");
  testcontrol::Options so;
  so.tls_cert = ca.Issue({"control.test"}).cert;
  testcontrol::Control control(so);
  control.AddAuthKey("key-1", control.AddUser("alice"));
  ASSERT_FALSE(control.Start());
  const std::string target = "control.test:" + control.server().HTTPSPort();

  controlclient::testing::Observer obs;
  controlclient::Options o = controlclient::testing::NodeOptions("https://" + target, "proxied");
  o.AuthKey = "key-1";
  o.ExtraRootCAs = ca.Pool();
  o.Observer = &obs;
  auto c = controlclient::Auto::New(o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (*c)->Login(controlclient::LoginDefault);
  auto mapped = obs.WaitStatus([](const controlclient::Status& s) { return s.LoggedIn && s.NetMap; });
  (*c)->Shutdown();
  ASSERT_TRUE(mapped) << "logged in through the proxy";

  // The key fetch and the upgrade each tunnelled, with the credentials.
  size_t tunnels = 0;
  for (const auto& k : proxy->Connects()) {
    if (k.target != target) continue;
    EXPECT_EQ(k.auth, proxy->WantAuth());
    EXPECT_EQ(k.status, 200);
    ++tunnels;
  }
  EXPECT_GE(tunnels, 2u);
  EXPECT_EQ(control.server().Handshakes(), 1);
  const std::string redacted = "http://node:xxxxx@" + proxy->HostPort();
  EXPECT_EQ(LogCount("vdhttpproxy: using proxy \"" + redacted + "\" for URL: "), 1u) << "announced once";
  EXPECT_GE(LogCount("vdhttpproxy: CONNECT response from " + redacted + " for target \"" + target +
                     "\" (auth \"Basic ...(" + std::to_string(proxy->WantAuth().size()) +
                     " total bytes)\"): 200 Connection established"),
            tunnels);
  ExpectNoCredentialsLogged();
}

TEST(UseProxy, TheRelayClientPassesTheProxy) {
  vdtest::TestCA ca("Relay CA");
  const vdtest::Issued leaf = ca.Issue({"derp.test"});
  testderp::Options ro;
  ro.leaf_cert_pem = leaf.cert_pem;
  ro.leaf_key_pem = leaf.key_pem;
  testderp::Server relay(ro);
  ASSERT_FALSE(relay.Start());
  auto region = derphttp::testing::RegionOf(relay, true);
  auto node = std::make_shared<veldcfg::DERPNode>(*region->Nodes[0]);
  node->HostName = "derp.test";
  node->IPv4.clear();
  region->Nodes = platform::json::List<std::shared_ptr<veldcfg::DERPNode>>({node});
  derphttp::testing::Node n = derphttp::testing::NewNode(relay, true, region);
  n.client->TLSConfig->root_cas = ca.Pool();
  const size_t before = proxy->Connects().size();
  ASSERT_FALSE(n.client->Connect(platform::Background()));
  EXPECT_TRUE(WaitUntil([&] { return derphttp::testing::HasClient(relay, n.Key()); }));
  const auto connects = proxy->Connects();
  ASSERT_EQ(connects.size(), before + 1);
  EXPECT_EQ(connects.back().target, "derp.test:" + std::to_string(relay.HTTPSPort()));
  EXPECT_EQ(connects.back().auth, proxy->WantAuth());
  EXPECT_EQ(connects.back().status, 200);
  ExpectNoCredentialsLogged();
}

// A target on loopback never goes through the proxy.
TEST(UseProxy, LoopbackIsNeverProxied) {
  const auto lookup = feature::HookProxyFromEnvironment().GetOrNil();
  for (const char* url : {"https://127.0.0.1:443/", "https://localhost/", "https://[::1]:8443/"}) {
    platform::http::Request r;
    r.url = *platform::http::ParseURL(url);
    auto p = lookup(r);
    ASSERT_TRUE(p.ok()) << url;
    EXPECT_FALSE(*p) << url;
  }
}

}  // namespace
}  // namespace vd::useproxy
