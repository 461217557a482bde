/*
 * Records what a backend does to its engine and lets the test play the engine's side. Calls coming
 * from the backend take mu_, go through noteLocked into the call log and then store their argument
 * or append to a history; the test reads these back as copies. Function objects that the fake
 * itself runs are copied or moved out under mu_ and run after it is released, so they may call
 * back into the fake. Close sets closed_, which turns later noted calls into test failures.
 */
#include "vdtest/engine/fake_engine.h"

namespace vd::vdtest {

namespace {

bool emptyConfigs(const wgcfg::Config& wg, const router::Config& rt, const dns::Config& dn) {
  return wg.PrivateKey.IsZero() && wg.Addresses.empty() && rt.Equal(router::Config{}) && dn.Equal(dns::Config{});
}

}  // namespace

bool FakeEngine::Applied::IsEmpty() const { return emptyConfigs(wg, rt, dn); }

// Needs mu_ held because it reads closed_. ADD_FAILURE does not abort, so after a late call is
// reported the caller still carries on and stores its argument.
void FakeEngine::noteLocked(const char* name) {
  log_.Note(name);
  if (closed_) ADD_FAILURE() << "FakeEngine::" << name << " after Close";
}

std::vector<FakeEngine::Applied> FakeEngine::Reconfigs() const {
  platform::MutexLock lock(mu_);
  std::vector<Applied> out;
  out.reserve(applied_.size());
  // Each DNS configuration is copied out of its shared record here, so the result stays valid
  // whatever the backend applies next.
  for (const Record& r : applied_) out.push_back(Applied{r.wg.Clone(), r.rt, *r.dn});
  return out;
}

int FakeEngine::StatusRequests() const {
  platform::MutexLock lock(mu_);
  return status_requests_;
}

bool FakeEngine::Closed() const {
  platform::MutexLock lock(mu_);
  return closed_;
}

wgengine::StatusCallback FakeEngine::StatusCallbackForTest() const {
  platform::MutexLock lock(mu_);
  return status_cb_;
}

void FakeEngine::DeliverStatus(std::shared_ptr<const wgengine::Status> st) {
  wgengine::StatusCallback cb = StatusCallbackForTest();
  // Without an installed callback the status is dropped silently. The empty second argument stands
  // for no error.
  if (cb) cb(std::move(st), {});
}

void FakeEngine::SetOnClose(std::function<void()> f) {
  platform::MutexLock lock(mu_);
  on_close_ = std::move(f);
}

void FakeEngine::Close() {
  // Checked before mu_ is taken and on every call, so a repeated Close under the forbidden lock is
  // checked too.
  log_.CheckNotLocked("FakeEngine::Close");
  std::function<void()> on_close;
  {
    platform::MutexLock lock(mu_);
    log_.Note("Close");
    // A second Close is logged but neither runs the hook nor raises done_ again.
    if (closed_) return;
    closed_ = true;
    // Moved out, so the hook runs once at most; one set after the first Close is never run.
    on_close = std::move(on_close_);
  }
  if (on_close) on_close();
  done_.Set();
}

std::shared_ptr<const filter::Filter> FakeEngine::GetFilter() {
  platform::MutexLock lock(mu_);
  noteLocked("GetFilter");
  return filter_;
}

void FakeEngine::SetFilter(std::shared_ptr<const filter::Filter> f) {
  platform::MutexLock lock(mu_);
  noteLocked("SetFilter");
  filter_ = std::move(f);
}

std::shared_ptr<const filter::Filter> FakeEngine::GetJailedFilter() {
  platform::MutexLock lock(mu_);
  noteLocked("GetJailedFilter");
  return jailed_;
}

void FakeEngine::SetJailedFilter(std::shared_ptr<const filter::Filter> f) {
  platform::MutexLock lock(mu_);
  noteLocked("SetJailedFilter");
  jailed_ = std::move(f);
}

void FakeEngine::InstallCaptureHook(packet::CaptureCallback cb) {
  platform::MutexLock lock(mu_);
  noteLocked("InstallCaptureHook");
  capture_ = std::move(cb);
}

platform::Error FakeEngine::Reconfig(const wgcfg::Config& wg, const router::Config& rt,
                                     std::shared_ptr<const dns::Config> shared) {
  // Null stands for an empty DNS configuration. Replacing it here keeps Record::dn non-null, which
  // the dereferences in Reconfigs and ResetAndStop rely on.
  if (!shared) shared = std::make_shared<const dns::Config>();
  platform::MutexLock lock(mu_);
  noteLocked("Reconfig");
  // Compared before anything is copied: a big network's configurations are
  // large, and most arrive unchanged.
  if (!applied_.empty()) {
    // Only the newest record counts: applying A, A, B, A stores A, B, A and answers just the
    // second call with ErrNoConfigChanges. The very first call is stored even when its
    // configurations are empty. Testing the DNS pointers first spares a deep comparison when the
    // caller passes the same record again.
    const Record& last = applied_.back();
    if (last.wg.Equal(wg) && last.rt.Equal(rt) && (last.dn == shared || last.dn->Equal(*shared))) {
      return wgengine::ErrNoConfigChanges;
    }
  }
  applied_.push_back(Record{wg.Clone(), rt, std::move(shared)});
  return {};
}

// Leaves an empty configuration as the newest record, adding one only if it is not there already.
// Two calls in a row therefore add one record at most, and a Reconfig with empty configurations
// right after them reports no changes.
platform::Result<std::shared_ptr<const wgengine::Status>> FakeEngine::ResetAndStop() {
  platform::MutexLock lock(mu_);
  noteLocked("ResetAndStop");
  if (applied_.empty() || !emptyConfigs(applied_.back().wg, applied_.back().rt, *applied_.back().dn)) {
    applied_.push_back(Record{{}, {}, std::make_shared<const dns::Config>()});
  }
  auto st = std::make_shared<wgengine::Status>();
  // Gives every returned status a later AsOf than the one before, even when calls fall within one
  // clock tick: the first takes the current time T, the next ones T+1ns and T+2ns.
  last_status_ = last_status_.IsZero() ? platform::Time::Now() : last_status_.Add(platform::Nanosecond);
  st->AsOf = last_status_;
  return std::shared_ptr<const wgengine::Status>(std::move(st));
}

void FakeEngine::RequestStatus() {
  platform::MutexLock lock(mu_);
  noteLocked("RequestStatus");
  // Only counted: no status follows until the test calls DeliverStatus.
  ++status_requests_;
}

void FakeEngine::SetStatusFill(std::function<void(ipnstate::StatusBuilder&)> f) {
  platform::MutexLock lock(mu_);
  status_fill_ = std::move(f);
}

void FakeEngine::UpdateStatus(ipnstate::StatusBuilder& sb) {
  std::function<void(ipnstate::StatusBuilder&)> fill;
  {
    platform::MutexLock lock(mu_);
    noteLocked("UpdateStatus");
    fill = status_fill_;
  }
  if (fill) fill(sb);
}

void FakeEngine::SetPingHandler(PingHandler h) {
  platform::MutexLock lock(mu_);
  ping_handler_ = std::move(h);
}
void FakeEngine::Ping(const platform::net::Addr& ip, const veldcfg::PingType& typ, int size,
                      std::function<void(const ipnstate::PingResult&)> cb) {
  PingHandler h;
  {
    platform::MutexLock lock(mu_);
    h = ping_handler_;
  }
  // Without a handler cb is never called, so a caller waiting for a pong gets none even if the log
  // allows the call.
  if (!h) {
    log_.NoteUnmodelled("Ping");
    return;
  }
  log_.Note("Ping");
  h(ip, typ, size, std::move(cb));
}
void FakeEngine::ProbeLocks() { log_.NoteUnmodelled("ProbeLocks"); }
void FakeEngine::SyncDevicePeer(const key::NodePublic& k) {
  platform::MutexLock lock(mu_);
  noteLocked("SyncDevicePeer");
  // Duplicates are kept, so a test can see how often a peer was re-synced.
  synced_.push_back(k);
}
void FakeEngine::MarkDevicePeerForHandshake(const key::NodePublic&) {
  log_.NoteUnmodelled("MarkDevicePeerForHandshake");
}
void FakeEngine::SetSelfNode(veldcfg::NodeView) { log_.NoteUnmodelled("SetSelfNode"); }
void FakeEngine::SetPeerRoutes(const platform::net::Addr& self4, const platform::net::Addr& self6,
                               std::shared_ptr<const routemanager::OutboundTable> table) {
  platform::MutexLock lock(mu_);
  noteLocked("SetPeerRoutes");
  peer_routes_ = PeerRoutes{self4, self6, std::move(table)};
}

std::vector<key::NodePublic> FakeEngine::SyncedPeers() const {
  platform::MutexLock lock(mu_);
  return synced_;
}

std::optional<FakeEngine::PeerRoutes> FakeEngine::LastPeerRoutes() const {
  platform::MutexLock lock(mu_);
  return peer_routes_;
}

void FakeEngine::SetStatusCallback(wgengine::StatusCallback cb) {
  platform::MutexLock lock(mu_);
  noteLocked("SetStatusCallback");
  status_cb_ = std::move(cb);
}

void FakeEngine::SetPeerByIPPacketFunc(std::function<std::pair<key::NodePublic, bool>(const platform::net::Addr&)> f) {
  platform::MutexLock lock(mu_);
  noteLocked("SetPeerByIPPacketFunc");
  peer_by_ip_ = std::move(f);
}

void FakeEngine::SetPeerConfigFunc(std::function<std::pair<wgcfg::PeerConfig, bool>(const key::NodePublic&)> f) {
  platform::MutexLock lock(mu_);
  noteLocked("SetPeerConfigFunc");
  // A null function is reported but still stored, so PeerConfigFunc then returns an empty function
  // that must not be called.
  if (!f) ADD_FAILURE() << "SetPeerConfigFunc: nil fn";
  peer_config_ = std::move(f);
}

void FakeEngine::SetPeerForIPFunc(
    std::function<std::pair<wgengine::PeerForIP, bool>(const platform::net::Addr&)> f) {
  platform::MutexLock lock(mu_);
  noteLocked("SetPeerForIPFunc");
  peer_for_ip_ = std::move(f);
}

void FakeEngine::SetPeerSessionStateFunc(
    std::function<void(const key::NodePublic&, const wgengine::PeerSessionInfo&)> f) {
  platform::MutexLock lock(mu_);
  noteLocked("SetPeerSessionStateFunc");
  session_ = std::move(f);
}

void FakeEngine::SetPeerPriorityMessageOnEstablishmentFunc(
    std::function<std::vector<uint8_t>(const key::NodePublic&)> f) {
  platform::MutexLock lock(mu_);
  noteLocked("SetPeerPriorityMessageOnEstablishmentFunc");
  priority_ = std::move(f);
}

void FakeEngine::SetNetLogSource(std::shared_ptr<const wgengine::NetLogSource> src) {
  platform::MutexLock lock(mu_);
  noteLocked("SetNetLogSource");
  netlog_ = std::move(src);
}

void FakeEngine::SetWGPeerLookup(std::function<std::pair<std::string, bool>(const std::string&)> f) {
  platform::MutexLock lock(mu_);
  noteLocked("SetWGPeerLookup");
  wg_lookup_ = std::move(f);
}

// Returns a copy, so the test can run the backend's lookup without holding mu_.
std::function<std::pair<wgcfg::PeerConfig, bool>(const key::NodePublic&)> FakeEngine::PeerConfigFunc() const {
  platform::MutexLock lock(mu_);
  return peer_config_;
}

std::shared_ptr<const wgengine::NetLogSource> FakeEngine::NetLogSource() const {
  platform::MutexLock lock(mu_);
  return netlog_;
}

}  // namespace vd::vdtest
