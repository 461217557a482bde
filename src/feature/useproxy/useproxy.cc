/*
 * Connects vdhttpproxy to the feature hooks. When feature::Register returns false, Register leaves
 * at once, so vdhttpproxy is not registered from here either and the hooks stay as they were.
 */
#include "feature/useproxy/useproxy.h"

#include "feature/feature.h"
#include "feature/hooks.h"
#include "net/vdhttpproxy/vdhttpproxy.h"

namespace vd::useproxy {

void Register() {
  if (!feature::Register("useproxy")) return;
  vdhttpproxy::Register();
  feature::HookProxyFromEnvironment().Set(vdhttpproxy::ProxyFromEnvironment);
  feature::HookProxyInvalidateCache().Set(vdhttpproxy::InvalidateCache);
  feature::HookProxyGetAuthHeader().Set(vdhttpproxy::GetAuthHeader);
  feature::HookProxySetSelfProxy().Set(vdhttpproxy::SetSelfProxy);
  feature::HookProxySetTransportGetProxyConnectHeader().Set(vdhttpproxy::SetTransportGetProxyConnectHeader);
}

}  // namespace vd::useproxy
