// The node's addresses in its userspace stack: which addresses the stack
// terminates traffic as, kept in step with the network map and the VIP
// service configuration; the node-address and VIP-address predicates read
// on every packet; and the references that single flows hold on the
// addresses (of subnets behind the node, of the service address) they keep
// registered for their lifetime.
//
// The update operations run on the backend's tasks, the reference
// operations on flow tasks and on the stack's core thread; the predicates
// and stores are replaced whole and read without locks. mu_ orders the
// reference counts with the deregistrations they protect; address changes
// made under it are queued for the core thread (never waited for), so a
// core-thread caller of the reference operations cannot deadlock with an
// update in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>
#include <span>
#include <vector>

#include "platform/net/addr.h"
#include "platform/net/prefix.h"
#include "platform/netstack/netstack.h"
#include "platform/sync/mutex.h"
#include "syncs/atomic_value.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "veldcfg/capmap.h"

namespace vd::netstack {

class NodeAddresses {
 public:
  NodeAddresses(platform::netstack::Stack& stack, logger::Logf logf) : stack_(stack), logf_(std::move(logf)) {}

  // Whether the self node's allowed addresses are registered too.
  void SetProcessSubnets(bool on) { process_subnets_.store(on, std::memory_order_relaxed); }

  // With every network map the backend installs (nm may be null).
  void UpdateNetstackIPs(const netmap::NetworkMap* nm);
  void UpdateIPServiceMappings(netmap::IPServiceMappings m);
  // The services this node advertises; invalid names are not served.
  void UpdateActiveVIPServices(std::span<const veldcfg::ServiceName> names);

  // One reference on a, registering it with the first.
  void AddSubnetAddress(const platform::net::Addr& a);
  // Gives one back; the last deregisters a unless the network map wants it.
  void RemoveSubnetAddress(const platform::net::Addr& a);

  bool IsLocalIP(const platform::net::Addr& a) const;
  bool IsVIPServiceIP(const platform::net::Addr& a) const;
  // Moves on each time the answers of IsLocalIP or IsVIPServiceIP may
  // change (after the change), so that an answer taken under one value
  // holds while the value stays.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  std::shared_ptr<const netmap::IPServiceMappings> IPVIPServiceMap() const { return ip_vip_map_.Load(); }
  std::shared_ptr<const std::set<veldcfg::ServiceName>> ActiveVIPServices() const { return active_vips_.Load(); }

 private:
  platform::netstack::Stack& stack_;
  const logger::Logf logf_;
  std::atomic<bool> process_subnets_{false};

  // Replaced whole; null means false for every address.
  syncs::AtomicValue<std::shared_ptr<const std::vector<platform::net::Prefix>>> local_prefixes_;
  syncs::AtomicValue<std::shared_ptr<const std::set<platform::net::Addr>>> vip_addrs_;
  std::atomic<uint64_t> generation_{1};
  syncs::AtomicValue<std::shared_ptr<const netmap::IPServiceMappings>> ip_vip_map_;
  syncs::AtomicValue<std::shared_ptr<const std::set<veldcfg::ServiceName>>> active_vips_;

  mutable platform::Mutex mu_;
  std::map<platform::net::Addr, int64_t> conns_open_by_subnet_ip_ GUARDED_BY(mu_);
  // The prefixes the last network map wanted registered.
  std::unordered_set<platform::net::Prefix> wanted_ GUARDED_BY(mu_);
};

}  // namespace vd::netstack
