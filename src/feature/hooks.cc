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

}  // namespace vd::feature
