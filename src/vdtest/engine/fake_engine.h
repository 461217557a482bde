// FakeEngine: a strict stand-in for the packet engine in backend tests.
//
// It keeps what the backend installs (callbacks, filters, capture hook),
// records every configuration applied, answers Reconfig with
// ErrNoConfigChanges when all three configurations equal the last ones, and
// reports statuses only when the test says so (DeliverStatus), and keeps the
// peers it was asked to re-sync and the last per-peer route table. Calls it does
// not model fail the test unless allowed (CallLog); Close must not run under
// the forbidden lock, and nothing but Done and Close may follow it.
// Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/chan/event.h"
#include "platform/sync/mutex.h"
#include "vdtest/strict/call_log.h"
#include "wgengine/engine.h"

namespace vd::vdtest {

class FakeEngine final : public wgengine::Engine {
 public:
  struct Applied {
    wgcfg::Config wg;
    router::Config rt;
    dns::Config dn;
    // Whether all three are the empty configurations.
    bool IsEmpty() const;
  };

  CallLog& Log() { return log_; }
  // The configurations applied so far (ResetAndStop included), in order.
  std::vector<Applied> Reconfigs() const EXCLUDES(mu_);
  // The keys SyncDevicePeer was called with, in order.
  std::vector<key::NodePublic> SyncedPeers() const EXCLUDES(mu_);
  // The last per-peer route table handed over.
  struct PeerRoutes {
    platform::net::Addr self4, self6;
    std::shared_ptr<const routemanager::OutboundTable> table;
  };
  std::optional<PeerRoutes> LastPeerRoutes() const EXCLUDES(mu_);
  // Calls of RequestStatus so far.
  int StatusRequests() const EXCLUDES(mu_);
  // Hands st to the installed status callback (outside the fake's lock).
  void DeliverStatus(std::shared_ptr<const wgengine::Status> st) EXCLUDES(mu_);
  bool Closed() const EXCLUDES(mu_);
  // Runs f when Close is first called, before Done is raised.
  void SetOnClose(std::function<void()> f) EXCLUDES(mu_);
  // Answers Ping: called with the request and the callback, outside the
  // fake's lock. Without one, a Ping fails the test.
  using PingHandler = std::function<void(const platform::net::Addr& ip, const veldcfg::PingType& typ, int size,
                                         std::function<void(const ipnstate::PingResult&)> cb)>;
  void SetPingHandler(PingHandler h) EXCLUDES(mu_);
  wgengine::StatusCallback StatusCallbackForTest() const EXCLUDES(mu_);
  // What UpdateStatus adds to a status builder (nothing until set); it runs
  // outside the fake's lock.
  void SetStatusFill(std::function<void(ipnstate::StatusBuilder&)> f) EXCLUDES(mu_);

