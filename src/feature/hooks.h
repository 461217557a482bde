// Hook slots of proxy support (feature "useproxy") that the node's own dial
// paths read, and the auth-key resolution (feature "oauthkey") of the
// embedded node. While a proxy slot is empty, callers connect directly and
// send no proxy authorisation; while the auth-key slot is empty, a key is
// used as it stands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "feature/feature.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace vd::feature {

// The proxy that serves a request, or none for a direct connection.
using ProxyFunc = platform::Result<std::optional<platform::http::URL>>(const platform::http::Request& req);
Hook<ProxyFunc>& HookProxyFromEnvironment();

// The Proxy-Authorization value for a proxy; empty for none.
using ProxyAuthFunc = platform::Result<std::string>(const platform::http::URL& proxy);
Hook<ProxyAuthFunc>& HookProxyGetAuthHeader();

// Forgets what slow proxy discovery decided for now (a network change).
Hook<void()>& HookProxyInvalidateCache();

// The process's own proxy listeners ("host:port"), which must never serve as
// its proxies.
Hook<void(const std::vector<std::string>& addrs)>& HookProxySetSelfProxy();

// Makes a transport send the proxy authorisation on its CONNECT requests.
Hook<void(platform::http::Transport& tr)>& HookProxySetTransportGetProxyConnectHeader();

// What an auth-key resolution is given: the configured key or client
// secret, the node's advertised tags, and how often a token request may be
// tried (0 or 1: once).
struct ResolveAuthKeyArgs {
  std::string AuthKey;
  std::vector<std::string> Tags;
  int AuthExchangeAttempts = 0;
};
// The auth key to log in with.
using ResolveAuthKeyFunc = platform::Result<std::string>(const platform::Context& ctx, const ResolveAuthKeyArgs& args);
Hook<ResolveAuthKeyFunc>& HookResolveAuthKey();

}  // namespace vd::feature
