/*
 * Keeps what a backend gives its peer transport and plays back the values a test has set. Modelled
 * operations hold their state under one mutex, and many of them first note their name in the call
 * log; the other operations go to NoteUnmodelled and, where they return something, give back an
 * empty or zero value. Some setters keep the last value, others append to a history that the test
 * reads back as a copy. The network-information callback runs the other way, from the test into
 * the backend.
 */
#include "vdtest/rozivodod/fake_conn.h"

namespace vd::vdtest {

// Each fake makes its own key, so two fakes in one test have different disco identities.
FakeConn::FakeConn() : disco_(key::NewDisco().Public()) {}

void FakeConn::SetDERPs(int n) {
  platform::MutexLock lock(mu_);
  derps_ = n;
}

void FakeConn::FireNetInfo(std::shared_ptr<const veldcfg::NetInfo> ni) {
  // The callback is copied under the lock and called after it is released, because the code it
  // runs may call back into the fake, and methods such as DERPs take mu_ themselves. With no
  // callback installed nothing happens.
  rozivodod::NetInfoCallback cb;
  {
    platform::MutexLock lock(mu_);
    cb = netinfo_cb_;
  }
  if (cb) cb(std::move(ni));
}

std::shared_ptr<const filter::Filter> FakeConn::Filter() const {
  platform::MutexLock lock(mu_);
  return filter_;
}

std::vector<std::shared_ptr<const veldcfg::DERPMap>> FakeConn::DERPMaps() const {
  platform::MutexLock lock(mu_);
  return derp_maps_;
}

std::vector<bool> FakeConn::DERPMapReprobes() const {
  platform::MutexLock lock(mu_);
  return derp_reprobes_;
}

std::vector<uint8_t> FakeConn::PriorityMessageForPeer(const key::NodePublic&) {
  log_.Note("PriorityMessageForPeer");
  return {};
}

void FakeConn::SetNetInfoCallback(rozivodod::NetInfoCallback cb) {
  log_.Note("SetNetInfoCallback");
  platform::MutexLock lock(mu_);
  netinfo_cb_ = std::move(cb);
}

void FakeConn::ResetNetInfoLast() { log_.Note("ResetNetInfoLast"); }

int FakeConn::DERPs() {
  log_.Note("DERPs");
  platform::MutexLock lock(mu_);
  return derps_;
}

void FakeConn::SetDERPMap(std::shared_ptr<const veldcfg::DERPMap> dm) { setDERPMap(std::move(dm), false); }

void FakeConn::setDERPMap(std::shared_ptr<const veldcfg::DERPMap> dm, bool reprobe) {
  // SetDERPMap comes through here too, so both are logged under this one name; the reprobe flag is
  // found in DERPMapReprobes.
  log_.Note("SetDERPMap");
  platform::MutexLock lock(mu_);
  // Both lists grow under one lock, so equal indexes belong together: SetDERPMap(a) and then
  // setDERPMap(b, true) give {a, b} and {false, true}. A map installed twice is listed twice.
  derp_maps_.push_back(std::move(dm));
  derp_reprobes_.push_back(reprobe);
}

void FakeConn::SetFilter(std::shared_ptr<const filter::Filter> f) {
  log_.Note("SetFilter");
  platform::MutexLock lock(mu_);
  filter_ = std::move(f);
}

int64_t FakeConn::maybeSetNearestDERP(const netcheck::Report&, bool) {
  log_.NoteUnmodelled("maybeSetNearestDERP");
  return 0;
}
platform::Error FakeConn::DebugPickNewDERP() {
  log_.NoteUnmodelled("DebugPickNewDERP");
  return {};
}
void FakeConn::DebugForcePreferDERP(int64_t) { log_.NoteUnmodelled("DebugForcePreferDERP"); }
platform::Error FakeConn::DebugBreakDERPConns() {
  log_.NoteUnmodelled("DebugBreakDERPConns");
  return {};
}
void FakeConn::SetHomeless(bool) { log_.NoteUnmodelled("SetHomeless"); }
void FakeConn::setNetworkMapInternal(veldcfg::NodeView, std::vector<veldcfg::NodeView>, bool) {
  log_.NoteUnmodelled("setNetworkMapInternal");
}
void FakeConn::UpsertPeer(veldcfg::NodeView) { log_.NoteUnmodelled("UpsertPeer"); }
void FakeConn::RemovePeer(veldcfg::NodeID) { log_.NoteUnmodelled("RemovePeer"); }
void FakeConn::UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>&) {
  log_.NoteUnmodelled("UpdateNetmapDelta");
}
void FakeConn::SetStaticEndpoints(const std::vector<platform::net::AddrPort>& eps) {
  log_.Note("SetStaticEndpoints");
  platform::MutexLock lock(mu_);
  // Appended even when the list is empty or the same as before, so a test can see endpoints being
  // cleared.
  static_endpoints_.push_back(eps);
}

