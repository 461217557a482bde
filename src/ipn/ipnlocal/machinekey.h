// The hardware attestation key of the persisted login state.
#pragma once

#include <utility>

#include "feature/feature.h"
#include "platform/error/error.h"
#include "types/logger/logger.h"
#include "types/persist/persist.h"

namespace vd::ipnlocal {

// Puts a new hardware attestation key into p unless it holds one; returns
// whether it made one. The platform offers none here, so it never does.
std::pair<bool, platform::Error> generateAttestationKeyIfEmpty(persist::Persist* p, const logger::Logf& logf);

// Run at start on the persisted login state of a hardware-attested node;
// the package's registration fills it with generateAttestationKeyIfEmpty.
feature::Hook<std::pair<bool, platform::Error>(persist::Persist*, const logger::Logf&)>& HookAttestationKey();

}  // namespace vd::ipnlocal
