// The web client's login API over a real embedded node: "/api/up" with an
// auth key logs a node that waits for an interactive login in to the test
// control server, which takes the key without an interactive step, and
// answers once the node is Running, whether a login URL is pending or the
// node has none.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "client/local/local.h"
#include "client/web/testing.h"
#include "client/web/web.h"
#include "platform/net/dial.h"
#include "vdnet/server.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/testcontrol/control.h"
#include "vdtest/testderp/server.h"
#include "vdtest/wait/wait_until.h"

namespace vd::vdnet {
namespace {

using platform::Second;

// A node of its own, started (its login under way) with auth_key, and a
// login-mode web server over its local API.
struct WebNode {
  vdtest::LogLines log, userLog;
  Server s;
  std::shared_ptr<web::Server> ws;

  WebNode(const vdtest::TempDir& dir, const std::string& name, const std::string& control_url,
          const std::string& auth_key) {
    s.Dir = dir.Path(name);
    s.Hostname = name;
    s.ControlURL = control_url;
    s.AuthKey = auth_key;
    s.Logf = log.Logf();
    s.UserLogf = userLog.Logf();
    s.SystemDial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
      return platform::net::Dial(ctx, network, addr);
    };
    EXPECT_FALSE(s.Start()) << userLog.All();
    web::ServerOpts o;
    o.Mode = std::string(web::kLoginServerMode);
    // The node server owns its client and outlives the web server.
    o.LocalClient = std::shared_ptr<local::Client>(std::shared_ptr<void>(), &s.LocalClient());
    o.Logf = [this](const std::string& line) { log.Logf()("%s", line); };
    auto made = web::NewServer(std::move(o));
    EXPECT_TRUE(made.ok()) << made.error().Message();
    if (made.ok()) ws = std::move(*made);
  }
  ~WebNode() {
    if (ws) ws->Shutdown();
    EXPECT_FALSE(s.Close());
  }

  // Waits until pred holds of the node's status; the test fails after a
  // minute.
  void WaitFor(const platform::Context& ctx, const std::function<bool(const ipnstate::Status&)>& pred) {
    EXPECT_TRUE(vdtest::WaitUntil(
        [&] {
          auto st = s.LocalClient().Status(ctx, "?peers=false");
          return st.ok() && pred(*st);
        },
        60 * Second))
        << log.All();
  }

  // POST /api/up with body answers {} (not a login URL) and the node runs.
  void UpRuns(const platform::Context& ctx, const std::string& body) {
    ASSERT_TRUE(ws);
    auto r = web::webtest::MakeRequest("POST", "/api/up", "nas.local", "192.168.1.5:5000", body);
    r.header.Set("Sec-Fetch-Site", "same-origin");
    r.ctx = ctx;
    platform::http::ResponseRecorder w;
    ws->ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), 200) << w.Body() << log.All();
    EXPECT_EQ(w.Body(), "{}");
    auto after = s.LocalClient().Status(ctx, "?peers=false");
    ASSERT_TRUE(after.ok()) << after.error().Message();
    EXPECT_EQ(after->BackendState, "Running");
    EXPECT_FALSE(after->VeldrosinIPs.empty());
  }
};

TEST(WebClientUp, AnAuthKeyBringsTheNodeToRunning) {
  testderp::Server relay;
  ASSERT_FALSE(relay.Start());
  veldcfg::DERPMap dm = relay.DERPMap(900);
  for (auto& [id, region] : dm.Regions) {
    for (auto& n : region->Nodes) n->InsecureForTests = true;  // the relay's throw-away authority
  }
  testcontrol::Control control;
  control.SetDERPMap(dm);
  control.AddAuthKey("key-1", control.AddUser("alice"));
  ASSERT_FALSE(control.Start());
  vdtest::TempDir dir;
  auto [deadline, cancel] = platform::WithTimeout(platform::Background(), 120 * Second);
  const platform::Context ctx = deadline;

  {
    // Without a key the node starts an interactive login. A pending URL is
    // the answer unless the login is asked for anew, which then takes the
    // key without an interactive step.
    WebNode n(dir, "web-up", control.URL(), "");
    n.WaitFor(ctx, [](const ipnstate::Status& st) { return !st.AuthURL.empty(); });
    n.UpRuns(ctx, R"({"AuthKey":"key-1","Reauthenticate":true})");
  }
  {
    // The node's first control server never answers: it needs a login and
    // has no URL. Given the right server and key, its start alone would not
    // log it in (it holds no node key), so the login API also asks for the
    // login.
    auto silent = platform::net::Listen("tcp", "127.0.0.1:0");  // connects, never accepted
    ASSERT_TRUE(silent.ok()) << silent.error().Message();
    WebNode n(dir, "web-key", "http://" + (*silent)->Addr().String(), "");
    n.WaitFor(ctx, [&](const ipnstate::Status& st) {
      return st.BackendState == "NeedsLogin" && st.AuthURL.empty() &&
             n.log.All().find("direct.TryLogin") != std::string::npos;
    });
    n.UpRuns(ctx, R"({"AuthKey":"key-1","ControlURL":")" + control.URL() + R"("})");
  }
  control.Close();
  relay.Close();
}

}  // namespace
}  // namespace vd::vdnet
