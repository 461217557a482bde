#include "control/controlclient/testing.h"

#include "vdtest/wait/wait_until.h"

namespace vd::controlclient::testing {

bool Observer::UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>& muts) {
  platform::MutexLock lock(mu_);
  if (!view_) return false;
  auto next = std::make_shared<netmap::NetworkMap>(*view_);
  std::map<veldcfg::NodeID, veldcfg::NodeView> peers;
  for (const auto& p : next->Peers) peers[p.get()->ID] = p;
  for (const auto& m : muts) {
    const veldcfg::NodeID id = m->NodeIDBeingMutated();
    if (dynamic_cast<const netmap::NodeMutationRemove*>(m.get())) {
      peers.erase(id);
    } else if (auto* up = dynamic_cast<const netmap::NodeMutationUpsert*>(m.get())) {
      peers[id] = up->Node;
    } else if (auto it = peers.find(id); it != peers.end()) {
      veldcfg::Node copy = it->second.get()->Clone();
      m->Apply(copy);
      it->second = platform::json::NewView(std::move(copy));
    }
  }
  next->Peers.clear();
  for (auto& [id, v] : peers) next->Peers.push_back(v);
  view_ = next;
  deltas_.push_back(muts);
  return true;
  }

std::optional<Status> Observer::WaitStatus(const std::function<bool(const Status&)>& pred) {
  std::optional<Status> found;
  (void)vdtest::WaitUntil([&] {  // found tells
    for (const Status& s : Statuses()) {
      if (pred(s)) {
        found = s;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool Observer::WaitPeers(std::vector<std::string> want) {
  std::sort(want.begin(), want.end());
  return vdtest::WaitUntil([&] {
    auto v = View();
    if (!v) return false;
    std::vector<std::string> got;
    for (const auto& p : v->Peers) got.push_back(p.get()->Hostinfo.valid() ? p.get()->Hostinfo.get()->Hostname : "");
    std::sort(got.begin(), got.end());
    return got == want;
  });
}

}  // namespace vd::controlclient::testing
