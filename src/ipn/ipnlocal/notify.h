// How preferences leave the backend: without private keys.
#pragma once

#include "ipn/prefs.h"

namespace vd::ipnlocal {

// A copy of the preferences whose persisted login state has its node keys,
// network-lock key and attestation key blanked; the view itself when there
// is no persisted state to strip (or no preferences).
ipn::PrefsView stripKeysFromPrefs(const ipn::PrefsView& p);

}  // namespace vd::ipnlocal
