// Start: settles the preferences, builds the host record, loads the machine
// key, creates a new control client, starts a login when the node is known
// to be logged in, and lets the state machine pick the state.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "control/controlclient/auto.h"
#include "envknob/envknob.h"
#include "ipn/conffile/conffile.h"
#include "hostinfo/hostinfo.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/machinekey.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/notify.h"
#include "ipn/ipnlocal/package.h"
#include "ipn/ipnlocal/profiles.h"
#include "platform/fmt/fmt.h"
#include "platform/http/server.h"
#include "platform/strings/strings.h"
#include "types/logger/json.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::ipnlocal {

namespace {

// The backend as the control client's pinger: control's peer pings run as
// the backend's own. Holds the backend weakly, as the client may outlive
// it by a moment.
class backendPinger final : public controlclient::Pinger {
 public:
  explicit backendPinger(std::weak_ptr<LocalBackend> b) : b_(std::move(b)) {}
  platform::Result<ipnstate::PingResult> Ping(const platform::Context& ctx, platform::net::Addr ip,
                                             const std::string& typ, int size) override {
    // The strong reference taken here keeps the backend alive until the ping returns. Once the
    // backend is gone, lock() yields null and the ping fails with an error.
    auto b = b_.lock();
    if (!b) return platform::NewError("backend shut down");
    return b->Ping(ctx, ip, typ, size);
  }

 private:
  const std::weak_ptr<LocalBackend> b_;
};

// What a control client's Shutdown option calls: the functions the
// extensions returned when they were told of that client, filled in once
// the client exists.
class shutdownFuncs {
 public:
  void Set(std::vector<std::function<void()>> fns) {
    platform::MutexLock lock(mu_);
    fns_ = std::move(fns);
  }
  // Copies the list under mu_ and calls the functions after releasing it, so a slow one, or one
  // that leads back to Set, does not block on mu_. A Run before Set finds an empty list and does
  // nothing. The list is not cleared, so a second Run calls the functions again.
  void Run() {
    std::vector<std::function<void()>> fns;
    {
      platform::MutexLock lock(mu_);
      fns = fns_;
    }
    for (const auto& f : fns) f();
  }

 private:
  platform::Mutex mu_;
  std::vector<std::function<void()>> fns_ GUARDED_BY(mu_);
};

// The auth key a configuration file names by "file:<path>": the file's
// contents without surrounding white space.
platform::Result<std::string> readAuthKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Errorf("open %s: %s", path, std::strerror(errno));
  std::stringstream s;
  s << in.rdbuf();
  // The file stream is tested, not s: inserting from an empty file sets the failbit of s, but that
  // is no read error and gives an empty key.
  if (in.bad()) return platform::Errorf("read %s: %s", path, std::strerror(errno));
  return std::string(platform::strings::TrimSpace(s.str()));
}

}  // namespace

// The generator startLocked falls back on when none is set. It turns the concrete client into a
// pointer to the interface and passes a failure on unchanged.
ControlClientGen defaultControlClientGen() {
  return [](const controlclient::Options& opts) -> platform::Result<std::shared_ptr<controlclient::Client>> {
    auto c = controlclient::Auto::New(opts);
    if (!c.ok()) return c.error();
    return std::shared_ptr<controlclient::Client>(std::move(*c));
  };
}

platform::Error LocalBackend::Start(const ipn::Options& opts) {
  const deadlockCheckScope check(CheckDeadlocks());
  DisconnectControl();
  backendLock lock(mu);
  return startLocked(opts);
}

