// Whether the process runs inside an automated build (a CI job). Some
// components add diagnostics there.
#pragma once

namespace vd::cibuild {

// True when GITHUB_ACTIONS is non-empty or CI is exactly "true"; the
// environment is read at every call.
bool On();

}  // namespace vd::cibuild
