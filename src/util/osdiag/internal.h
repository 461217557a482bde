// The snapshot's parts, for its own files and tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/value.h"
#include "util/osdiag/sys.h"

namespace vd::osdiag::internal {

// Standard base64 with padding: how byte strings appear in the snapshot.
std::string Base64(std::span<const uint8_t> b);
// How an error appears in the snapshot: its text.
platform::json::Value ErrorValue(const platform::Error& err);
// A registry value of the type, from its data.
platform::json::Value RegistryValue(uint32_t type, std::span<const uint8_t> data);
// Whether the page-file setting's entries say the system manages it.
bool PageFileAutoManaged(const std::vector<std::string>& entries);

platform::json::Value ModulesSupportInfo(Modules& mods, CodeSigning& cs);
platform::json::Value SecuritySoftwareSupportInfo(SecurityCenter& sc);
platform::json::Value WinsockSupportInfo(Winsock& ws);

}  // namespace vd::osdiag::internal
