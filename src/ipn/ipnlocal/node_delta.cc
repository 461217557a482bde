// Peer mutations applied to the node view between full maps: the work per
// mutation is proportional to the one node concerned; nothing walks the
// whole peer set.

#include <unordered_map>

#include "ipn/ipnlocal/node_backend.h"
#include "platform/strings/strings.h"
#include "util/dnsname/dnsname.h"

namespace vd::ipnlocal {

namespace {

std::string nameKey(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return platform::strings::Lower(name);
}

}  // namespace

void nodeBackend::removeNodeIndexesLocked(const veldcfg::Node& p, const std::string& suffix) {
  for (const platform::net::Prefix& pfx : p.Addresses) {
    if (pfx.IsSingleIP()) nodeByAddr_.eraseIfOwned(pfx.Address(), p.ID);
  }
  nodeByKey_.eraseIfOwned(p.Key, p.ID);
  nodeByWGString_.eraseIfOwned(wgTextKey(p.Key), p.ID);
  nodeByStableID_.eraseIfOwned(p.StableID, p.ID);
  if (p.Name.empty()) return;
  const std::string full = nameKey(p.Name);
  nodeByName_.eraseIfOwned(full, p.ID);
  if (!suffix.empty() && dnsname::HasSuffix(full, suffix)) {
    nodeByName_.eraseIfOwned(std::string(dnsname::TrimSuffix(full, suffix)), p.ID);
  }
}

nodeBackend::DeltaResult nodeBackend::UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>& muts) {
  platform::MutexLock lock(mu_);
  DeltaResult res;
  if (!netMap_) return res;
  const std::string suffix = netMap_->VeldDNSSuffix();
  // An upserted node whose entries another node holds, or one under the
  // self node's ID, leaves the indexes inexact: the next map rebuilds them.
  const veldcfg::NodeID self_id = netMap_->SelfNode.valid() ? netMap_->SelfNode.ID() : veldcfg::NodeID();
  routemanager::Mutation mut = routeMgr_.Begin();
  // Patched nodes are private copies: a shared record is never changed in
  // place. A node patched more than once in the batch is copied once.
  std::unordered_map<int64_t, std::shared_ptr<veldcfg::Node>> patched;
  for (const netmap::NodeMutationPtr& m : muts) {
    if (!m) continue;
    const veldcfg::NodeID id = m->NodeIDBeingMutated();
    if (dynamic_cast<const netmap::NodeMutationRemove*>(m.get())) {
      auto it = peers_.find(id);
      if (it == peers_.end()) continue;
      const veldcfg::NodeView p = it->second;
      removeNodeIndexesLocked(*p.get(), suffix);
      peers_.erase(it);
      patched.erase(id.v);
      mut.RemovePeer(id);
      res.removed.push_back(p.get()->StableID);
      continue;
    }
    if (const auto* up = dynamic_cast<const netmap::NodeMutationUpsert*>(m.get())) {
      if (!up->Node.valid() || id == veldcfg::NodeID()) continue;
      const veldcfg::Node& u = *up->Node.get();
      if (auto it = peers_.find(id); it != peers_.end()) {
        const veldcfg::Node& p = *it->second.get();
        if (p.Key == u.Key && discoChanged(u.Key, p.DiscoKey, u.DiscoKey)) res.disco.insert(u.Key);
        if (hybridCapable(p) != hybridCapable(u)) res.hybrid.insert(u.Key);
        removeNodeIndexesLocked(p, suffix);
      }
      peers_[id] = up->Node;
      patched.erase(id.v);
      if (!addNodeIndexesLocked(u, true, suffix) || id == self_id) indexesExact_ = false;
      mut.UpsertPeer(u);
      continue;
    }
    if (auto it = patched.find(id.v); it != patched.end()) {
      m->Apply(*it->second);
      continue;
    }
    auto it = peers_.find(id);
    if (it == peers_.end()) continue;
    auto copy = std::make_shared<veldcfg::Node>(it->second.get()->Clone());
    m->Apply(*copy);
    patched.emplace(id.v, std::move(copy));
  }
  // The route manager is not told of patches; the next map gives it these
  // peers again.
  for (auto& [id, n] : patched) {
    peers_[veldcfg::NodeID(id)] = veldcfg::NodeView(std::shared_ptr<const veldcfg::Node>(n));
    routesStale_.insert(id);
  }
  res.routes = mut.Commit();
  res.handled = true;
  return res;
}

bool nodeBackend::mergeUserProfiles(const std::map<veldcfg::UserID, veldcfg::UserProfileView>& profiles) {
  platform::MutexLock lock(mu_);
  if (!netMap_) return false;
  for (const auto& [id, profile] : profiles) userProfiles_.insert_or_assign(id, profile);
  return true;
}

}  // namespace vd::ipnlocal
