// Peer mutations applied to the node view between full maps: the work per
// mutation is proportional to the one node concerned; nothing walks the
// whole peer set.

#include <map>
#include <unordered_map>
#include <vector>

#include "ipn/ipnlocal/node_backend.h"
#include "platform/strings/strings.h"

namespace vd::ipnlocal {

namespace {

std::string nameKey(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return platform::strings::Lower(name);
}

}  // namespace

void nodeBackend::removeNodeIndexesLocked(const veldcfg::Node& p) {
  for (const platform::net::Prefix& pfx : p.Addresses) {
    if (pfx.IsSingleIP()) nodeByAddr_.eraseIfOwned(addrKey(pfx.Address()), p.ID);
  }
  nodeByKey_.eraseIfOwned(nodeKeyKey(p.Key), p.ID);
  nodeByWGString_.eraseIfOwned(wgTextKey(p.Key), p.ID);
  nodeByStableID_.eraseIfOwned(textKey(p.StableID.v), p.ID);
  if (!p.Name.empty()) nodeByName_.eraseIfOwned(textKey(nameKey(p.Name)), p.ID);
}

nodeBackend::DeltaResult nodeBackend::UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>& muts) {
  platform::MutexLock lock(mu_);
  DeltaResult res;
  if (!netMap_) return res;
  // An upserted node whose entries another node holds, or one under the
  // self node's ID, leaves the indexes inexact: the next map rebuilds them.
  const veldcfg::NodeID self_id = netMap_->SelfNode.valid() ? netMap_->SelfNode.ID() : veldcfg::NodeID();
  routemanager::Mutation mut = routeMgr_.Begin();
  // Patched nodes are private copies: a shared record is never changed in
  // place. A node patched more than once in the batch is copied once.
  std::unordered_map<int64_t, std::shared_ptr<veldcfg::Node>> patched;
  // The batch's removals (an invalid view) and upserts, merged into peers_
  // at its end (in place for patches and a few, in one pass for many); until
  // then they stand in front of it.
  std::map<int64_t, veldcfg::NodeView> staged;
  const auto current = [&](veldcfg::NodeID id) REQUIRES(mu_) -> const veldcfg::NodeView* {
    if (auto s = staged.find(id.v); s != staged.end()) return s->second.valid() ? &s->second : nullptr;
    auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : &it->second;
  };
  for (const netmap::NodeMutationPtr& m : muts) {
    if (!m) continue;
    const veldcfg::NodeID id = m->NodeIDBeingMutated();
    if (dynamic_cast<const netmap::NodeMutationRemove*>(m.get())) {
      const veldcfg::NodeView* cur = current(id);
      if (!cur) continue;
      const veldcfg::NodeView p = *cur;
      removeNodeIndexesLocked(*p.get());
      staged[id.v] = veldcfg::NodeView();
      patched.erase(id.v);
      mut.RemovePeer(id);
      res.removed.push_back(p.get()->StableID);
      continue;
    }
    if (const auto* up = dynamic_cast<const netmap::NodeMutationUpsert*>(m.get())) {
      if (!up->Node.valid() || id == veldcfg::NodeID()) continue;
      const veldcfg::Node& u = *up->Node.get();
      if (const veldcfg::NodeView* cur = current(id)) {
        const veldcfg::Node& p = *cur->get();
        if (p.Key == u.Key && discoChanged(u.Key, p.DiscoKey, u.DiscoKey)) res.disco.insert(u.Key);
        if (hybridCapable(p) != hybridCapable(u)) res.hybrid.insert(u.Key);
        removeNodeIndexesLocked(p);
      }
      staged[id.v] = up->Node;
      patched.erase(id.v);
      if (!addNodeIndexesLocked(u, true) || id == self_id) indexesExact_ = false;
      mut.UpsertPeer(u);
      continue;
    }
    if (auto it = patched.find(id.v); it != patched.end()) {
      m->Apply(*it->second);
      continue;
    }
    const veldcfg::NodeView* cur = current(id);
    if (!cur) continue;
    auto copy = std::make_shared<veldcfg::Node>(cur->get()->Clone());
    m->Apply(*copy);
    patched.emplace(id.v, std::move(copy));
  }
  // The route manager is not told of patches; the next map gives it these
  // peers again.
  for (auto& [id, n] : patched) {
    staged[id] = veldcfg::NodeView(std::shared_ptr<const veldcfg::Node>(n));
    routesStale_.insert(id);
  }
  std::vector<veldcfg::NodeID> gone;
  std::vector<peerMap::value_type> changed;
  for (auto& [id, v] : staged) {
    if (v.valid()) {
      changed.emplace_back(veldcfg::NodeID(id), std::move(v));
    } else {
      gone.push_back(veldcfg::NodeID(id));
    }
  }
  peers_.Merge(gone, std::move(changed));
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
