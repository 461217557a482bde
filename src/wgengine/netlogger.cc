#include "wgengine/netlogger.h"

namespace vd::wgengine {

feature::Hook<std::shared_ptr<NetLogger>(NetLoggerDeps)>& HookNewNetLogger() {
  static feature::Hook<std::shared_ptr<NetLogger>(NetLoggerDeps)> hook;
  return hook;
}

}  // namespace vd::wgengine
