// Environment knobs combined with the version facts.
#pragma once

#include <string>

#include "types/opt/opt.h"

namespace vd::version {

// Registers VD_DEBUG_CRASH_ON_UNEXPECTED and installs CrashOnUnexpected as
// the bug tier's crash rule (platform/log/bug.h); the program's start calls
// it.
void RegisterKnobs();

// Whether a bug of ours should stop the process: the optional
// boolean knob VD_DEBUG_CRASH_ON_UNEXPECTED when set, else IsUnstableBuild().
bool CrashOnUnexpected();
// The same rule over given inputs.
bool CrashOnUnexpectedFrom(const opt::Bool& knob, bool unstable_build);

// The version the local-API client compares with the server's:
// VD_DEBUG_FAKE_IPC_VERSION when non-empty, else Long().
std::string IPCVersion();

}  // namespace vd::version
