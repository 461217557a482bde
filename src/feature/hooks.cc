/*
 * Keeps each hook in a function-local static that is built at the first call and handed out by
 * reference, so installers and readers share one slot per process, whatever order the program's
 * other statics are initialised in.
 */
#include "feature/hooks.h"

namespace vd::feature {

Hook<ProxyFunc>& HookProxyFromEnvironment() {
  static Hook<ProxyFunc> hook;
  return hook;
}

Hook<ProxyAuthFunc>& HookProxyGetAuthHeader() {
  static Hook<ProxyAuthFunc> hook;
  return hook;
}

Hook<void()>& HookProxyInvalidateCache() {
  static Hook<void()> hook;
  return hook;
}

Hook<void(const std::vector<std::string>&)>& HookProxySetSelfProxy() {
  static Hook<void(const std::vector<std::string>&)> hook;
  return hook;
}

Hook<void(platform::http::Transport&)>& HookProxySetTransportGetProxyConnectHeader() {
  static Hook<void(platform::http::Transport&)> hook;
  return hook;
}

Hook<ResolveAuthKeyFunc>& HookResolveAuthKey() {
  static Hook<ResolveAuthKeyFunc> hook;
  return hook;
}

}  // namespace vd::feature
