// ExtensionHost: one instance of every registered extension for a backend,
// initialised at the backend's first start, told of profile and preference
// changes and of new control clients, running queued work on the backend's
// behalf, and shut down in reverse order of initialisation when the backend
// shuts down.
//
// Thread-safety: every method may be called from any task. mu_ guards the
// active list, the name map, the work queued before initialisation and the
// current profile state; hooks are always called with mu_ released. Profile
// notifications come from callers that hold the backend's lock, so a
// ProfileStateChange hook must not wait for it. Backend operations run one
// at a time, in queue order, on the work queue's own task.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control/controlclient/client.h"
#include "ipn/backend.h"
#include "ipn/ipnext/host.h"
#include "ipn/ipnext/ipnext.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"
#include "util/execqueue/execqueue.h"

namespace vd::ipnlocal {

namespace json = platform::json;

// The backend as its extension host sees it.
class Backend : public ipnext::SafeBackend {
 public:
  // The current node view; null when there is none.
  virtual ipnext::NodeBackend* NodeBackend() = 0;
  virtual void SendNotify(ipn::Notify n) = 0;
  virtual void authReconfig() = 0;
};

// An extension that may share its concrete type with another one.
class PermitsDoubleRegister {
 public:
  virtual ~PermitsDoubleRegister() = default;
  virtual void PermitDoubleRegister() = 0;
};

class ExtensionHost final : public ipnext::Host, public ipnext::ProfileServices, public ipnext::ExtensionServices {
 public:
  using BackendOp = std::function<void(Backend&)>;

  // Creates one extension per definition (every registered definition when
  // defs is null). b must outlive the host.
  static platform::Result<std::shared_ptr<ExtensionHost>> newExtensionHost(
      logger::Logf logf, Backend* b, const std::vector<ipnext::Definition>* defs = nullptr);

  // Initialises the extensions once; never after Shutdown has begun.
  void Init();
  // Once: no further notifications; queued work dropped (the operation in
  // progress is awaited at most 5 s); active extensions shut down from the
  // last to the first.
  void Shutdown();

  // Called by the profile manager and the backend.
  void NotifyProfileChange(const ipn::LoginProfileView& profile, const ipn::PrefsView& prefs, bool same_node);
  void NotifyProfilePrefsChanged(const ipn::LoginProfileView& profile, const ipn::PrefsView& old_prefs,
                                 const ipn::PrefsView& new_prefs);
  // Returns what the NewControlClient hooks ask to be called when that
  // client shuts down; empty once shutting down.
  std::vector<std::function<void()>> NotifyNewControlClient(controlclient::Client& cc,
                                                             const ipn::LoginProfileView& profile);
  // Queues op to run with the backend on the work queue, after the
  // operations queued before; before initialisation has finished it waits
  // until then. An empty op stops the process.
  void enqueueBackendOperation(BackendOp op);

  // The backend's extension of concrete type T, or null.
  template <class T>
  T* GetExt() {
    return dynamic_cast<T*>(extensionOfType(std::type_index(typeid(T))));
  }
  ipnext::Extension* extensionOfType(std::type_index t);

  // ipnext::Host
  ipnauth::AuditLogFunc AuditLogger() override;
  void AuthReconfigAsync() override;
  ipnext::ExtensionServices& Extensions() override { return *this; }
  ipnext::Hooks& Hooks() override { return hooks_; }
  ipnext::NodeBackend* NodeBackend() override { return b_->NodeBackend(); }
  ipnext::ProfileServices& Profiles() override { return *this; }
  void SendNotifyAsync(ipn::Notify n) override;

  // ipnext::ProfileServices
  ipn::PrefsView CurrentPrefs() override { return CurrentProfileState().second; }
  std::pair<ipn::LoginProfileView, ipn::PrefsView> CurrentProfileState() override EXCLUDES(mu_);
  // No extension of this system switches profiles: nothing happens.
  void SwitchToBestProfileAsync(const std::string& reason) override;

  // ipnext::ExtensionServices
  ipnext::Extension* FindExtensionByName(const std::string& name) override EXCLUDES(mu_);
  bool FindMatchingExtension(const std::function<bool(ipnext::Extension&)>& target) override EXCLUDES(mu_);

  bool shuttingDown() const { return shuttingDown_.load(); }
  bool initDone() const { return initDone_.load(); }

 private:
  ExtensionHost(logger::Logf logf, Backend* b);
  void doInit() EXCLUDES(mu_);
  void setProfileState(const ipn::LoginProfileView& profile, const ipn::PrefsView& prefs, bool same_node)
      EXCLUDES(mu_);

  Backend* const b_;
  ipnext::Hooks hooks_;
  const logger::Logf logf_;
  // The function the host was given, without its prefix.
  const logger::Logf backendLogf_;
  std::vector<std::unique_ptr<ipnext::Extension>> allExtensions_;
  std::once_flag initOnce_;
  std::atomic<bool> initDone_{false};
  std::once_flag shutdownOnce_;
  execqueue::ExecQueue workQueue_;
  std::atomic<bool> shuttingDown_{false};
  // Written only during construction.
  std::unordered_map<std::type_index, ipnext::Extension*> extByType_;

  platform::Mutex mu_;
  std::atomic<bool> initialized_{false};
  std::vector<ipnext::Extension*> activeExtensions_ GUARDED_BY(mu_);
  std::map<std::string, ipnext::Extension*> extensionsByName_ GUARDED_BY(mu_);
  std::vector<BackendOp> postInitWorkQueue_ GUARDED_BY(mu_);
  ipn::LoginProfileView currentProfile_ GUARDED_BY(mu_);
  ipn::PrefsView currentPrefs_ GUARDED_BY(mu_);
};

}  // namespace vd::ipnlocal
