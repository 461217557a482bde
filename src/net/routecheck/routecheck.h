// Whether the client-side reachability check of peers is on for this node.
#pragma once

#include "veldcfg/node.h"

namespace vd::routecheck {

// VD_DEBUG_FORCE_CLIENT_SIDE_REACHABILITY_ROUTECHECK when it is "true" or
// "false"; otherwise whether the self node (nullptr: none) holds both the
// "client-side-reachability" and "client-side-reachability-routecheck"
// node capabilities.
bool IsEnabled(const veldcfg::Node* self);

// Register the package's knobs and its counters; the program's start calls
// both.
void RegisterKnobs();
void RegisterMetrics();

}  // namespace vd::routecheck
