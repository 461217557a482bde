#include "wgengine/netstack/addresses.h"
#include "platform/log/bug.h"

#include <algorithm>
#include <unordered_set>

namespace vd::netstack {

using platform::Error;
using platform::net::Addr;
using platform::net::Prefix;
using platform::net::PrefixFrom;

namespace {

// Registered by the stack itself where it has one; never touched here.
bool IsLimitedBroadcast(const Prefix& p) {
  return p.Bits() == 32 && p.Address() == platform::net::MustParseAddr("255.255.255.255");
}

Prefix HostPrefix(const Addr& a) { return PrefixFrom(a, a.BitLen()); }

}  // namespace

void NodeAddresses::UpdateNetstackIPs(const netmap::NetworkMap* nm) {
  const veldcfg::Node* self = nm && nm->SelfNode.valid() ? nm->SelfNode.get() : nullptr;

  // The predicates first.
  std::shared_ptr<const std::vector<Prefix>> local;
  if (self) local = std::make_shared<const std::vector<Prefix>>(self->Addresses.begin(), self->Addresses.end());
  auto vips = std::make_shared<std::set<Addr>>();
  if (nm) {
    if (auto m = nm->GetVIPServiceIPMap()) {
      for (const auto& [_, addrs] : *m) vips->insert(addrs.begin(), addrs.end());
    }
  }
  local_prefixes_.Store(local);
  vip_addrs_.Store(vips);
  generation_.fetch_add(1, std::memory_order_release);

  std::unordered_set<Prefix> current;
  for (const Prefix& p : stack_.Addresses()) {
    if (!IsLimitedBroadcast(p)) current.insert(p);
  }
  std::unordered_set<Prefix> wanted;
  if (self) {
    wanted.insert(self->Addresses.begin(), self->Addresses.end());
    if (process_subnets_.load(std::memory_order_relaxed)) wanted.insert(self->AllowedIPs.begin(), self->AllowedIPs.end());
  }
  for (const Addr& a : *vips) wanted.insert(HostPrefix(a));

  std::vector<Prefix> to_add, to_remove;
  for (const Prefix& p : wanted) {
    if (!current.contains(p)) to_add.push_back(p);
  }
  for (const Prefix& p : current) {
    if (!wanted.contains(p)) to_remove.push_back(p);
  }

  {
    platform::MutexLock l(mu_);
    wanted_ = wanted;
    // An address a flow holds stays; the deregistrations are queued while
    // mu_ is held, so that a reference taken after this point registers
    // the address again behind them.
    std::erase_if(to_remove, [&](const Prefix& p) REQUIRES(mu_) {
      return p.IsSingleIP() && conns_open_by_subnet_ip_.contains(p.Address());
    });
    for (const Prefix& p : to_remove) {
      // The result arrives on the core thread, perhaps after this object
      // is gone: the callback holds what it logs with.
      stack_.RemoveAddressLater(p.Address(), [logf = logf_, p](const Error& err) {
        if (err) {
          logf("netstack: could not deregister IP %s: %v", p.String(), err.Message());
        } else {
          logf("[v2] netstack: deregistered IP %s", p.String());
        }
      });
    }
  }

  for (const Prefix& p : to_add) {
    if (!p.IsValid()) {
      platform::log::PeerBugLead(logf_, "netstack.invalidIP", "netstack: ", "skipping invalid IP (%v/%v)", p.Address().String(), -1);
      continue;
    }
    if (Error err = stack_.AddAddress(p)) {
      logf_("netstack: could not register IP %s: %v", p.String(), err.Message());
    } else {
      logf_("[v2] netstack: registered IP %s", p.String());
    }
  }
}

void NodeAddresses::UpdateIPServiceMappings(netmap::IPServiceMappings m) {
  platform::MutexLock l(mu_);
  ip_vip_map_.Store(std::make_shared<const netmap::IPServiceMappings>(std::move(m)));
}

void NodeAddresses::UpdateActiveVIPServices(std::span<const veldcfg::ServiceName> names) {
  auto set = std::make_shared<std::set<veldcfg::ServiceName>>();
  for (const auto& n : names) {
    if (!n.Validate()) set->insert(n);
  }
  platform::MutexLock l(mu_);
  active_vips_.Store(std::move(set));
}

void NodeAddresses::AddSubnetAddress(const Addr& a) {
  platform::MutexLock l(mu_);
  if (++conns_open_by_subnet_ip_[a] == 1) {
    // A failure to register leaves the flow's packets unanswered; nothing
    // more to do about it here.
    stack_.AddAddressLater(HostPrefix(a));
  }
}

void NodeAddresses::RemoveSubnetAddress(const Addr& a) {
  platform::MutexLock l(mu_);
  auto it = conns_open_by_subnet_ip_.find(a);
  int64_t n = it == conns_open_by_subnet_ip_.end() ? -1 : --it->second;
  if (it == conns_open_by_subnet_ip_.end()) {
    conns_open_by_subnet_ip_[a] = n;
    return;
  }
  if (n != 0) return;
  conns_open_by_subnet_ip_.erase(it);
  // An address the network map wants registered stays registered.
  bool wanted = std::any_of(wanted_.begin(), wanted_.end(), [&](const Prefix& p) { return p.Address() == a; });
  if (!wanted) stack_.RemoveAddressLater(a);
}

// Both are asked for every inbound packet: the lists are read in place,
// without the copies of their shared pointers (two atomic count updates on
// a line every packet path shares).
bool NodeAddresses::IsLocalIP(const Addr& a) const {
  return local_prefixes_.With([&](const std::shared_ptr<const std::vector<Prefix>>& local) {
    return local && std::any_of(local->begin(), local->end(), [&](const Prefix& p) { return p.Contains(a); });
  });
}

bool NodeAddresses::IsVIPServiceIP(const Addr& a) const {
  return vip_addrs_.With(
      [&](const std::shared_ptr<const std::set<Addr>>& vips) { return vips && vips->contains(a); });
}

}  // namespace vd::netstack
