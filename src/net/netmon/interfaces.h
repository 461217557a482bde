// The host's interfaces as the node sees them, the walkers over their
// addresses, the local endpoint list, the home-router guess and the
// default-route interface lookups. Every function here works on fresh data
// from the platform (sys.h) and keeps no state between calls, so all of them
// may run on any task at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/netmon/sys.h"
#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/prefix.h"

namespace vd::netmon {

using platform::Error;
using platform::Result;
using platform::net::Addr;
using platform::net::Prefix;

// One host interface. (The platform record is the field the product calls
// "Interface"; a C++ member cannot share its class's name, so it is Iface.)
struct Interface {
  // The platform's record; may be absent.
  std::shared_ptr<const sys::IfaceRecord> Iface;
  // When present, used instead of the addresses the platform reports.
  std::optional<std::vector<sys::OSAddr>> AltAddrs;
  // Human description; filled only for the default-route interface.
  std::string Desc;

  bool IsUp() const { return Iface && (Iface->Flags & sys::kFlagUp); }
  bool IsLoopback() const { return Iface && (Iface->Flags & sys::kFlagLoopback); }
  // The platform record's name; empty without one.
  std::string_view Name() const { return Iface ? std::string_view(Iface->Name) : std::string_view(); }
  // AltAddrs when present; else the platform's addresses; else none.
  Result<std::vector<sys::OSAddr>> Addrs() const;
  bool Equal(const Interface& o) const;
};

using InterfaceList = std::vector<Interface>;

// An interface's flags (sys::Flags) as text: the names of those set, lowest
// bit first, joined by "|" ("up|broadcast|multicast"); "0" for none.
std::string FlagsText(uint32_t flags);

using InterfaceFunc = std::function<void(const Interface&, const std::vector<Prefix>&)>;
using InterfaceAddressFunc = std::function<void(const Interface&, const Prefix&)>;

// The platform's interface list; each entry wraps one record.
Result<InterfaceList> netInterfaces();
inline Result<InterfaceList> GetInterfaceList() { return netInterfaces(); }

// Calls fn once per interface (also without addresses) with its prefixes
// sorted by address.
Error ForeachInterface(const InterfaceList& ifs, const InterfaceFunc& fn);
Error ForeachInterface(const InterfaceFunc& fn);
// Calls fn once per converted address, unsorted.
Error ForeachInterfaceAddress(const InterfaceList& ifs, const InterfaceAddressFunc& fn);
Error ForeachInterfaceAddress(const InterfaceAddressFunc& fn);

// The prefix of one platform address; nullopt when the walkers drop it.
std::optional<Prefix> ConvertAddr(const sys::OSAddr& a);

// Usable for the node's connectivity: see the rules in interfaces.cc.
bool isUsableV4(const Addr& a);
bool isUsableV6(const Addr& a);

// An interface the node claims as its own by name: "Veldrosin", or a name
// beginning "veldrosin".
bool isVeldrosinInterface(std::string_view name);
// Other overlay networks' interfaces, kept out of the local endpoints.
bool isProblematicInterface(std::string_view name);

// The system keeps no record of an interface of its own: both always fail.
Result<std::string> VeldrosinInterfaceName();
Result<int> VeldrosinInterfaceIndex();

// Candidate local endpoints: (regular, loopback).
struct LocalAddrs {
  std::vector<Addr> regular;
  std::vector<Addr> loopback;
};
Result<LocalAddrs> LocalAddresses();
// The same rule over a given list.
Result<LocalAddrs> LocalAddresses(const InterfaceList& ifs);

// The likely home router and the host's own address on its subnet.
struct HomeRouter {
  Addr gateway;
  Addr self;
  bool ok = false;
};
HomeRouter LikelyHomeRouterIP();

// The lowest-metric default-route interface of a family (sys::kFamilyV4 or
// sys::kFamilyV6); nullopt without error when none qualifies.
Result<std::optional<sys::IfRow>> GetWindowsDefault(int family);

// The IPv4 default-route interface.
struct DefaultRouteDetails {
  std::string InterfaceName;
  std::string InterfaceDesc;
  int InterfaceIndex = 0;
};
Result<DefaultRouteDetails> defaultRoute();
inline Result<DefaultRouteDetails> DefaultRoute() { return defaultRoute(); }

// Extra text for the peer API's interface listing: none on this platform.
inline Result<std::string> InterfaceDebugExtras(int index) {
  (void)index;
  return std::string();
}

// Whether an up interface not named as the node's own has a prefix
// overlapping 100.64.0.0/10. Enumerates afresh.
Result<bool> HasCGNATInterface();

// Registers this package's knobs; the program's start calls it.
void RegisterKnobs();

}  // namespace vd::netmon
