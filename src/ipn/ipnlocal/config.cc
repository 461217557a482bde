// The node configuration file in the backend: applied at construction when
// the registry carries one, read again and applied on request, with its
// static endpoints handed to the peer transport when they change.

#include "ipn/conf.h"
#include "ipn/conffile/conffile.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::ipnlocal {

namespace {

// Absent and empty lists differ.
bool sameEndpoints(const json::List<platform::net::AddrPort>& a, const json::List<platform::net::AddrPort>& b) {
  return a.IsNil() == b.IsNil() && a.vec() == b.vec();
}

}  // namespace

std::pair<bool, platform::Error> LocalBackend::ReloadConfig() {
  backendLock lock(mu);
  if (!conf) return {false, {}};
  auto loaded = conffile::Load(conf->Path);
  if (!loaded.ok()) return {false, loaded.error()};
  if (platform::Error err = setConfigLocked(std::make_shared<const conffile::Config>(*std::move(loaded)))) {
    return {false, platform::Errorf("error setting config: %w", err)};
  }
  return {true, {}};
}

platform::Error LocalBackend::initPrefsFromConfig(std::shared_ptr<const conffile::Config> c) {
  // Construction: nothing else reaches the backend yet, but the profile
  // manager is still read under mu.
  backendLock lock(mu);
  ipn::Prefs p = pm->CurrentPrefs().get()->Clone();
  auto edit = ipn::ConfigVAlpha::ToPrefs(&c->Parsed);
  if (!edit.ok()) return platform::Errorf("error parsing config to prefs: %w", edit.error());
  ipn::ApplyEdits(&p, *edit);
  if (platform::Error err = pm->SetPrefs(json::NewView(std::move(p)), ipn::NetworkProfile{})) return err;
  updateWarnSync(pm->CurrentPrefs());
  setStaticEndpointsFromConfigLocked(*c);
  conf = std::move(c);
  return {};
}

platform::Error LocalBackend::setConfigLocked(std::shared_ptr<const conffile::Config> c) {
  auto p = std::make_shared<ipn::Prefs>(pm->CurrentPrefs().get()->Clone());
  auto edit = ipn::ConfigVAlpha::ToPrefs(&c->Parsed);
  if (!edit.ok()) return platform::Errorf("error parsing config to prefs: %w", edit.error());
  ipn::ApplyEdits(p.get(), *edit);
  setStaticEndpointsFromConfigLocked(*c);
  // The full preference path: stored, put in force, told to watchers.
  auto committed = setPrefsLocked(std::move(p));
  if (!committed.ok()) return committed.error();
  conf = std::move(c);
  return {};
}

void LocalBackend::setStaticEndpointsFromConfigLocked(const conffile::Config& c) {
  const json::List<platform::net::AddrPort>& next = c.Parsed.StaticEndpoints;
  if (next.IsNil() && (!conf || conf->Parsed.StaticEndpoints.IsNil())) return;
  const bool hand_over = conf ? !sameEndpoints(conf->Parsed.StaticEndpoints, next) : !next.empty();
  if (!hand_over) return;
  if (!conn) {
    platform::log::Bug(logf, "ipnlocal.ReloadConfig.noTransport", "ReloadConfig: RozivOdod not set");
    return;
  }
  conn->SetStaticEndpoints(next.vec());
}

}  // namespace vd::ipnlocal
