// What the backend benchmarks share: a node registry over the fake engine
// and peer transport with an in-memory state store, a control client that
// takes every call and keeps nothing, and a backend over a stored login.
#pragma once

#include <memory>
#include <string>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/store/mem/mem.h"
#include "net/netmon/monitor.h"
#include "net/vddial/vddial.h"
#include "quiet_client.h"
#include "vdtest/engine/fake_engine.h"
#include "vdtest/rozivodod/fake_conn.h"

namespace vd::benchipnlocal {

// The registry and a backend over a profile saved by an earlier login.
struct BenchNode {
  BenchNode() : sys(vdd::NewSystem()), closer{sys->Bus.Get()} {
    dialer->SetNetMon(netmon::Monitor::NewStatic());
    sys->Set(std::shared_ptr<wgengine::Engine>(engine));
    sys->Set(std::shared_ptr<rozivodod::Conn>(conn));
    sys->Set(std::shared_ptr<ipn::StateStore>(store));
    sys->Set(dialer);
  }

  // The error's text, or empty with b set (started when start is true).
  std::string MakeBackend(bool start) {
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = true;
    p.LoggedOut = false;
    p.Persist = std::make_shared<persist::Persist>();
    p.Persist->PrivateNodeKey = key::NewNode();
    p.Persist->NodeID = veldcfg::StableNodeID("nBench");
    p.Persist->UserProfile.ID = veldcfg::UserID{1};
    p.Persist->UserProfile.LoginName = "bench@example.com";
    auto pm = ipnlocal::profileManager::newProfileManagerWithGOOS(store, logger::DiscardLogf(), health::Tracker(), "");
    if (!pm.ok() || (*pm)->SetPrefs(platform::json::NewView(p.Clone()), ipn::NetworkProfile{})) {
      return "seeding the profile failed";
    }
    auto made = ipnlocal::LocalBackend::NewLocalBackend(logger::DiscardLogf(), logid::PublicID(), *sys,
                                                        ipnlocal::LoginLocalBackendOSNeutral);
    if (!made.ok()) return made.error().Message();
    b = *made;
    b->SetControlClientGenForTest([this](const controlclient::Options&) {
      return platform::Result<std::shared_ptr<controlclient::Client>>(client);
    });
    if (!start) return {};
    platform::Error err = b->Start(ipn::Options{});
    return err ? err.Message() : std::string();
  }

  ~BenchNode() {
    if (b) b->Shutdown();
  }

  std::unique_ptr<vdd::System> sys;
  // Closing the bus on the way out ends its pump and the health tracker's
  // task, which the process would otherwise wait for at exit.
  struct BusCloser {
    std::shared_ptr<eventbus::Bus> bus;
    ~BusCloser() { bus->Close(); }
  } closer;
  std::shared_ptr<store::mem::Store> store = std::make_shared<store::mem::Store>();
  std::shared_ptr<vddial::Dialer> dialer = std::make_shared<vddial::Dialer>();
  std::shared_ptr<vdtest::FakeEngine> engine = std::make_shared<vdtest::FakeEngine>();
  std::shared_ptr<vdtest::FakeConn> conn = std::make_shared<vdtest::FakeConn>();
  std::shared_ptr<QuietClient> client = std::make_shared<QuietClient>();
  std::shared_ptr<ipnlocal::LocalBackend> b;
};

}  // namespace vd::benchipnlocal