  void Close() override EXCLUDES(mu_);
  platform::Event& Done() override { return done_; }
  std::shared_ptr<const filter::Filter> GetFilter() override EXCLUDES(mu_);
  void SetFilter(std::shared_ptr<const filter::Filter> f) override EXCLUDES(mu_);
  std::shared_ptr<const filter::Filter> GetJailedFilter() override EXCLUDES(mu_);
  void SetJailedFilter(std::shared_ptr<const filter::Filter> f) override EXCLUDES(mu_);
  void InstallCaptureHook(packet::CaptureCallback cb) override EXCLUDES(mu_);
  using Engine::Reconfig;
  platform::Error Reconfig(const wgcfg::Config& wg, const router::Config& rt,
                           std::shared_ptr<const dns::Config> shared) override EXCLUDES(mu_);
  platform::Result<std::shared_ptr<const wgengine::Status>> ResetAndStop() override EXCLUDES(mu_);
  void RequestStatus() override EXCLUDES(mu_);
  void UpdateStatus(ipnstate::StatusBuilder& sb) override;
  void Ping(const platform::net::Addr& ip, const veldcfg::PingType& typ, int size,
            std::function<void(const ipnstate::PingResult&)> cb) override;
  void ProbeLocks() override;
  void SyncDevicePeer(const key::NodePublic& k) override;
  void MarkDevicePeerForHandshake(const key::NodePublic& k) override;
  void SetSelfNode(veldcfg::NodeView self) override;
  void SetPeerRoutes(const platform::net::Addr& self4, const platform::net::Addr& self6,
                     std::shared_ptr<const routemanager::OutboundTable> table) override;
  void SetStatusCallback(wgengine::StatusCallback cb) override EXCLUDES(mu_);
  void SetPeerByIPPacketFunc(
      std::function<std::pair<key::NodePublic, bool>(const platform::net::Addr&)> f) override EXCLUDES(mu_);
  void SetPeerConfigFunc(
      std::function<std::pair<wgcfg::PeerConfig, bool>(const key::NodePublic&)> f) override EXCLUDES(mu_);
  void SetPeerForIPFunc(
      std::function<std::pair<wgengine::PeerForIP, bool>(const platform::net::Addr&)> f) override EXCLUDES(mu_);
  void SetPeerSessionStateFunc(
      std::function<void(const key::NodePublic&, const wgengine::PeerSessionInfo&)> f) override EXCLUDES(mu_);
  void SetPeerPriorityMessageOnEstablishmentFunc(
      std::function<std::vector<uint8_t>(const key::NodePublic&)> f) override EXCLUDES(mu_);
  void SetNetLogSource(std::shared_ptr<const wgengine::NetLogSource> src) override EXCLUDES(mu_);
  void SetWGPeerLookup(std::function<std::pair<std::string, bool>(const std::string&)> f) override EXCLUDES(mu_);

  // What the backend installed.
  std::function<std::pair<wgcfg::PeerConfig, bool>(const key::NodePublic&)> PeerConfigFunc() const EXCLUDES(mu_);
  std::shared_ptr<const wgengine::NetLogSource> NetLogSource() const EXCLUDES(mu_);

 private:
  // Notes a call and fails the test when it follows Close.
  void noteLocked(const char* name) REQUIRES(mu_);

  CallLog log_;
  platform::Event done_;
  mutable platform::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<void()> on_close_ GUARDED_BY(mu_);
  PingHandler ping_handler_ GUARDED_BY(mu_);
  // What was applied, the last at the end. The DNS configuration is the
  // caller's shared record, as the engine keeps it, not a copy: a big
  // veldnet's host table is copied only when a test asks for Reconfigs.
  struct Record {
    wgcfg::Config wg;
    router::Config rt;
    std::shared_ptr<const dns::Config> dn;  // never null
  };
  std::vector<Record> applied_ GUARDED_BY(mu_);
  int status_requests_ GUARDED_BY(mu_) = 0;
  std::function<void(ipnstate::StatusBuilder&)> status_fill_ GUARDED_BY(mu_);
  platform::Time last_status_ GUARDED_BY(mu_);
  std::vector<key::NodePublic> synced_ GUARDED_BY(mu_);
  std::optional<PeerRoutes> peer_routes_ GUARDED_BY(mu_);
  std::shared_ptr<const filter::Filter> filter_ GUARDED_BY(mu_);
  std::shared_ptr<const filter::Filter> jailed_ GUARDED_BY(mu_);
  packet::CaptureCallback capture_ GUARDED_BY(mu_);
  wgengine::StatusCallback status_cb_ GUARDED_BY(mu_);
  std::function<std::pair<key::NodePublic, bool>(const platform::net::Addr&)> peer_by_ip_ GUARDED_BY(mu_);
  std::function<std::pair<wgcfg::PeerConfig, bool>(const key::NodePublic&)> peer_config_ GUARDED_BY(mu_);
  std::function<std::pair<wgengine::PeerForIP, bool>(const platform::net::Addr&)> peer_for_ip_ GUARDED_BY(mu_);
  std::function<void(const key::NodePublic&, const wgengine::PeerSessionInfo&)> session_ GUARDED_BY(mu_);
  std::function<std::vector<uint8_t>(const key::NodePublic&)> priority_ GUARDED_BY(mu_);
  std::shared_ptr<const wgengine::NetLogSource> netlog_ GUARDED_BY(mu_);
  std::function<std::pair<std::string, bool>(const std::string&)> wg_lookup_ GUARDED_BY(mu_);
};

}  // namespace vd::vdtest
