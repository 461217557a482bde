// Peer mutations applied to the node view between full maps: the work per
// patch or upsert of a present peer is proportional to the one node
// concerned. A batch in which peers join or leave also renumbers the index
// entries, one pass over them, as the peers' vector itself moves.

#include <map>
#include <unordered_map>
#include <unordered_set>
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

void nodeBackend::removeNodeIndexesLocked(const veldcfg::Node& p, uint32_t pos) {
  for (const platform::net::Prefix& pfx : p.Addresses) {
    if (pfx.IsSingleIP()) nodeByAddr_.eraseIfOwned(addrTag(pfx.Address()), pos);
  }
  nodeByKey_.eraseIfOwned(nodeKeyTag(p.Key), pos);
  nodeByStableID_.eraseIfOwned(textTag(p.StableID.v), pos);
  if (!p.Name.empty()) nodeByName_.eraseIfOwned(textTag(nameKey(p.Name)), pos);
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
  // The index entries move at the batch's end, once peers_ has the batch:
  // an entry points at its node's place in peers_, which the batch's joins
  // and leaves move. Until then, the nodes of peers_ whose entries go (each
  // once, by its record before the batch) and the upserted IDs in order,
  // with the last upsert of each (none once removed).
  std::vector<std::pair<const veldcfg::Node*, uint32_t>> unindex;
  std::unordered_set<int64_t> unindexed;
  const auto drop_entries = [&](veldcfg::NodeID id) REQUIRES(mu_) {
    if (!unindexed.insert(id.v).second) return;
    if (const uint32_t pos = peerPosLocked(id)) unindex.emplace_back(peers_.begin()[pos - 1].second.get(), pos);
  };
  std::vector<veldcfg::NodeID> upserted;
  std::unordered_map<int64_t, size_t> last_upsert;
  bool moves = false;  // a peer may join or leave peers_ (patches never do)
  for (const netmap::NodeMutationPtr& m : muts) {
    if (!m) continue;
    const veldcfg::NodeID id = m->NodeIDBeingMutated();
    if (dynamic_cast<const netmap::NodeMutationRemove*>(m.get())) {
      const veldcfg::NodeView* cur = current(id);
      if (!cur) continue;
      const veldcfg::NodeView p = *cur;
      drop_entries(id);
      last_upsert.erase(id.v);
      moves = true;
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
        drop_entries(id);
      }
      moves = moves || !peers_.contains(id);
      staged[id.v] = up->Node;
      patched.erase(id.v);
      last_upsert[id.v] = upserted.size();
      upserted.push_back(id);
      if (id == self_id) indexesExact_ = false;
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
  for (const auto& [n, pos] : unindex) removeNodeIndexesLocked(*n, pos);
  unindex.clear();  // their records may go with the merge
  std::vector<veldcfg::NodeID> old_ids;
  if (moves) {
    old_ids.reserve(peers_.size());
    for (const auto& [id, p] : peers_) old_ids.push_back(id);
  }
  peers_.Merge(gone, std::move(changed));
  if (moves) {
    std::vector<uint32_t> to(old_ids.size());
    size_t k = 0;
    uint32_t pos = 0;
    for (const auto& [id, p] : peers_) {
      ++pos;
      while (k < old_ids.size() && old_ids[k] < id) ++k;
      if (k < old_ids.size() && old_ids[k] == id) to[k++] = pos;
    }
    // An entry of a node that left, which its removal could not find, is
    // one of inexact indexes: the next map rebuilds them.
    if (!renumberIndexesLocked(to)) indexesExact_ = false;
  }
  for (size_t i = 0; i < upserted.size(); ++i) {
    auto last = last_upsert.find(upserted[i].v);
    if (last == last_upsert.end() || last->second != i) continue;
    const uint32_t pos = peerPosLocked(upserted[i]);
    if (pos == 0 || !addNodeIndexesLocked(*peers_.begin()[pos - 1].second.get(), pos)) indexesExact_ = false;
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
