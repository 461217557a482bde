// A snapshot of the host's network at one instant: the interfaces with their
// addresses, whether usable IPv4 and IPv6 exist, the default-route interface
// and the proxy settings. A State is never changed after it is handed out;
// holders share it through std::shared_ptr<const State>, and a null pointer
// (a missing snapshot) is legal wherever a snapshot is compared or printed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/netmon/interfaces.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace vd::netmon {

struct State {
  // Every address of each interface, sorted by address.
  std::map<std::string, std::vector<Prefix>> InterfaceIPs;
  // Every interface the platform lists, up or down.
  std::map<std::string, netmon::Interface> Interface;
  bool HaveV6 = false;
  bool HaveV4 = false;
  // The link is metered; never set on this platform.
  bool IsExpensive = false;
  std::string DefaultRouteInterface;
  std::string HTTPProxy;
  std::string PAC;

  bool Equal(const State& o) const;
  // "interfaces.State{defaultRoute=... ifs={...} v4=... v6=...}".
  std::string String() const;
  bool AnyInterfaceUp() const { return HaveV4 || HaveV6; }
  bool HasIP(const Addr& ip) const;
  bool HasPAC() const { return !PAC.empty(); }
};

using StatePtr = std::shared_ptr<const State>;

bool Equal(const State* a, const State* b);
// "<nil>" for a missing snapshot.
std::string String(const State* s);
bool AnyInterfaceUp(const State* s);
bool HasIP(const State* s, const Addr& ip);
bool HasPAC(const State* s);
// The "; "-separated differences from old to new.
std::string InterfaceDiff(const State* old_state, const State* new_state);

// The proxy that serves a request, or none for a direct connection (the
// signature of the proxy feature's hook).
using ProxyLookup = std::function<Result<std::optional<platform::http::URL>>(const platform::http::Request& req)>;

// Fills in the proxy settings of a snapshot whose interfaces are in, only
// when the host has a usable address (the lookups may touch the network):
// HTTPProxy is what proxy (may be empty) names for a GET of the coordination
// server's default URL, with a failed lookup counting as none; PAC is what
// pac (may be null) finds. Fails only when the request cannot be made.
Error addProxySettings(State& s, const ProxyLookup& proxy, sys::PACLookupFunc pac);

// Takes a snapshot; the proxy settings come from the proxy feature's hook
// (none while it is unset) and the platform's PAC lookup.
Result<StatePtr> getState();

}  // namespace vd::netmon