// Needs mu held. An error before resetControlClientLocked leaves the old client installed; an
// error after it returns with no client installed.
platform::Error LocalBackend::startLocked(const ipn::Options& opts) {
  logf("Start");
  const logger::Logf slogf = logger::WithPrefix(logf, "Start: ");
  if (!started) {
    started = true;
    extHost->Init();
  }

  // Whatever the way out, the client removed below is shut down off mu.
  std::shared_ptr<controlclient::Client> prev_cc;
  // Declared after prev_cc, so its destructor runs first, while the reference is still valid. On a
  // return before the old client is removed it passes a null pointer.
  struct ShutdownPrevious {
    LocalBackend* b;
    std::shared_ptr<controlclient::Client>& cc;
    ~ShutdownPrevious() { b->shutdownControlClientAsync(std::move(cc)); }
  } shutdown_previous{this, prev_cc};

  // Checked before the old client, the host record and the state are touched, so refused
  // preferences change none of them.
  if (opts.UpdatePrefs) {
    if (platform::Error err = checkPrefsLocked(*opts.UpdatePrefs)) return err;
  }

  // The caller's key wins, then the configuration file's, then the system policy's, which is asked
  // only when there is no configuration file. A running node takes neither of the last two.
  std::string auth_key = opts.AuthKey;
  if (state != ipn::State::Running && conf && auth_key.empty() && conf->Parsed.AuthKey) {
    // "file:" names a file that holds the key.
    auth_key = *conf->Parsed.AuthKey;
    // "file:/run/key" loses its first five characters and /run/key is read. A file that can't be
    // read fails the start.
    if (auth_key.starts_with("file:")) {
      auto key = readAuthKeyFile(auth_key.substr(5));
      if (!key.ok()) return platform::Errorf("error reading config file authKey: %w", key.error());
      auth_key = *std::move(key);
    }
  }
  if (state != ipn::State::Running && !conf && auth_key.empty()) {
    auto [policy_key, err] = polc->GetString("AuthKey", "");
    if (!err && !policy_key.empty()) {
      // With login profiles present, the policy key is used only in state NeedsLogin; without
      // profiles, in any state but Running. The log line below gives the key's length, not the
      // key.
      if (!pm->allProfilesFor(pm->CurrentUserID()).empty() && state != ipn::State::NeedsLogin) {
        slogf("not setting opts.AuthKey from syspolicy; login profiles exist, state=%v", ipn::String(state));
      } else {
        slogf("setting opts.AuthKey by syspolicy, len=%v", policy_key.size());
        auth_key = std::string(platform::strings::TrimSpace(policy_key));
      }
    }
  }

  auto hi = std::make_shared<veldcfg::Hostinfo>(hostinfo::New());
  if (conf && conf->Parsed.Hostname) hi->Hostname = *conf->Parsed.Hostname;
  hi->BackendLogID = backendLogID.String();
  hi->FrontendLogID = opts.FrontendLogID;
  hi->Userspace = opt::Bool::NewBool(sys.IsNetstack());
  hi->UserspaceRouter = opt::Bool::NewBool(sys.IsNetstackRouter() || sys.IsNetstack());
  hi->AppConnector = opt::Bool::NewBool(appConnector != nullptr);
  hi->StateEncrypted = opt::Bool::NewBool(false);
  logger::JSON(slogf, 1, "Hostinfo", *hi);

  prev_cc = resetControlClientLocked();
  // The new record starts from hostinfo::New(), so the services already known must be carried over
  // from the old one before it is replaced.
  if (hostinfo) hi->Services = hostinfo->Services;
  hostinfo = hi;

  // Must stay below the auth key choice, which tests the state the node had before this start.
  setStateLocked(ipn::State::NoState);

  std::vector<std::string> reasons;
  auto prefs = std::make_shared<ipn::Prefs>();
  if (opts.UpdatePrefs) {
    *prefs = opts.UpdatePrefs->Clone();
    reasons.push_back("opts.UpdatePrefs");
  } else {
    *prefs = pm->CurrentPrefs().get()->Clone();
  }
  resetAlwaysOnOverrideLocked();
  if (reconcilePrefsLocked(*prefs)) reasons.push_back("reconcilePrefsLocked");
  const ipn::Prefs* current = pm->CurrentPrefs().get();
  // The login state comes from the current profile, whatever Persist the caller's preferences
  // carry; without one there it becomes null. The clone lets the attestation step below change it
  // without touching the profile's copy.
  prefs->Persist = current && current->Persist ? std::make_shared<persist::Persist>(current->Persist->Clone()) : nullptr;

  if (hardwareAttested.load()) {
    if (auto [hook, ok] = HookAttestationKey().GetOk(); ok) {
      auto [made, err] = hook(prefs->Persist.get(), slogf);
      if (err) slogf("failed to populate attestation key from TPM: %v", err);
      if (made) reasons.push_back("newKey");
    }
  } else if (prefs->Persist && !prefs->Persist->AttestationKey.IsZero()) {
    // Without hardware attestation a key left in the login state is dropped, and the added reason
    // has the removal saved below.
    prefs->Persist->AttestationKey = persist::AttestationKeyRef();
    reasons.push_back("removeAttestationKey");
  }

  // Shares the object with prefs, so changes to the preferences belong above this line, where a
  // reason can still trigger the save.
  const ipn::PrefsView settled{std::shared_ptr<const ipn::Prefs>(prefs)};
  if (!reasons.empty()) {
    slogf("updated prefs: %v, reason: %v", prefs->Pretty(), reasons);
    if (platform::Error err = pm->SetPrefs(settled, currentNode()->NetworkProfile())) {
      slogf("failed to save updated and reconciled prefs (but still using updated prefs in memory): %v", err);
    }
  }

  setAtomicValuesFromPrefsLocked(settled);
  updateNoSNATExitNodeWarning(settled);

  // Comes before the client is made, so a bad machine key ends the start without one. A node that
  // doesn't want to run skips this step.
  if (prefs->WantRunning) {
    if (platform::Error err = initMachineKeyLocked()) return platform::Errorf("initMachineKeyLocked: %w", err);
  }

  const bool logged_out = prefs->LoggedOut;
  slogf("serverMode=%v", prefs->ForceDaemon);
  {
    // Edits a copy and then swaps the pointer, so whoever holds the earlier record doesn't see it
    // change.
    auto applied = std::make_shared<veldcfg::Hostinfo>(*hostinfo);
    applyPrefsToHostinfoLocked(*applied, settled);
    hostinfo = applied;
  }
  updateWarnSync(settled);

  if (envknob::BoolDefaultTrue("VD_USE_CACHED_NETMAP")) {
    if (std::shared_ptr<const netmap::NetworkMap> nm = loadDiskCacheLocked()) {
      slogf("loaded netmap from disk cache; %d peers", nm->Peers.size());
      if (nm->SelfNode.valid()) sys.ControlKnobs()->UpdateFromNodeAttributes(nm->SelfNode.get()->CapMap);
      // The cached map goes through the same status path as a logged-in report from control,
      // before the new client exists.
      controlclient::Status st;
      st.NetMap = nm;
      st.LoggedIn = true;
      setControlClientStatusLocked(st);
    }
  }

  if (!ccGen) ccGen = defaultControlClientGen();
  // The client needs its Shutdown option when it is built, but the extensions can be told of it
  // only afterwards. Both sides share this object: the option runs it, and Set fills it in below.
  auto shutdown_fns = std::make_shared<shutdownFuncs>();
  controlclient::Options cc_opts = controlClientOptionsLocked(settled, auth_key);
  cc_opts.Shutdown = [shutdown_fns] { shutdown_fns->Run(); };
  auto made = ccGen(cc_opts);
  if (!made.ok()) return made.error();
  std::shared_ptr<controlclient::Client> client = *made;
  shutdown_fns->Set(extHost->NotifyNewControlClient(*client, pm->CurrentProfile()));
  setControlClientLocked(client);

  const std::vector<veldcfg::Endpoint> eps = endpoints;
  // A new client knows nothing of endpoints found earlier, so they are handed over now.
  if (!eps.empty()) client->UpdateEndpoints(eps);
  // A failure here is only logged; the start goes on.
  if (platform::Error err = initVKALocked()) logf("Start: initVKALocked: %v", err);
  client->SetVKAHead(vkaHeadTextLocked());

  slogf("Backend: logs: be:%v fe:%v", backendLogID.String(), opts.FrontendLogID);
  ipn::Notify n;
  n.Prefs = stripKeysFromPrefs(settled);
  sendLocked(std::move(n));

  // A node that is registered, or one that a configuration file wants
  // running, logs in without a user's action.
  if (!logged_out && (hasNodeKeyLocked() || (conf && prefs->WantRunning))) client->Login(loginFlags);
  // Runs after the login request. The start itself only reset the state to NoState; leaving it is
  // decided here.
  stateMachineLocked();
  return {};
}

