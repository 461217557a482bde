// Hook slots of proxy support (feature "useproxy") that the node's own dial
// paths read. While a slot is empty, callers connect directly and send no
// proxy authorisation.
#pragma once

#include <optional>
#include <string>

#include "feature/feature.h"
#include "platform/error/error.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace vd::feature {

// The proxy that serves a request, or none for a direct connection.
using ProxyFunc = platform::Result<std::optional<platform::http::URL>>(const platform::http::Request& req);
Hook<ProxyFunc>& HookProxyFromEnvironment();

// The Proxy-Authorization value for a proxy; empty for none.
using ProxyAuthFunc = platform::Result<std::string>(const platform::http::URL& proxy);
Hook<ProxyAuthFunc>& HookProxyGetAuthHeader();

}  // namespace vd::feature
