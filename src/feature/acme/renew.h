// The renewal rules that need no extension state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "feature/acme/certstore.h"
#include "ipn/serve.h"
#include "platform/error/error.h"
#include "platform/time/time.h"

namespace vd::feature::acme {

// Two thirds of the way from the leaf's start of validity to its end.
platform::Result<platform::Time> domainRenewalTimeByExpiry(const TLSCertKeyPair& pair);
// start plus random modulo the window's length, in nanoseconds (start
// included, end excluded); an error for a window that is empty or reversed.
platform::Result<platform::Time> renewalTimeInWindow(platform::Time start, platform::Time end, uint64_t random);
// The hosts of web entries host:port whose port has an HTTPS handler in the
// same configuration: the top level, then the foreground sessions, then the
// services.
std::vector<std::string> httpsWebHosts(const ipn::ServeConfig& sc);
// Whether any name of sc needs a certificate (null: none).
bool serveConfigUsesACMECerts(const ipn::ServeConfig* sc);

}  // namespace vd::feature::acme
