/*
 * Keeps each hook in a function-local static, built on first call, so a feature registering during
 * static initialization finds it constructed.
 */
#include "wgengine/rozivodod/exitnode_hooks.h"

namespace vd::rozivodod {

feature::Hook<ExitNodeHeartbeatStateFunc>& HookExitNodeHeartbeatState() {
  static feature::Hook<ExitNodeHeartbeatStateFunc> hook;
  return hook;
}

feature::Hook<ExitNodeResponsivenessFunc>& HookExitNodeResponsiveness() {
  static feature::Hook<ExitNodeResponsivenessFunc> hook;
  return hook;
}

}  // namespace vd::rozivodod