controlclient::Options LocalBackend::controlClientOptionsLocked(const ipn::PrefsView& prefs,
                                                                const std::string& auth_key) {
  controlclient::Options o;
  const ipn::Prefs& p = *prefs.get();
  // A clone, so the client works on its own login state; without a Persist the option keeps its
  // default.
  if (p.Persist) o.Persist = p.Persist->Clone();
  o.GetMachinePrivateKey = createGetMachinePrivateKeyFunc();
  o.ServerURL = p.ControlURLOrDefault(*polc);
  o.AuthKey = auth_key;
  o.Veldnet = p.Veldnet;
  o.Hostinfo = hostInfoWithServicesLocked();
  if (conn) o.DiscoPublicKey = conn->DiscoPublicKey();
  if (sys.PolicyClient.IsSet()) o.PolicyClient = sys.PolicyClient.Get();
  o.Logf = logger::WithPrefix(logf, "control: ");
  if (sys.IsNetstackRouter() || sys.IsNetstack()) o.DebugFlags.push_back("netstack");
  for (const std::string& f : getControlDebugFlags()) o.DebugFlags.push_back(f);
  o.HealthTracker = health;
  o.ControlKnobs = sys.ControlKnobs();
  o.Bus = bus;
  o.SkipStartForTests = false;
  o.StartPaused = shouldPauseControlClientLocked(prefs);
  // The observer takes no reference to the backend, and the pinger and callbacks below hold it
  // weakly, so the client doesn't keep the backend alive.
  o.Observer = this;
  o.DialPlan = dialPlan;
  o.Dialer = dialer;
  o.Pinger = std::make_shared<backendPinger>(weak_from_this());
  o.PopBrowserURL = [weak = weak_from_this()](const std::string& url) {
    if (auto b = weak.lock()) b->tellClientToBrowseToURL(url);
  };
  o.C2NHandler = [weak = weak_from_this()](platform::http::ResponseWriter& w, platform::http::Request& r) {
    // The strong reference lasts for the whole request; a request that comes after the backend is
    // gone gets a 503.
    if (auto b = weak.lock()) return b->handleC2N(w, r);
    platform::http::ErrorReply(w, "node shutting down", 503);
  };
  return o;
}

}  // namespace vd::ipnlocal
