// The backend's web management server against the test control server:
// when it may exist, that first connections share it, its shut-down, and
// the session checks it sends over the Noise channel.

#include <gtest/gtest.h>

#include <thread>

#include "ipn/ipnauth/ipnauth.h"
#include "net/memnet/memnet.h"
#include "platform/net/dial.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/testcontrol/control.h"

namespace vd::ipnlocal {
namespace {

using vdtest::WaitUntil;

class WebClientTest : public BackendTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(control.Start());
    control.AddAuthKey("key-1", control.AddUser("alice"));
    PrepareForControl(node);
    Make();
    b->SetControlClientGenForTest(defaultControlClientGen());
    // These tests reach no local API: the server's calls fail at once.
    auto lc = std::make_shared<local::Client>();
    lc->Transport = [](const platform::Context&, platform::http::Request&) -> platform::Result<platform::http::Response> {
      return platform::NewError("no local API in this test");
    };
    b->ConfigureWebClient(lc);
  }
  void TearDown() override {
    BackendTest::TearDown();
    control.Close();
  }
  // Logs in with the auth key and waits for the first network map.
  void LogIn() {
    ASSERT_FALSE(StartWithAuthKey(*b, control.URL()));
    ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), nullptr));
    ASSERT_TRUE(WaitUntil([&] { return peer->WebClientAllowed(); }));
  }
  key::NodePublic NodeKey() { return b->unsanitizedPersist()->PrivateNodeKey.Public(); }
  int64_t SelfID() { return control.NodeByKey(NodeKey())->ID.v; }

  testcontrol::Control control;
};

TEST_F(WebClientTest, NotBeforeTheFirstMap) {
  auto srv = b->WebClientGetOrInit();
  ASSERT_FALSE(srv);
  EXPECT_EQ(srv.error().Message(), "web client not enabled for this device");
  // The connection handler fails the same way and leaves the connection to
  // its caller.
  auto [a, z] = memnet::NewConn("webclient", 4096);
  EXPECT_EQ(b->HandleWebClientConn(std::move(a)).Message(), "web client not enabled for this device");
  EXPECT_FALSE(log.Has("webClientGetOrInit: initializing web ui"));
}

