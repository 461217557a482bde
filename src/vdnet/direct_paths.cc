#include "vdnet/direct_paths.h"

#include <algorithm>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "wgengine/engine.h"

namespace vd::vdnet {

namespace {

using platform::Duration;
using platform::Millisecond;
using platform::Second;

// How often the task looks for a node that starts without relays, until it
// first finds one; then the back-off between rounds, doubling up to its cap.
constexpr Duration kLook = 500 * Millisecond;
constexpr Duration kFirstRetry = 2 * Second;
constexpr Duration kMaxRetry = 30 * Second;

}  // namespace

std::vector<platform::net::Addr> DirectPathTargets(const netmap::NetworkMap& nm, size_t max) {
  std::vector<platform::net::Addr> out;
  if (nm.DERPMap && !nm.DERPMap->Regions.empty()) return out;
  for (const veldcfg::NodeView& p : nm.Peers) {
    if (out.size() >= max) break;
    const veldcfg::Node* n = p.get();
    if (!n || n->Online == std::optional<bool>(false) || n->Endpoints.empty() || n->Addresses.empty()) continue;
    out.push_back(n->Addresses.front().Address());
  }
  return out;
}

DirectPathOpener::DirectPathOpener(std::shared_ptr<ipnlocal::LocalBackend> lb, std::shared_ptr<wgengine::Engine> e)
    : lb_(std::move(lb)), e_(std::move(e)) {
  if (lb_ && e_) wg_.Go([this] { Run(); });
}

DirectPathOpener::~DirectPathOpener() {
  stop_.Set();
  wg_.Wait();
}

void DirectPathOpener::Run() {
  Duration wait = kLook, retry = kFirstRetry;
  while (!stop_.WaitFor(wait)) {
    if (!Round()) {
      wait = kLook;
      continue;
    }
    wait = retry;
    retry = std::min(retry * 2, kMaxRetry);
  }
}

bool DirectPathOpener::Round() {
  if (lb_->State() != ipn::State::Starting) return false;
  const std::shared_ptr<const netmap::NetworkMap> nm = lb_->currentNode()->NetMap();
  if (!nm) return false;
  const std::vector<platform::net::Addr> targets = DirectPathTargets(*nm, kMaxDirectPathPeers);
  if (targets.empty()) return false;
  // The answers tell nothing here: the session a ping opens is what counts,
  // and the backend sees it in the engine's next status.
  for (const platform::net::Addr& ip : targets) e_->Ping(ip, "VDMP", 0, [](const ipnstate::PingResult&) {});
  return true;
}

}  // namespace vd::vdnet
