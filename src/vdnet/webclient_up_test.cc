// The web client's login API over a real embedded node: "/api/up" with an
// auth key logs a node that waits for an interactive login in to the test
// control server, which takes the key without an interactive step, and
// answers once the node is Running.

#include <gtest/gtest.h>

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
  vdtest::LogLines log, userLog;
  Server s;
  s.Dir = dir.Path("web-up");
  s.Hostname = "web-up";
  s.ControlURL = control.URL();
  s.Logf = log.Logf();
  s.UserLogf = userLog.Logf();
  s.SystemDial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
    return platform::net::Dial(ctx, network, addr);
  };
  ASSERT_FALSE(s.Start()) << userLog.All();
  auto [deadline, cancel] = platform::WithTimeout(platform::Background(), 120 * Second);
  const platform::Context ctx = deadline;

  // Without a key the node starts an interactive login. Once its URL is
  // pending, no later notification of it can be taken for the answer.
  std::string pending;
  ASSERT_TRUE(vdtest::WaitUntil(
      [&] {
        auto st = s.LocalClient().Status(ctx, "?peers=false");
        if (st.ok()) pending = st->AuthURL;
        return !pending.empty();
      },
      60 * Second))
      << log.All();

  web::ServerOpts o;
  o.Mode = std::string(web::kLoginServerMode);
  // The node server owns its client and outlives the web server.
  o.LocalClient = std::shared_ptr<local::Client>(std::shared_ptr<void>(), &s.LocalClient());
  o.Logf = [&log](const std::string& line) { log.Logf()("%s", line); };
  auto ws = web::NewServer(std::move(o));
  ASSERT_TRUE(ws.ok()) << ws.error().Message();

  auto r = web::webtest::MakeRequest("POST", "/api/up", "nas.local", "192.168.1.5:5000",
                                     R"({"AuthKey":"key-1","Reauthenticate":true})");
  r.header.Set("Sec-Fetch-Site", "same-origin");
  r.ctx = ctx;
  platform::http::ResponseRecorder w;
  (*ws)->ServeHTTP(w, r);
  // Not the pending URL: the node came up.
  EXPECT_EQ(w.Code(), 200) << w.Body() << log.All();
  EXPECT_EQ(w.Body(), "{}");

  auto after = s.LocalClient().Status(ctx, "?peers=false");
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(after->BackendState, "Running");
  EXPECT_FALSE(after->VeldrosinIPs.empty());

  (*ws)->Shutdown();
  EXPECT_FALSE(s.Close());
  control.Close();
  relay.Close();
}

}  // namespace
}  // namespace vd::vdnet