TEST_F(WebClientTest, FirstConnectionsShareOneServerUntilShutDown) {
  LogIn();
  std::shared_ptr<web::Server> got[2];
  std::thread t1([&] { got[0] = *b->WebClientGetOrInit(); });
  std::thread t2([&] { got[1] = *b->WebClientGetOrInit(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0]->mode(), "manage");
  EXPECT_EQ(log.Count("webClientGetOrInit: initializing web ui"), 1);
  EXPECT_EQ(log.Count("webClientGetOrInit: started web ui"), 1);

  b->WebClientShutdown();
  EXPECT_EQ(log.Count("WebClientShutdown: shut down web ui"), 1);
  EXPECT_EQ(log.Count("web.Server: shutting down"), 1);
  auto next = b->WebClientGetOrInit();
  ASSERT_TRUE(next);
  EXPECT_NE(*next, got[0]);
  EXPECT_EQ(log.Count("webClientGetOrInit: initializing web ui"), 2);
  // A second shut-down with no server logs nothing more.
  b->WebClientShutdown();
  b->WebClientShutdown();
  EXPECT_EQ(log.Count("WebClientShutdown: shut down web ui"), 2);
}

TEST_F(WebClientTest, ControlTakesThePermissionAway) {
  LogIn();
  ASSERT_TRUE(b->WebClientGetOrInit());
  veldcfg::NodeCapMap caps;
  caps[veldcfg::NodeCapability("disable-web-client")] = {};
  control.SetNodeCapMap(NodeKey(), caps);
  ASSERT_TRUE(WaitUntil([&] { return log.Has("WebClientShutdown: shut down web ui"); }));
  EXPECT_FALSE(peer->WebClientAllowed());
  auto srv = b->WebClientGetOrInit();
  ASSERT_FALSE(srv);
  EXPECT_EQ(srv.error().Message(), "web client not enabled for this device");
}

TEST_F(WebClientTest, SessionChecksOverTheNoiseChannel) {
  auto early = b->DoWebClientNoiseRequest(platform::Background(), "", veldcfg::NodeID(5));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "[unexpected] no self node");

  LogIn();
  const std::string self = std::to_string(SelfID());
  auto init = b->DoWebClientNoiseRequest(platform::Background(), "", veldcfg::NodeID(5));
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_EQ(init->ID, "webauth-1");
  EXPECT_EQ(init->URL, "https://login.example/webclient/webauth-1");
  EXPECT_FALSE(init->Complete);

  // The wait is a long poll that ends when the user confirms.
  platform::Result<veldcfg::WebClientAuthResponse> waited = platform::NewError("not yet");
  std::thread waiter([&] { waited = b->DoWebClientNoiseRequest(platform::Background(), "abc", veldcfg::NodeID(5)); });
  ASSERT_TRUE(WaitUntil([&] { return control.WebClientRequests().size() == 2; }));
  control.CompleteWebClientAuth("abc");
  waiter.join();
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_TRUE(waited->Complete);
  EXPECT_EQ(waited->ID, "abc");
  EXPECT_EQ(control.WebClientRequests(), (std::vector<std::string>{"/machine/webclient/init/5/to/" + self,
                                                                   "/machine/webclient/wait/5/to/" + self + "/abc"}));

  control.AnswerNext("/machine/webclient/", 403, "not your node");
  auto refused = b->DoWebClientNoiseRequest(platform::Background(), "", veldcfg::NodeID(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "failed request: not your node");
}

// What one request over a connection the TCP handler took for dst answers:
// the status line.
std::string StatusLineThrough(LocalBackend& b, const std::string& dst) {
  auto [handler, opts] =
      b.TCPHandlerForDst(platform::net::MustParseAddrPort("100.64.0.9:40000"), platform::net::MustParseAddrPort(dst));
  if (!handler) return "no handler";
  auto [client, server] = memnet::NewConn("webclient", 64 << 10);
  std::thread serve([h = std::move(handler), c = std::move(server)]() mutable { (void)h(std::move(c)); });
  const std::string req = "GET /ok HTTP/1.1\r\nHost: 100.100.100.100\r\nConnection: close\r\n\r\n";
  (void)client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  std::string got;
  uint8_t buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    auto r = client->Read(buf);
    got.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) break;
  }
  (void)client->Close();
  serve.join();
  return got.substr(0, got.find("\r\n"));
}

// Port 80 of the service address is the web client once it is allowed
// (its liveness probe answers 204), the plain page before (which has no
// such path and refuses nothing but methods).
TEST_F(WebClientTest, PortEightyOfTheServiceAddress) {
  EXPECT_EQ(StatusLineThrough(*b, "100.100.100.100:80"), "HTTP/1.1 200 OK");
  LogIn();
  EXPECT_EQ(StatusLineThrough(*b, "100.100.100.100:80"), "HTTP/1.1 204 No Content");
  EXPECT_EQ(StatusLineThrough(*b, "[fd7a:115c:a1e0::53]:80"), "HTTP/1.1 204 No Content");
  // Port 5252 of the node's own address needs the preference.
  auto self = control.NodeByKey(NodeKey());
  ASSERT_TRUE(self && !self->Addresses.empty());
  const std::string own = self->Addresses.front().Address().String() + ":5252";
  EXPECT_EQ(StatusLineThrough(*b, own), "no handler");
  ipn::MaskedPrefs edit;
  edit.RunWebClientSet = true;
  edit.Prefs.RunWebClient = true;
  ASSERT_TRUE(b->EditPrefsAs(edit, ipnauth::Unrestricted()).ok());
  EXPECT_EQ(StatusLineThrough(*b, own), "HTTP/1.1 204 No Content");
}

}  // namespace
}  // namespace vd::ipnlocal
