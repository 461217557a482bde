// The userspace TCP/IP stack as the node's registry and backend see it:
// Start joins the stack to the backend's predicates and handlers, and the
// network map's addresses and services reach the stack's address table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vdd/vdd.h"

namespace vd::netstack {
class Impl;
}

namespace vd::vdnet {

class netstackGlue final : public vdd::NetstackImpl {
 public:
  explicit netstackGlue(std::shared_ptr<netstack::Impl> ns) : ns_(std::move(ns)) {}

  // backend: the node's ipnlocal::LocalBackend.
  platform::Error Start(void* backend) override;
  void UpdateActiveVIPServices(const std::vector<std::string>& services) override;
  void UpdateIPServiceMappings(const veldcfg::ServiceIPMappings& mappings) override;
  void UpdateNetstackIPs(const netmap::NetworkMap& nm) override;

 private:
  const std::shared_ptr<netstack::Impl> ns_;
};

}  // namespace vd::vdnet
