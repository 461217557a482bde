// Login URLs: recording the URL the control client reports, showing it to
// the caller who asked for an interactive login (or to everyone), and
// refusing URLs that could send a user somewhere the control server did not
// mean. Also the control server's client-update notices: the latest
// version, and the veldnet's default for applying updates.

#include "feature/feature.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"
#include "platform/http/url.h"
#include "platform/log/bug.h"

namespace vd::ipnlocal {

namespace {

// A stored URL older than this is not shown again: the control server
// forgets it after a week.
constexpr platform::Duration kAuthURLReuse = 167 * platform::Hour;

// The domain every URL of the default control servers lies under.
constexpr std::string_view kMakerDomain = "veldrosin.net";

std::string actorName(const std::shared_ptr<const ipnauth::Actor>& actor) {
  if (!actor) return "";
  auto name = actor->Username();
  return name.ok() ? *name : std::string();
}

}  // namespace

void LocalBackend::setAuthURLLocked(const std::string& url) {
  if (url.empty()) {
    authURL.clear();
    authURLTime = platform::Time();
    authActor = nullptr;
    return;
  }
  // The same URL again is shown only to a caller still waiting for it.
  bool show = true;
  if (url == authURL) {
    show = authActor != nullptr;
  } else {
    authURL = url;
    authURLTime = clock.Now();
  }
  std::shared_ptr<const ipnauth::Actor> actor = std::move(authActor);
  authActor = nullptr;
  if (show) popBrowserAuthNowLocked(url, keyExpired, actor);
}

void LocalBackend::popBrowserAuthNowLocked(const std::string& url, bool key_expired,
                                           const std::shared_ptr<const ipnauth::Actor>& actor) {
  logf("popBrowserAuthNow(%q): url=%v, key-expired=%v", actorName(actor), !url.empty(), key_expired);
  // A node whose key expired carries no traffic until the login completes
  // or the key is extended.
  if (key_expired) {
    logf("blockEngineUpdates(%v)", true);
    blocked = true;
    stopEngineAndWaitLocked();
    if (state == ipn::State::Running) enterStateLocked(ipn::State::Starting);
  }
  if (!validPopBrowserURLLocked(url)) return;
  ipn::Notify n;
  n.BrowseToURL = url;
  sendToLocked(std::move(n), toNotificationTarget(actor.get()));
}

bool LocalBackend::validPopBrowserURLLocked(const std::string& url) {
  if (url.empty()) return false;
  auto u = platform::http::ParseURL(url);
  if (!u.ok()) return false;
  const ipn::PrefsView prefs = pm->CurrentPrefs();
  const std::string control = prefs.valid() ? prefs.get()->ControlURLOrDefault(*polc) : std::string(ipn::kDefaultControlURL);
  if (control == ipn::kDefaultControlURL || control == ipn::kDefaultLoginURL) {
    const std::string host = u->Hostname();
    const std::string dotted = "." + std::string(kMakerDomain);
    if (host != kMakerDomain && !host.ends_with(dotted)) return false;
  }
  if (u->scheme == "https") return true;
  if (u->scheme == "http") return control.starts_with("http://");
  return false;
}

platform::Error LocalBackend::StartLoginInteractiveAs(const platform::Context&,
                                                      std::shared_ptr<const ipnauth::Actor> actor) {
  if (health.IsUnhealthy(ipn::StateStoreHealth())) {
    return platform::NewError("cannot log in when state store is unhealthy");
  }
  backendLock lock(mu);
  if (!cc) return platform::NewError("no controlclient");
  const bool reuse = !authURL.empty() && clock.Since(authURLTime) < kAuthURLReuse;
  if (!reuse) authActor = actor;
  logf("StartLoginInteractiveAs(%q): url=%v", actorName(actor), reuse);
  if (reuse) {
    popBrowserAuthNowLocked(authURL, keyExpired, actor);
  } else {
    cc->Login(loginFlags | controlclient::LoginInteractive);
  }
  return {};
}

void LocalBackend::tellClientToBrowseToURL(const std::string& url) {
  backendLock lock(mu);
  if (validPopBrowserURLLocked(url)) {
    ipn::Notify n;
    n.BrowseToURL = url;
    sendLocked(std::move(n));
  }
}

void LocalBackend::onClientVersion(const veldcfg::ClientVersion& v) {
  backendLock lock(mu);
  auto cv = std::make_shared<const veldcfg::ClientVersion>(v);
  lastClientVersion = cv;
  health.SetLatestVersion(cv);
  const ipn::PrefsView prefs = pm->CurrentPrefs();
  if (prefs.valid() && prefs.get()->AutoUpdate.Check) {
    ipn::Notify n;
    n.ClientVersion = std::make_shared<veldcfg::ClientVersion>(v);
    sendLocked(std::move(n));
  }
}

void LocalBackend::onVeldnetDefaultAutoUpdate(bool value) {
  backendLock lock(mu);
  const ipn::PrefsView prefs = pm->CurrentPrefs();
  if (!prefs.valid()) {
    platform::log::Bug(logf, "ipnlocal.autoUpdate.noPrefs", ": received veldnet default auto-update callback but current prefs are nil");
    return;
  }
  // An earlier default, or the user's own choice, stays.
  if (prefs.get()->AutoUpdate.Apply.Get().second) return;
  if (value && hostinfo && hostinfo->Container.EqualBool(true)) return;
  if (!feature::CanAutoUpdate()) return;
  logf("using veldnet default auto-update setting: %v", value);
  ipn::MaskedPrefs mp;
  mp.AutoUpdateSet.ApplySet = true;
  mp.Prefs.AutoUpdate.Apply.Set(value);
  if (auto r = editPrefsLocked(ipnauth::Unrestricted(), mp); !r.ok()) {
    logf("failed to apply veldnet-wide default for auto-updates (%v): %v", value, r.error());
  }
}

}  // namespace vd::ipnlocal
