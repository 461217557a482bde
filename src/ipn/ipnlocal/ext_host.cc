/*
 * Creates extensions from definitions, initialises them once, passes profile changes and new
 * control clients to their hooks, and runs backend operations on a work queue. newExtensionHost
 * fills the lookup maps; Init puts the extensions whose own Init succeeds on the active list, then
 * releases the operations held back until that point. Shutdown uses up the one initialisation,
 * raises a flag that the notification methods test on entry, stops the queue and shuts the active
 * extensions down. These paths share state under mu_, which is released before hooks or an
 * extension's Init or Shutdown run.
 */
#include "ipn/ipnlocal/ext_host.h"

#include "ipn/ipnlocal/notify.h"
#include "ipn/ipnlocal/profiles.h"
#include "platform/context/context.h"
#include "platform/demangle/demangle.h"
#include "platform/fmt/fmt.h"
#include "util/testenv/testenv.h"

namespace vd::ipnlocal {

namespace {

// Applies outside tests; under test the wait in Shutdown has no deadline.
constexpr platform::Duration kWorkQueueShutdownTimeout = 5 * platform::Second;

}  // namespace

// Members are initialised in declaration order, and logf_ is declared before backendLogf_, so logf
// is wrapped with the prefix before it is moved from.
ExtensionHost::ExtensionHost(logger::Logf logf, Backend* b)
    : b_(b),
      logf_(logger::WithPrefix(logf, "ipnext: ")),
      backendLogf_(std::move(logf)),
      currentProfile_(json::NewView(ipn::LoginProfile{})),
      currentPrefs_(defaultPrefs()) {}

platform::Result<std::shared_ptr<ExtensionHost>> ExtensionHost::newExtensionHost(
    logger::Logf logf, Backend* b, const std::vector<ipnext::Definition>* defs) {
  std::shared_ptr<ExtensionHost> h(new ExtensionHost(std::move(logf), b));
  // A null defs and an empty list differ: the empty list gives a host without extensions.
  const std::vector<ipnext::Definition>& list = defs != nullptr ? *defs : ipnext::Extensions();
  // Declared after h, so that on an error return the lock is released before the host, and the
  // mutex in it, is destroyed.
  platform::MutexLock lock(h->mu_);
  for (const ipnext::Definition& d : list) {
    // Extensions log with the backend's own function: their lines carry
    // their own prefixes, not the host's.
    auto made = d.MakeExtension(h->backendLogf_, *b);
    if (!made.ok()) {
      if (platform::Is(made.error(), ipnext::ErrSkipExtension)) {
        h->logf_("%q: %v", d.Name(), made.error());
        continue;
      }
      return platform::Errorf("failed to create %q extension: %v", d.Name(), made.error());
    }
    // The maps and the active list hold plain pointers; allExtensions_ owns the objects, which
    // stay in place when that vector grows.
    ipnext::Extension* ext = made->get();
    h->allExtensions_.push_back(std::move(*made));
    const std::string name = ext->Name();
    if (h->extensionsByName_.contains(name)) return platform::Errorf("duplicate extension name %q", name);
    h->extensionsByName_[name] = ext;
    // typeid of the dereferenced pointer gives the concrete type, the same key GetExt looks up, so
    // asking for a base class finds nothing.
    const std::type_index t(typeid(*ext));
    if (h->extByType_.contains(t) && dynamic_cast<PermitsDoubleRegister*>(ext) == nullptr) {
      return platform::Errorf("duplicate extension type %s", platform::DynamicTypeName(*ext));
    }
    // For a permitted double registration the later extension replaces the earlier one here, while
    // both stay in the name map.
    h->extByType_[t] = ext;
  }
  return h;
}

// A concurrent caller waits until the running initialisation ends. An extension must call neither
// Init nor Shutdown from its own Init, since both go through initOnce_.
void ExtensionHost::Init() {
  std::call_once(initOnce_, [this] { doInit(); });
}

void ExtensionHost::doInit() {
  // Sets the flag on both ways out of doInit. Being declared first it is destroyed last, after the
  // held-back work is on the queue and mu_ is released.
  struct MarkDone {
    std::atomic<bool>& done;
    ~MarkDone() { done.store(true); }
  } mark{initDone_};

  std::string names;
  for (const auto& ext : allExtensions_) {
    // Runs without mu_, so an extension may look up others by name here. FindMatchingExtension
    // shows it just those initialised before it.
    platform::Error err = ext->Init(*this);
    if (platform::Is(err, ipnext::ErrSkipExtension)) {
      logf_("%q: %v", ext->Name(), err);
      continue;
    }
    if (err) {
      logf_("%q init failed: %v", ext->Name(), err);
      continue;
    }
    platform::MutexLock lock(mu_);
    activeExtensions_.push_back(ext.get());
    if (!names.empty()) names += ", ";
    names += ext->Name();
  }
  logf_("active extensions: %v", names);

  // The batch is queued under mu_: an operation requested by another task
  // once initialized_ reads true must land behind it, or it would run
  // before operations that were requested earlier.
  platform::MutexLock lock(mu_);
  std::vector<BackendOp> ops;
  ops.swap(postInitWorkQueue_);
  initialized_.store(true);
  if (ops.empty()) return;
  workQueue_.Add([this, ops = std::move(ops)] {
    for (const BackendOp& op : ops) op(*b_);
  });
}

void ExtensionHost::enqueueBackendOperation(BackendOp op) {
  // Stops at the request, where the caller is still on the stack; an empty function would
  // otherwise throw on the queue's task.
  if (!op) platform::Fatal("nil backend operation");
  platform::MutexLock lock(mu_);
  if (!initialized_.load()) {
    postInitWorkQueue_.push_back(std::move(op));
    return;
  }
  workQueue_.Add([this, op = std::move(op)] { op(*b_); });
}

void ExtensionHost::Shutdown() {
  std::call_once(shutdownOnce_, [this] {
    // A host that was never initialised is marked initialised with an
    // empty initialisation, so that a later Init does nothing.
    std::call_once(initOnce_, [this] { initDone_.store(true); });
    // Raised before the queue is stopped, so that AuthReconfigAsync and SendNotifyAsync stop
    // adding work to it.
    shuttingDown_.store(true);

    platform::Context ctx = platform::Background();
    platform::CancelFunc cancel = [] {};
    if (!testenv::InTest()) std::tie(ctx, cancel) = platform::WithTimeout(ctx, kWorkQueueShutdownTimeout);
    // A timeout is only logged; the extensions are shut down all the same.
    if (platform::Error err = workQueue_.ShutdownAndWait(ctx)) logf_("work queue shutdown failed: %v", err);
    cancel();

    std::vector<ipnext::Extension*> active;
    {
      platform::MutexLock lock(mu_);
      active = activeExtensions_;
    }
    for (auto it = active.rbegin(); it != active.rend(); ++it) {
      if (platform::Error err = (*it)->Shutdown()) logf_("%q: shutdown callback failed: %v", (*it)->Name(), err);
    }
  });
}

// The new state is stored before the hooks run, so a hook that calls CurrentProfileState gets the
// values it was passed, already without keys.
void ExtensionHost::setProfileState(const ipn::LoginProfileView& profile, const ipn::PrefsView& prefs,
                                    bool same_node) {
  if (shuttingDown()) return;
  ipn::PrefsView stripped = stripKeysFromPrefs(prefs);
  {
    platform::MutexLock lock(mu_);
    currentProfile_ = profile;
    currentPrefs_ = stripped;
  }
  for (const auto& hook : hooks_.ProfileStateChange) hook(profile, stripped, same_node);
}

void ExtensionHost::NotifyProfileChange(const ipn::LoginProfileView& profile, const ipn::PrefsView& prefs,
                                        bool same_node) {
  setProfileState(profile, prefs, same_node);
}

void ExtensionHost::NotifyProfilePrefsChanged(const ipn::LoginProfileView& profile, const ipn::PrefsView&,
                                              const ipn::PrefsView& new_prefs) {
  setProfileState(profile, new_prefs, true);
}

std::vector<std::function<void()>> ExtensionHost::NotifyNewControlClient(controlclient::Client& cc,
                                                                          const ipn::LoginProfileView& profile) {
  std::vector<std::function<void()>> on_shutdown;
  if (shuttingDown()) return on_shutdown;
  for (const auto& hook : hooks_.NewControlClient) {
    // A hook may return an empty function when it needs no call; leaving those out lets the caller
    // invoke the whole list unchecked.
    if (std::function<void()> f = hook(cc, profile)) on_shutdown.push_back(std::move(f));
  }
  return on_shutdown;
}

// Providers are asked once, here; the returned function carries copies of their loggers and of
// logf_, not a pointer to the host. Once shutting down, it reports success and does nothing.
ipnauth::AuditLogFunc ExtensionHost::AuditLogger() {
  if (shuttingDown()) {
    return [](std::string_view, std::string_view) { return platform::Error(); };
  }
  std::vector<ipnauth::AuditLogFunc> loggers;
  for (const auto& provider : hooks_.AuditLoggers) loggers.push_back(provider());
  return [logf = logf_, loggers = std::move(loggers)](std::string_view action, std::string_view details) {
    logf("auditlog: %v: %v", action, details);
    std::vector<platform::Error> errs;
    // A failing logger does not stop the later ones; their errors are joined at the end.
    for (const auto& l : loggers) errs.push_back(l(action, details));
    return platform::Join(std::move(errs));
  };
}

void ExtensionHost::AuthReconfigAsync() {
  if (shuttingDown()) return;
  enqueueBackendOperation([](Backend& b) { b.authReconfig(); });
}

void ExtensionHost::SendNotifyAsync(ipn::Notify n) {
  if (shuttingDown()) return;
  enqueueBackendOperation([n = std::move(n)](Backend& b) { b.SendNotify(n); });
}

void ExtensionHost::SwitchToBestProfileAsync(const std::string&) {}

std::pair<ipn::LoginProfileView, ipn::PrefsView> ExtensionHost::CurrentProfileState() {
  platform::MutexLock lock(mu_);
  return {currentProfile_, currentPrefs_};
}

// Also finds extensions whose Init failed or was skipped, unlike FindMatchingExtension, which
// walks a copy of the active list.
ipnext::Extension* ExtensionHost::FindExtensionByName(const std::string& name) {
  platform::MutexLock lock(mu_);
  auto it = extensionsByName_.find(name);
  return it == extensionsByName_.end() ? nullptr : it->second;
}

bool ExtensionHost::FindMatchingExtension(const std::function<bool(ipnext::Extension&)>& target) {
  std::vector<ipnext::Extension*> active;
  {
    platform::MutexLock lock(mu_);
    active = activeExtensions_;
  }
  for (ipnext::Extension* ext : active) {
    if (target(*ext)) return true;
  }
  return false;
}

ipnext::Extension* ExtensionHost::extensionOfType(std::type_index t) {
  auto it = extByType_.find(t);
  return it == extByType_.end() ? nullptr : it->second;
}

}  // namespace vd::ipnlocal
