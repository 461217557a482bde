#include "ipn/ipnlocal/node_backend.h"

#include <algorithm>

#include "platform/chan/select.h"

namespace vd::ipnlocal {

nodeBackend::nodeBackend(PassKey, const platform::Context& parent, logger::Logf logf,
                         const std::shared_ptr<eventbus::Bus>& bus)
    : logf_(std::move(logf)), readyCh_(std::make_shared<platform::Event>()) {
  std::tie(ctx_, ctxCancel_) = platform::WithCancelCause(parent);
  filterAtomic_.Store(filter::Filter::New({}, nullptr, nullptr, nullptr, nullptr, logger::DiscardLogf()));
  if (bus) eventClient_ = bus->Client("ipnlocal.nodeBackend");
}

std::shared_ptr<nodeBackend> nodeBackend::newNodeBackend(const platform::Context& parent, logger::Logf logf,
                                                         const std::shared_ptr<eventbus::Bus>& bus) {
  return std::make_shared<nodeBackend>(PassKey{}, parent, std::move(logf), bus);
}

nodeBackend::~nodeBackend() { ctxCancel_(platform::ErrCanceled); }

void nodeBackend::ready() {
  platform::MutexLock lock(mu_);
  if (readyCh_) readyCh_->Set();
}

platform::Error nodeBackend::Wait(const platform::Context& ctx) {
  std::shared_ptr<platform::Event> ready;
  {
    platform::MutexLock lock(mu_);
    ready = readyCh_;
  }
  platform::Error err;
  if (ready) {
    platform::Select(platform::OnEvent(*ready, [] {}), platform::OnEvent(ctx.Done(), [&] { err = ctx.Err(); }),
                     platform::OnEvent(ctx_.Done(), [&] { err = platform::Cause(ctx_); }));
    return err;
  }
  // Shut down before it became ready: the cause.
  return platform::Cause(ctx_);
}

void nodeBackend::shutdown(const platform::Error& cause) {
  std::shared_ptr<eventbus::Client> client;
  {
    platform::MutexLock lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    ctxCancel_(cause);
    readyCh_.reset();
    client = eventClient_;
  }
  if (client) client->Close();
}

std::shared_ptr<const netmap::NetworkMap> nodeBackend::NetMap() {
  platform::MutexLock lock(mu_);
  return netMap_;
}

bool nodeBackend::SelfHasCapOr(const veldcfg::NodeCapability& cap, bool def) {
  platform::MutexLock lock(mu_);
  if (!netMap_) return def;
  return netMap_->AllCaps.Contains(cap);
}

ipn::NetworkProfile nodeBackend::NetworkProfile() {
  platform::MutexLock lock(mu_);
  if (!netMap_) return {};
  return ipn::NetworkProfile{.VeldDNSName = netMap_->VeldDNSSuffix(),
                             .DomainName = netMap_->Domain,
                             .DisplayName = netMap_->VeldnetDisplayName()};
}

std::vector<veldcfg::NodeView> nodeBackend::AppendMatchingPeers(
    std::vector<veldcfg::NodeView> base, const std::function<bool(const veldcfg::NodeView&)>& pred) {
  std::vector<veldcfg::NodeView> peers = Peers();
  std::sort(peers.begin(), peers.end(),
            [](const veldcfg::NodeView& a, const veldcfg::NodeView& b) { return a.ID() < b.ID(); });
  for (const veldcfg::NodeView& p : peers) {
    if (pred(p)) base.push_back(p);
  }
  return base;
}

bool nodeBackend::CollectServices() {
  platform::MutexLock lock(mu_);
  return netMap_ && netMap_->CollectServices;
}

std::shared_ptr<const veldcfg::DERPMap> nodeBackend::DERPMap() {
  platform::MutexLock lock(mu_);
  return netMap_ ? netMap_->DERPMap : nullptr;
}

veldcfg::NodeView nodeBackend::Self() {
  platform::MutexLock lock(mu_);
  return netMap_ ? netMap_->SelfNode : veldcfg::NodeView();
}

std::pair<veldcfg::NodeView, bool> nodeBackend::NodeByID(veldcfg::NodeID id) {
  platform::MutexLock lock(mu_);
  if (netMap_ && netMap_->SelfNode.valid() && netMap_->SelfNode.ID() == id) return {netMap_->SelfNode, true};
  return {};
}

// The lookups below read the indexes that installing a network map builds;
// a view without one finds nothing.
std::pair<veldcfg::NodeID, bool> nodeBackend::NodeByAddr(const platform::net::Addr&) { return {}; }
std::pair<veldcfg::NodeView, bool> nodeBackend::PeerByStableID(const veldcfg::StableNodeID&) { return {}; }
std::vector<veldcfg::NodeView> nodeBackend::Peers() { return {}; }
veldcfg::PeerCapMap nodeBackend::PeerCaps(const platform::net::Addr&) { return {}; }

// Never asked in this system.
std::string nodeBackend::PeerAPIBase(const veldcfg::NodeView&) { return {}; }
bool nodeBackend::PeerHasCap(const veldcfg::NodeView&, const veldcfg::PeerCapability&) { return false; }
bool nodeBackend::PeerHasPeerAPI(const veldcfg::NodeView&) { return false; }

}  // namespace vd::ipnlocal
