// The embedded node server's test fixture: the test relay and the test
// control server up, and nodes that log into them, each in its own
// directory, over loopback.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/dial.h"
#include "platform/sync/mutex.h"
#include "vdnet/server.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/testcontrol/control.h"
#include "vdtest/testderp/server.h"

namespace vd::vdnet {

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(relay.Start());
    veldcfg::DERPMap dm = relay.DERPMap(900);
    for (auto& [id, region] : dm.Regions) {
      for (auto& n : region->Nodes) n->InsecureForTests = true;  // the relay's throw-away authority
    }
    control.SetDERPMap(dm);
    control.AddAuthKey("key-1", control.AddUser("alice"));
    ASSERT_FALSE(control.Start());
  }
  void TearDown() override {
    for (auto& s : servers) (void)s->Close();  // a server closed by the test only says so again
    servers.clear();
    control.Close();
    relay.Close();
  }

  // A server in its own directory under dir, logging into the test
  // control server.
  Server& NewServer(const std::string& name, std::string auth_key = "key-1") {
    auto s = std::make_unique<Server>();
    s->Dir = dir.Path(name);
    s->Hostname = name;
    s->AuthKey = std::move(auth_key);
    s->ControlURL = control.URL();
    s->Logf = log.Logf();
    s->UserLogf = userLog.Logf();
    // The test's peers are on loopback, which the default-route binding
    // would not reach.
    s->SystemDial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
      return platform::net::Dial(ctx, network, addr);
    };
    servers.push_back(std::move(s));
    return *servers.back();
  }

  // Thread-safe: tests call it from the threads they start.
  static platform::Context Deadline(platform::Duration d = 60 * platform::Second) {
    static platform::Mutex mu;
    static std::vector<platform::CancelFunc> cancels;  // under mu; released with the process
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), d);
    platform::MutexLock lock(mu);
    cancels.push_back(cancel);
    return ctx;
  }

  vdtest::TempDir dir;
  vdtest::LogLines log, userLog;
  testderp::Server relay;
  testcontrol::Control control;
  std::vector<std::unique_ptr<Server>> servers;
};

}  // namespace vd::vdnet
