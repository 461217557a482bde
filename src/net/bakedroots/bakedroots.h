// The small built-in set of public roots that the node trusts for its own
// servers in addition to the machine's store, parsed once on first use.
#pragma once

#include "platform/tls/cert.h"

namespace vd::bakedroots {

// The built-in pool; the same object on every call, safe from any thread.
const platform::tls::CertPool& Get();

}  // namespace vd::bakedroots
