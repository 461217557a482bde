// A node whose network map names no relay region leaves Starting only once a
// peer has a WireGuard session with it (the backend's rule: a live peer or a
// live relay connection). No relay carries a first packet, and while two
// such nodes wait for Running neither sends one, so without help both wait
// for good. DirectPathOpener, running while Up waits, sends a VDMP ping
// through the tunnel to each peer that could answer on a direct path; the
// ping opens the session, and the peer's answer makes both ends live. It
// tries again with back-off until the node leaves Starting or the wait ends.
#pragma once

#include <memory>
#include <vector>

#include "platform/chan/event.h"
#include "platform/net/addr.h"
#include "platform/task/task.h"
#include "types/netmap/netmap.h"

namespace vd::ipnlocal {
class LocalBackend;
}
namespace vd::wgengine {
class Engine;
}

namespace vd::vdnet {

// The peers of one round at most.
inline constexpr size_t kMaxDirectPathPeers = 16;

// The addresses to ping for a map without relay regions: the first address
// of each peer (in the map's order) that is not known to be offline and has
// endpoints to be reached at, at most max of them. None for a map that
// names a relay region.
std::vector<platform::net::Addr> DirectPathTargets(const netmap::NetworkMap& nm, size_t max);

class DirectPathOpener {
 public:
  // Starts its task on the task pool; lb and e must outlive the object.
  DirectPathOpener(std::shared_ptr<ipnlocal::LocalBackend> lb, std::shared_ptr<wgengine::Engine> e);
  // Stops the task and waits for it. Pings on their way are the engine's:
  // it ends them by its own time-out.
  ~DirectPathOpener();
  DirectPathOpener(const DirectPathOpener&) = delete;
  DirectPathOpener& operator=(const DirectPathOpener&) = delete;

 private:
  void Run();
  // Pings the targets when the node starts on a map without relay regions;
  // whether it did.
  bool Round();

  const std::shared_ptr<ipnlocal::LocalBackend> lb_;
  const std::shared_ptr<wgengine::Engine> e_;
  platform::Event stop_;
  platform::WaitGroup wg_;
};

}  // namespace vd::vdnet
