// Linux has no system proxy discovery and no integrated proxy
// authorisation: only the environment's proxies and Basic credentials count.
#include "net/vdhttpproxy/vdhttpproxy.h"

namespace vd::vdhttpproxy {

SystemProxyFunc NewSystemProxyFunc(const logger::Logf&, const logger::Logf&) { return nullptr; }
SystemAuthFunc NewSystemAuthFunc() { return nullptr; }

}  // namespace vd::vdhttpproxy
