/*
 * Builds a registry with its bus and health tracker already filed, and answers the lookups that
 * fall back when a slot is empty.
 */
#include "vdd/vdd.h"

namespace vd::vdd {

const syspolicy::policyclient::Client& System::PolicyClientOrDefault() const {
  // IsSet comes first because Get stops the process on an empty slot; a filled slot may still hold
  // null.
  if (PolicyClient.IsSet() && PolicyClient.Get()) return *PolicyClient.Get();
  return syspolicy::policyclient::Get();
}

bool System::IsNetstackRouter() const {
  if (NetstackRouter.IsSet() && NetstackRouter.Get() && *NetstackRouter.Get()) return true;
  return only_netstack_;
}

std::unique_ptr<System> NewSystem() { return NewSystemWithBus(eventbus::New()); }

std::unique_ptr<System> NewSystemWithBus(std::shared_ptr<eventbus::Bus> bus) {
  if (!bus) platform::Fatal("nil eventbus");
  auto sys = std::make_unique<System>();
  sys->Set(bus);
  sys->Set(std::make_shared<health::Tracker>(health::NewTracker(bus)));
  return sys;
}

}  // namespace vd::vdd
