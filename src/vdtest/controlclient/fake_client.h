// FakeClient: a strict stand-in for the control client in backend tests,
// made through the backend's control-client generator (FakeClients::Gen).
//
// It records what the backend asks of it. Shutdown and Logout fail the test
// when called with the forbidden lock held (the backend's mutex: nothing
// that waits may run under it). Logout answers with the result the test set,
// or, when told to hang, waits until its context ends and returns the
// context's error. After Shutdown, Logout fails with "client closed".
// Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "control/controlclient/client.h"
#include "control/controlclient/options.h"
#include "platform/sync/mutex.h"
#include "vdtest/strict/call_log.h"

namespace vd::vdtest {

class FakeClient final : public controlclient::Client {
 public:
  explicit FakeClient(controlclient::Options opts, std::function<bool()> forbidden_lock_held);

  CallLog& Log() { return log_; }
  // The options the backend made the client with.
  const controlclient::Options& Options() const { return opts_; }
  void SetAuthCantContinue(bool v) EXCLUDES(mu_);
  void SetLogoutResult(platform::Error err) EXCLUDES(mu_);
  // Logout waits for its context instead of answering.
  void HangLogout() EXCLUDES(mu_);

  std::vector<controlclient::LoginFlags> Logins() const EXCLUDES(mu_);
  std::vector<bool> Pauses() const EXCLUDES(mu_);
  // Every SetIPForwardingBroken value, in order.
  std::vector<bool> ForwardingBroken() const EXCLUDES(mu_);
  std::vector<veldcfg::Hostinfo> Hostinfos() const EXCLUDES(mu_);
  std::vector<veldcfg::NetInfo> NetInfos() const EXCLUDES(mu_);
  bool IsShutdown() const EXCLUDES(mu_);

  bool AuthCantContinue() override EXCLUDES(mu_);
  int64_t ClientID() override { return 1; }
  void Login(controlclient::LoginFlags flags) override EXCLUDES(mu_);
  platform::Error Logout(const platform::Context& ctx) override EXCLUDES(mu_);
  void SetDiscoPublicKey(key::DiscoPublic k) override;
  void SetHostinfo(const veldcfg::Hostinfo* hi) override EXCLUDES(mu_);
  void SetIPForwardingBroken(bool broken) override EXCLUDES(mu_);
  void SetNetInfo(const veldcfg::NetInfo* ni) override EXCLUDES(mu_);
  void UpdateEndpoints(const std::vector<veldcfg::Endpoint>& endpoints) override;
  void SetVKAHead(const std::string& head) override;
  void SetPaused(bool paused) override EXCLUDES(mu_);
  void Shutdown() override EXCLUDES(mu_);

 private:
  CallLog log_;
  const controlclient::Options opts_;
  mutable platform::Mutex mu_;
  bool auth_cant_continue_ GUARDED_BY(mu_) = false;
  platform::Error logout_result_ GUARDED_BY(mu_);
  bool hang_logout_ GUARDED_BY(mu_) = false;
  bool shutdown_ GUARDED_BY(mu_) = false;
  std::vector<controlclient::LoginFlags> logins_ GUARDED_BY(mu_);
  std::vector<bool> pauses_ GUARDED_BY(mu_);
  std::vector<bool> forwarding_broken_ GUARDED_BY(mu_);
  std::vector<veldcfg::Hostinfo> hostinfos_ GUARDED_BY(mu_);
  std::vector<veldcfg::NetInfo> netinfos_ GUARDED_BY(mu_);
};

// Makes FakeClients for a backend and keeps every one it made.
class FakeClients {
 public:
  // forbidden_lock_held tells whether the calling thread holds the
  // backend's mutex.
  explicit FakeClients(std::function<bool()> forbidden_lock_held) : held_(std::move(forbidden_lock_held)) {}

  // The generator to install in the backend.
  std::function<platform::Result<std::shared_ptr<controlclient::Client>>(const controlclient::Options&)> Gen();
  // Makes the next generation fail with err (once).
  void FailNext(platform::Error err) EXCLUDES(mu_);
  std::vector<std::shared_ptr<FakeClient>> Made() const EXCLUDES(mu_);
  // The last one made; null before the first.
  std::shared_ptr<FakeClient> Last() const EXCLUDES(mu_);

 private:
  const std::function<bool()> held_;
  mutable platform::Mutex mu_;
  std::vector<std::shared_ptr<FakeClient>> made_ GUARDED_BY(mu_);
  platform::Error fail_next_ GUARDED_BY(mu_);
};

}  // namespace vd::vdtest
