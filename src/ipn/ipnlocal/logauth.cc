#include "ipn/ipnlocal/logauth.h"

#include <algorithm>

#include "ipn/ipnlocal/local.h"
#include "platform/fmt/fmt.h"
#include "veldcfg/capmap.h"

namespace vd::ipnlocal {

void logAuthCache::storeToken(const std::string& id, const std::string& token) {
  if (id.empty() || token.empty()) return;
  platform::MutexLock lock(mu_);
  tokens_[id] = token;
}

std::string logAuthCache::loadToken(const std::string& id) const {
  platform::MutexLock lock(mu_);
  auto it = tokens_.find(id);
  return it == tokens_.end() ? std::string() : it->second;
}

std::string logAuthID(veldcfg::NodeID id) { return platform::Sprintf("nodeid:%d", id.v); }

void stripLogUploadAuth(netmap::NetworkMap& nm) {
  const veldcfg::NodeCapability cap(kNodeAttrLogUploadAuth);
  const veldcfg::Node* self = nm.SelfNode.get();
  if (!self) return;
  if (!self->CapMap.contains(cap) && !nm.AllCaps.Contains(cap)) return;
  veldcfg::Node copy = self->Clone();
  copy.CapMap.erase(cap);
  auto& names = copy.Capabilities.mutable_vec();
  names.erase(std::remove(names.begin(), names.end(), cap), names.end());
  if (names.empty() && self->Capabilities.IsNil()) copy.Capabilities.SetNil();
  nm.SelfNode = json::NewView(std::move(copy));
  // The map's set is its own copy (the map is).
  nm.AllCaps.Delete(cap);
}

void LocalBackend::updateLogUploadAuthLocked(const netmap::NetworkMap* nm) {
  if (!logUploader) return;
  const veldcfg::Node* self = nm ? nm->SelfNode.get() : nullptr;
  if (!self) {
    logUploader->SetAuthID("");
    return;
  }
  const std::string id = logAuthID(self->ID);
  auto tokens =
      veldcfg::UnmarshalNodeCapJSON<std::string>(self->CapMap, veldcfg::NodeCapability(kNodeAttrLogUploadAuth));
  if (!tokens.ok()) {
    logf("logauth: CapMap %s: %v", kNodeAttrLogUploadAuth, tokens.error());
    return;
  }
  for (const std::string& t : *tokens) logAuth->storeToken(id, t);
  logUploader->SetAuthID(id);
  logUploader->RegisterAuthToken(id, [cache = logAuth, id] { return cache->loadToken(id); });
}

}  // namespace vd::ipnlocal
