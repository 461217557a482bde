// The per-profile network-map disk cache. No map is cached yet: loading
// finds none, and writing and closing have nothing to do.

#include "ipn/ipnlocal/local.h"

namespace vd::ipnlocal {

std::shared_ptr<const netmap::NetworkMap> LocalBackend::loadDiskCacheLocked() { return nullptr; }

platform::Error LocalBackend::writeNetmapToDiskLockedWithoutPeers() { return {}; }

void LocalBackend::closeDiskCacheLocked() {}

}  // namespace vd::ipnlocal
