// Proxy support as an optional feature ("useproxy"): when the feature is
// not disabled, its registration puts the process's proxy detection
// (net/vdhttpproxy) into the five proxy hooks, through which the node's dial
// paths reach it. Disabled, no hook is set and every request connects
// directly.
#pragma once

namespace vd::useproxy {

// The program's start calls it once.
void Register();

}  // namespace vd::useproxy
