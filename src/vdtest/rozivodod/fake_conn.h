// FakeConn: a strict stand-in for the peer transport in backend tests. It
// models the disco key, the last network report (SetNetReport), the
// network-information callback (which the test fires with FireNetInfo), the
// relay count, the relay map, the filter, the static endpoints and the
// debug-logging switch;
// every other operation fails the test unless allowed (CallLog).
// Thread-safe.
#pragma once

#include <memory>
#include <vector>

#include "platform/sync/mutex.h"
#include "vdtest/strict/call_log.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::vdtest {

class FakeConn final : public rozivodod::Conn {
 public:
  FakeConn();

  CallLog& Log() { return log_; }
  void SetDERPs(int n) EXCLUDES(mu_);
  // Calls the installed network-information callback.
  void FireNetInfo(std::shared_ptr<const veldcfg::NetInfo> ni) EXCLUDES(mu_);
  std::shared_ptr<const filter::Filter> Filter() const EXCLUDES(mu_);
  std::vector<std::shared_ptr<const veldcfg::DERPMap>> DERPMaps() const EXCLUDES(mu_);
  // For each installed relay map, whether a new network probe was asked for.
  std::vector<bool> DERPMapReprobes() const EXCLUDES(mu_);
  // What LastNetReport returns (none at first). The fake has no network
  // prober: NetChecker returns none.
  void SetNetReport(std::shared_ptr<const netcheck::Report> r) EXCLUDES(mu_);
  // Every list SetStaticEndpoints was given, in order.
  std::vector<std::vector<platform::net::AddrPort>> StaticEndpoints() const EXCLUDES(mu_);
  // The last value SetDebugLoggingEnabled was given (false at first).
  bool DebugLogging() const EXCLUDES(mu_);

  key::DiscoPublic DiscoPublicKey() override EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return disco_;
  }
  std::vector<uint8_t> PriorityMessageForPeer(const key::NodePublic& k) override;
  void SetNetInfoCallback(rozivodod::NetInfoCallback cb) override EXCLUDES(mu_);
  void ResetNetInfoLast() override;
  int DERPs() override EXCLUDES(mu_);
  void SetDERPMap(std::shared_ptr<const veldcfg::DERPMap> dm) override EXCLUDES(mu_);
  void setDERPMap(std::shared_ptr<const veldcfg::DERPMap> dm, bool reprobe) override EXCLUDES(mu_);
  void SetFilter(std::shared_ptr<const filter::Filter> f) override EXCLUDES(mu_);

  int64_t maybeSetNearestDERP(const netcheck::Report& report, bool forced) override;
  platform::Error DebugPickNewDERP() override;
  void DebugForcePreferDERP(int64_t region) override;
  platform::Error DebugBreakDERPConns() override;
  void SetHomeless(bool homeless) override;
  void setNetworkMapInternal(veldcfg::NodeView self, std::vector<veldcfg::NodeView> peers, bool from_cache) override;
  void UpsertPeer(veldcfg::NodeView n) override;
  void RemovePeer(veldcfg::NodeID id) override;
  void UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>& muts) override;
  void SetStaticEndpoints(const std::vector<platform::net::AddrPort>& eps) override EXCLUDES(mu_);
  void Rebind() override;
  void ReSTUN(const std::string& why) override;
  void RotateDiscoKey() override;
  void SetSilentDisco(bool silent) override;
  void SetProbeUDPLifetime(bool probe) override;
  void SetDebugLoggingEnabled(bool on) override EXCLUDES(mu_);
  bool OnlyTCP443() override;
  void SetOnlyTCP443(bool only) override;
  set::Set<platform::net::AddrPort> PeerRelays() override;
  // The page DebugPageHTML returns (empty until set).
  void SetDebugPage(std::string page) EXCLUDES(mu_);
  std::string DebugPageHTML() override EXCLUDES(mu_);
  platform::Result<std::vector<rozivodod::EndpointChange>> GetEndpointChanges(veldcfg::NodeView n) override;
  std::shared_ptr<const netcheck::Report> LastNetReport() override;
  std::shared_ptr<netcheck::Client> NetChecker() override;
  void UpdateStatus(ipnstate::StatusBuilder& sb) override;
  void ProbeLocks() override;

 private:
  CallLog log_;
  mutable platform::Mutex mu_;
  key::DiscoPublic disco_ GUARDED_BY(mu_);  // a new one at each rotation
  int derps_ GUARDED_BY(mu_) = 0;
  rozivodod::NetInfoCallback netinfo_cb_ GUARDED_BY(mu_);
  std::shared_ptr<const filter::Filter> filter_ GUARDED_BY(mu_);
  std::shared_ptr<const netcheck::Report> report_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<const veldcfg::DERPMap>> derp_maps_ GUARDED_BY(mu_);
  std::vector<bool> derp_reprobes_ GUARDED_BY(mu_);
  std::vector<std::vector<platform::net::AddrPort>> static_endpoints_ GUARDED_BY(mu_);
  bool debug_logging_ GUARDED_BY(mu_) = false;
  std::string debug_page_ GUARDED_BY(mu_);
};

}  // namespace vd::vdtest
