// The exit-node health feature over a real peer transport: the selected
// exit node's endpoint is sent to and heartbeats on the transport's fake
// clock, its disco pings go to a socket that never answers, and the
// transport's reports reach the monitor through the feature's slots. The
// reports carry instants of the same fake clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <mutex>

#include "feature/exitnodehealth/exitnodehealth.h"
#include "feature/exitnodehealth/exitnodehealth_testing.h"
#include "health/health.h"
#include "platform/net/dial.h"
#include "util/eventbus/bus.h"
#include "vdtest/policyclient/test_client.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::feature::exitnodehealth {
namespace {

using platform::Second;

TEST(ExitNodeOverTransport, ASilentExitNodeRaisesItsWarning) {
  // The transport's slots lead to this feature; the program's start
  // registers it once.
  static std::once_flag once;
  std::call_once(once, [] { Register(); });
  rozivodod::transportFixture f;
  const platform::Time start = f.clock->Now();
  const TimeSource fake{
      .now = [c = f.clock, start] { return mono::Time(mono::kOffset + c->Now().Sub(start).Nanoseconds()); },
      .wall = [start](mono::Time t) { return start.Add(t.Sub(mono::Time(mono::kOffset))); },
  };
  rozivodod::Options o = f.options();
  o.TestOnlyMonoNow = fake.now;
  auto made = rozivodod::NewConn(o);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<rozivodod::Transport> c = *made;
  ASSERT_FALSE(c->SetPrivateKey(rozivodod::newNodeKey()));

  // The exit node's one candidate: a socket that reads nothing.
  auto silent = platform::net::ListenConfig{}.ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(silent.ok());
  veldcfg::Node exit = ExitNode("nExit", "exit.example");
  exit.ID = veldcfg::NodeID(5);
  exit.Endpoints.push_back((*silent)->LocalAddr().IPPort());
  c->setNetworkMapInternal(veldcfg::NodeView(), {platform::json::NewView(veldcfg::Node(exit))}, false);
  rozivodod::endpointPtr ep;
  {
    platform::MutexLock l(c->mu());
    ep = c->peerMapLocked().endpointForNodeKey(exit.Key);
  }
  ASSERT_TRUE(ep);

  // Closed on every way out, or the tracker's bus task outlives the test.
  struct closeBus {
    std::shared_ptr<eventbus::Bus> bus = eventbus::New();
    ~closeBus() { bus->Close(); }
  } b;
  health::Tracker tracker = health::NewTracker(b.bus, f.clock);
  vdtest::TestPolicyClient polc;
  Inputs in;
  in.logf = logger::DiscardLogf();
  in.health = tracker;
  in.polc = &polc;
  in.conn = c.get();
  in.clock = fake;
  extension ext(std::move(in));
  FakeHost host;
  ASSERT_FALSE(ext.Init(host));
  host.SetPeers({exit});
  for (const auto& h : host.hooks.NetworkConfiguredChange) h(true);
  for (const auto& h : host.hooks.BackendStateChange) h(ipn::State::Running);
  host.SetPrefs(PrefsFor("nExit"));
  for (const auto& h : host.hooks.OnPeerUpdate) h();

  // Traffic to the exit node every 3 s (a WireGuard message each time);
  // its heartbeats ping the silent socket and every ping times out.
  std::vector<uint8_t> msg(16 + 32, 0);
  msg[16] = 4;
  std::vector<std::span<uint8_t>> bufs = {msg};
  const auto unresponsive = [&] { return tracker.IsUnhealthy(unresponsiveWarnable()); };
  platform::Duration sent{};
  for (; sent < 57 * Second; sent += 3 * Second) {
    (void)ep->send(0, bufs, 16, false);
    f.clock->Advance(3 * Second);
    ASSERT_FALSE(unresponsive()) << "after " << sent.Seconds() << " s";
  }
  EXPECT_FALSE(ext.Monitor()->Responsiveness().checked.IsZero()) << "the transport's reports reached the monitor";
  EXPECT_TRUE(ext.Monitor()->Responsiveness().lastResponse.IsZero());
  for (int i = 0; i < 3 && !unresponsive(); ++i) {
    (void)ep->send(0, bufs, 16, false);
    f.clock->Advance(3 * Second);
  }
  ASSERT_TRUE(unresponsive()) << "60 s of heartbeats without a pong";
  const health::State st = tracker.CurrentState();
  const auto w = st.Warnings.find("exit-node-unresponsive");
  ASSERT_NE(w, st.Warnings.end());
  EXPECT_NE(w->second.Text.find("exit.example"), std::string::npos) << w->second.Text;

  (void)ext.Shutdown();
  EXPECT_FALSE(c->Close());
}

}  // namespace
}  // namespace vd::feature::exitnodehealth
