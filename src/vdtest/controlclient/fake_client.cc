/*
 * Stands in for the control client under a backend: calls are noted in a log, many arguments are
 * kept in call order, and the test reads them back as copies. One mutex per client guards its
 * settings and records, and is released before the client waits or calls out. The generator builds
 * clients on demand, keeps a share of each so that its records outlive the backend's use, and can
 * fail once on request.
 */
#include "vdtest/controlclient/fake_client.h"

#include "platform/chan/event.h"

namespace vd::vdtest {

FakeClient::FakeClient(controlclient::Options opts, std::function<bool()> forbidden_lock_held)
    : opts_(std::move(opts)) {
  log_.SetForbiddenLock(std::move(forbidden_lock_held));
}

void FakeClient::SetAuthCantContinue(bool v) {
  platform::MutexLock lock(mu_);
  auth_cant_continue_ = v;
}

void FakeClient::SetLogoutResult(platform::Error err) {
  platform::MutexLock lock(mu_);
  logout_result_ = std::move(err);
}

void FakeClient::HangLogout() {
  platform::MutexLock lock(mu_);
  hang_logout_ = true;
}

std::vector<controlclient::LoginFlags> FakeClient::Logins() const {
  platform::MutexLock lock(mu_);
  return logins_;
}

std::vector<bool> FakeClient::Pauses() const {
  platform::MutexLock lock(mu_);
  return pauses_;
}

std::vector<veldcfg::Hostinfo> FakeClient::Hostinfos() const {
  platform::MutexLock lock(mu_);
  return hostinfos_;
}

std::vector<veldcfg::NetInfo> FakeClient::NetInfos() const {
  platform::MutexLock lock(mu_);
  return netinfos_;
}

bool FakeClient::IsShutdown() const {
  platform::MutexLock lock(mu_);
  return shutdown_;
}

bool FakeClient::AuthCantContinue() {
  log_.Note("AuthCantContinue");
  platform::MutexLock lock(mu_);
  return auth_cant_continue_;
}

void FakeClient::Login(controlclient::LoginFlags flags) {
  log_.Note("Login");
  platform::MutexLock lock(mu_);
  logins_.push_back(flags);
}

// The closed check comes before the hang setting, so after Shutdown even a client told to hang
// answers at once. A Logout already waiting is released only by the end of its context.
platform::Error FakeClient::Logout(const platform::Context& ctx) {
  log_.CheckNotLocked("Logout");
  log_.Note("Logout");
  bool hang;
  {
    platform::MutexLock lock(mu_);
    if (shutdown_) return platform::NewError("client closed");
    // Copied out so that the wait below runs without mu_, which would otherwise block Shutdown and
    // the getters.
    hang = hang_logout_;
    if (!hang) return logout_result_;
  }
  ctx.Done().Wait();
  return ctx.Err();
}

void FakeClient::SetDiscoPublicKey(key::DiscoPublic) { log_.NoteUnmodelled("SetDiscoPublicKey"); }

void FakeClient::SetHostinfo(const veldcfg::Hostinfo* hi) {
  log_.Note("SetHostinfo");
  // ADD_FAILURE marks the test failed but does not return, so null is checked again before the
  // pointer is read.
  if (hi == nullptr) ADD_FAILURE() << "SetHostinfo with a nil Hostinfo";
  platform::MutexLock lock(mu_);
  if (hi != nullptr) hostinfos_.push_back(*hi);
}

void FakeClient::SetIPForwardingBroken(bool broken) {
  log_.Note("SetIPForwardingBroken");
  platform::MutexLock lock(mu_);
  forwarding_broken_.push_back(broken);
}

std::vector<bool> FakeClient::ForwardingBroken() const {
  platform::MutexLock lock(mu_);
  return forwarding_broken_;
}

void FakeClient::SetNetInfo(const veldcfg::NetInfo* ni) {
  log_.Note("SetNetInfo");
  if (ni == nullptr) ADD_FAILURE() << "SetNetInfo with a nil NetInfo";
  platform::MutexLock lock(mu_);
  if (ni != nullptr) netinfos_.push_back(*ni);
}

void FakeClient::UpdateEndpoints(const std::vector<veldcfg::Endpoint>&) { log_.Note("UpdateEndpoints"); }

void FakeClient::SetVKAHead(const std::string&) { log_.Note("SetVKAHead"); }

void FakeClient::SetPaused(bool paused) {
  log_.Note("SetPaused");
  platform::MutexLock lock(mu_);
  pauses_.push_back(paused);
}

void FakeClient::Shutdown() {
  log_.CheckNotLocked("Shutdown");
  log_.Note("Shutdown");
  {
    platform::MutexLock lock(mu_);
    // A repeated call is logged but stops here, so the callback runs at most once; it runs without
    // mu_ and may call this client.
    if (shutdown_) return;
    shutdown_ = true;
  }
  if (opts_.Shutdown) opts_.Shutdown();
}

std::function<platform::Result<std::shared_ptr<controlclient::Client>>(const controlclient::Options&)>
FakeClients::Gen() {
  // Captures this, so the FakeClients must outlive every copy of the function.
  return [this](const controlclient::Options& opts) -> platform::Result<std::shared_ptr<controlclient::Client>> {
    platform::MutexLock lock(mu_);
    if (fail_next_) {
      platform::Error err = std::move(fail_next_);
      // A moved-from error need not be empty; the reset makes sure that one FailNext fails one
      // call and the next makes a client.
      fail_next_ = {};
      return err;
    }
    auto c = std::make_shared<FakeClient>(opts, held_);
    made_.push_back(c);
    return std::shared_ptr<controlclient::Client>(c);
  };
}

void FakeClients::FailNext(platform::Error err) {
  platform::MutexLock lock(mu_);
  fail_next_ = std::move(err);
}

std::vector<std::shared_ptr<FakeClient>> FakeClients::Made() const {
  platform::MutexLock lock(mu_);
  return made_;
}

std::shared_ptr<FakeClient> FakeClients::Last() const {
  platform::MutexLock lock(mu_);
  return made_.empty() ? nullptr : made_.back();
}

}  // namespace vd::vdtest
