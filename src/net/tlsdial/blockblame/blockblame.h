// Recognising the interception certificates of known network equipment, so
// that a failed certificate can be blamed on the network rather than on the
// server.
#pragma once

#include <optional>
#include <string>

#include "platform/tls/cert.h"

namespace vd::blockblame {

struct Manufacturer {
  std::string Name;
};

// The vendor whose equipment the certificate looks like it came from; the
// table is walked in order and the first match wins.
std::optional<Manufacturer> VerifyCertificate(const platform::tls::CertificateInfo& cert);

}  // namespace vd::blockblame
