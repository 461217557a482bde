// An accepted preference edit (goal: the backend's mutex held at most
// 50 µs): a logged-in node with its control client, a fake engine and an
// in-memory state store changes its host name, which commits the whole
// preference set: host record, profile store, control client, data plane.
// EditPrefsAs holds the mutex from its first check to its last
// notification, so the time of one call bounds the time the mutex is held.
#include <benchmark/benchmark.h>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/store/mem/mem.h"
#include "net/netmon/monitor.h"
#include "net/vddial/vddial.h"
#include "vdtest/engine/fake_engine.h"
#include "vdtest/rozivodod/fake_conn.h"

#include "quiet_client.h"

namespace {

using namespace vd;

using benchipnlocal::QuietClient;

void BM_AcceptedEdit(benchmark::State& state) {
  auto sys = vdd::NewSystem();
  // Closing the bus on the way out ends its pump and the health tracker's
  // task, which the process would otherwise wait for at exit.
  struct BusCloser {
    std::shared_ptr<eventbus::Bus> bus;
    ~BusCloser() { bus->Close(); }
  } closer{sys->Bus.Get()};
  auto store = std::make_shared<store::mem::Store>();
  auto dialer = std::make_shared<vddial::Dialer>();
  dialer->SetNetMon(netmon::Monitor::NewStatic());
  sys->Set(std::shared_ptr<wgengine::Engine>(std::make_shared<vdtest::FakeEngine>()));
  sys->Set(std::shared_ptr<rozivodod::Conn>(std::make_shared<vdtest::FakeConn>()));
  sys->Set(std::shared_ptr<ipn::StateStore>(store));
  sys->Set(dialer);

  // A profile saved by an earlier login.
  ipn::Prefs p = ipn::NewPrefs();
  p.WantRunning = true;
  p.LoggedOut = false;
  p.Persist = std::make_shared<persist::Persist>();
  p.Persist->PrivateNodeKey = key::NewNode();
  p.Persist->NodeID = veldcfg::StableNodeID("nBench");
  p.Persist->UserProfile.ID = veldcfg::UserID{1};
  p.Persist->UserProfile.LoginName = "bench@example.com";
  {
    auto pm = ipnlocal::profileManager::newProfileManagerWithGOOS(store, logger::DiscardLogf(), health::Tracker(), "");
    if (!pm.ok() || (*pm)->SetPrefs(platform::json::NewView(p.Clone()), ipn::NetworkProfile{})) {
      state.SkipWithError("seeding the profile failed");
      return;
    }
  }

  auto made = ipnlocal::LocalBackend::NewLocalBackend(logger::DiscardLogf(), logid::PublicID(), *sys,
                                                      ipnlocal::LoginLocalBackendOSNeutral);
  if (!made.ok()) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  std::shared_ptr<ipnlocal::LocalBackend> b = *made;
  b->SetControlClientGenForTest([](const controlclient::Options&) {
    return platform::Result<std::shared_ptr<controlclient::Client>>(std::make_shared<QuietClient>());
  });
  if (platform::Error err = b->Start(ipn::Options{})) {
    state.SkipWithError(err.Message().c_str());
    return;
  }

  ipn::MaskedPrefs edits[2];
  for (int i = 0; i < 2; ++i) {
    edits[i].HostnameSet = true;
    edits[i].Prefs.Hostname = i == 0 ? "bench-a" : "bench-b";
  }
  int i = 0;
  for (auto _ : state) {
    auto r = b->EditPrefsAs(edits[i ^= 1], ipnauth::Unrestricted());
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // Every edit was a change that reached the profile store.
  auto key = store->ReadState("_current-profile");
  auto saved = key.ok() ? store->ReadState(*key) : key;
  if (!saved.ok() || saved->find("\"Hostname\": \"" + edits[i].Prefs.Hostname + "\"") == std::string::npos) {
    state.SkipWithError("edits were not committed");
  }
  b->Shutdown();
}
BENCHMARK(BM_AcceptedEdit);

}  // namespace
