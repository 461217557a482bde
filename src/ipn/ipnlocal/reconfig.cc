// The data plane's configuration from preferences and network map: engine,
// router and DNS configurations, the packet filter and the values the packet
// path reads without mu. Until the network map is taken in there is nothing
// to configure beyond the empty filter installed at construction, so each of
// these leaves the data plane as it is.

#include "ipn/ipnlocal/local.h"

namespace vd::ipnlocal {

void LocalBackend::authReconfig() {
  backendLock lock(mu);
  authReconfigLocked();
}

void LocalBackend::authReconfigLocked() {}

void LocalBackend::updateFilterLocked(const ipn::PrefsView&) {}

void LocalBackend::setAtomicValuesFromPrefsLocked(const ipn::PrefsView&) {}

}  // namespace vd::ipnlocal
