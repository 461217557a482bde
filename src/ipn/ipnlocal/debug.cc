// Debug operations: the current network map applied once more, and the
// peer transport's home-relay controls.
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "wgengine/engine.h"
#include "wgengine/rozivodod/conn.h"

namespace vd::ipnlocal {

void LocalBackend::DebugForceNetmapUpdate() {
  backendLock lock(mu);
  const std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  e->SetSelfNode(nm ? nm->SelfNode : veldcfg::NodeView());
  if (!nm) return;
  // The relay map again, with a new endpoint discovery, then the whole map.
  if (conn) conn->setDERPMap(nm->DERPMap, true);
  setNetMapLocked(nm);
}

platform::Error LocalBackend::DebugPickNewDERP() {
  if (!conn) return platform::NewError("no peer transport");
  return conn->DebugPickNewDERP();
}

void LocalBackend::DebugForcePreferDERP(int64_t region) {
  if (conn) conn->DebugForcePreferDERP(region);
}

}  // namespace vd::ipnlocal
