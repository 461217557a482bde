// Whether two platform-bound features can run on this host.
#pragma once

#include "platform/error/error.h"

namespace vd::featureknob {

// Always the error "The Veldrosin SSH server is not supported on windows".
platform::Error CanRunVeldrosinSSH();
// An error on NAS distributions that cannot be exit-node clients; there is
// no distribution on this platform, so never an error here.
platform::Error CanUseExitNode();

}  // namespace vd::featureknob
