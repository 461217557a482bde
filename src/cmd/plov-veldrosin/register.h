// The program's start-up registrations.
#pragma once

namespace vd::sidecar_main {

// Fills the process-wide registries (environment knobs, health warnings,
// client metrics, exported variables) of every package the node uses. The
// registries are function-local statics filled only here, never by static
// initialisers, so their contents and order do not depend on the linker.
// Called once, from main, before the first request is served.
void RegisterPackages();

}  // namespace vd::sidecar_main