std::vector<std::vector<platform::net::AddrPort>> FakeConn::StaticEndpoints() const {
  platform::MutexLock lock(mu_);
  return static_endpoints_;
}
void FakeConn::Rebind() { log_.NoteUnmodelled("Rebind"); }
void FakeConn::ReSTUN(const std::string&) { log_.NoteUnmodelled("ReSTUN"); }
void FakeConn::RotateDiscoKey() {
  // The note comes before the change, so a test that waits for the new key should poll
  // DiscoPublicKey, not the log.
  log_.Note("RotateDiscoKey");
  platform::MutexLock lock(mu_);
  disco_ = key::NewDisco().Public();
}
void FakeConn::SetSilentDisco(bool) { log_.NoteUnmodelled("SetSilentDisco"); }
void FakeConn::SetProbeUDPLifetime(bool) { log_.NoteUnmodelled("SetProbeUDPLifetime"); }
void FakeConn::SetDebugLoggingEnabled(bool on) {
  log_.Note("SetDebugLoggingEnabled");
  platform::MutexLock lock(mu_);
  debug_logging_ = on;
}

bool FakeConn::DebugLogging() const {
  platform::MutexLock lock(mu_);
  return debug_logging_;
}
bool FakeConn::OnlyTCP443() {
  log_.NoteUnmodelled("OnlyTCP443");
  return false;
}
void FakeConn::SetOnlyTCP443(bool) { log_.NoteUnmodelled("SetOnlyTCP443"); }
void FakeConn::SetDebugPage(std::string page) {
  platform::MutexLock l(mu_);
  debug_page_ = std::move(page);
}
// Leaves no note in the call log, unlike LastNetReport.
std::string FakeConn::DebugPageHTML() {
  platform::MutexLock l(mu_);
  return debug_page_;
}
set::Set<platform::net::AddrPort> FakeConn::PeerRelays() {
  log_.NoteUnmodelled("PeerRelays");
  return {};
}
platform::Result<std::vector<rozivodod::EndpointChange>> FakeConn::GetEndpointChanges(veldcfg::NodeView) {
  log_.NoteUnmodelled("GetEndpointChanges");
  // A successful result without changes, not an error, for tests that allow the call.
  return std::vector<rozivodod::EndpointChange>{};
}
void FakeConn::SetNetReport(std::shared_ptr<const netcheck::Report> r) {
  platform::MutexLock lock(mu_);
  report_ = std::move(r);
}
std::shared_ptr<const netcheck::Report> FakeConn::LastNetReport() {
  log_.Note("LastNetReport");
  platform::MutexLock lock(mu_);
  // The caller shares ownership, so its report stays valid after SetNetReport installs another.
  return report_;
}
std::shared_ptr<netcheck::Client> FakeConn::NetChecker() {
  log_.Note("NetChecker");
  return nullptr;
}
void FakeConn::UpdateStatus(ipnstate::StatusBuilder&) { log_.NoteUnmodelled("UpdateStatus"); }
void FakeConn::ProbeLocks() { log_.NoteUnmodelled("ProbeLocks"); }

}  // namespace vd::vdtest
