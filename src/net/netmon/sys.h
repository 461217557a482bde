// The operating-system services behind the network snapshot and monitor:
// interface enumeration, the route tables, per-interface rows, and the
// change notifications. The build compiles one implementation per platform
// (sys_linux.cc over rtnetlink); everything else in this package is
// platform-neutral logic over these records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/addr.h"

namespace vd::netmon::sys {

// Interface flags, as the platform's interface record carries them.
enum Flags : uint32_t {
  kFlagUp = 1 << 0,
  kFlagBroadcast = 1 << 1,
  kFlagLoopback = 1 << 2,
  kFlagPointToPoint = 1 << 3,
  kFlagMulticast = 1 << 4,
  kFlagRunning = 1 << 5,
};

// One address of an interface as the platform reports it: an address with
// its network mask ("ip+net"), a bare address ("ip"), or some other kind
// that the walkers drop.
struct OSAddr {
  enum class Kind : uint8_t { kIPNet, kIP, kOther };
  Kind kind = Kind::kOther;
  std::vector<uint8_t> ip;    // 4 or 16 bytes as reported
  std::vector<uint8_t> mask;  // kIPNet only
  std::string other;          // text of a kOther address

  // "ip+net", "ip" or the other kind's network name.
  std::string Network() const;
  // "1.2.3.4/24", "1.2.3.4", or the other kind's text.
  std::string String() const;
  bool operator==(const OSAddr&) const = default;
};

// The platform's interface record.
struct IfaceRecord {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
  // The unicast addresses read together with the record.
  std::vector<OSAddr> Addrs;
};

// Every interface of the host, up or down, with its addresses.
platform::Result<std::vector<IfaceRecord>> Interfaces();

// Address families of the route lookups, by their product numbers.
inline constexpr int kFamilyV4 = 2;
inline constexpr int kFamilyV6 = 23;

// One row of a route table.
struct RouteRow {
  platform::net::Addr dst;  // destination address (the family's zero address for a default route)
  int dst_len = 0;
  platform::net::Addr next_hop;  // invalid when the route has none
  uint32_t if_index = 0;
  uint32_t metric = 0;
  bool loopback = false;  // a route of the host's own addresses
};

// The unicast routes of the main table of one family.
platform::Result<std::vector<RouteRow>> RouteTable(int family);

// The per-family metric of an interface (fails when there is no such
// interface).
platform::Result<uint32_t> InterfaceMetric(int family, uint32_t if_index);

// The interface row of the default-route lookup.
struct IfRow {
  uint32_t InterfaceIndex = 0;
  std::string Alias;
  std::string Description;
  bool OperUp = false;
  bool SoftwareLoopback = false;
  // The system's own tunnel adapter, which never carries the default route
  // for the node's purposes.
  bool SystemTunnelAdapter = false;
};
platform::Result<IfRow> InterfaceRow(uint32_t if_index);

// The proxy auto-configuration lookup of the platform; null when the
// platform has none.
using PACLookupFunc = std::string (*)();
PACLookupFunc PACLookup();

// Change notifications, as one stream of classified events.
struct Notification {
  enum class Kind : uint8_t { kAddress, kRoute, kInterface };
  Kind kind = Kind::kAddress;
  // The address of an address change, the destination prefix's address of a
  // route change; invalid otherwise.
  platform::net::Addr addr;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Blocks until notifications arrive or Close is called; an empty list with
  // no error after Close.
  virtual platform::Result<std::vector<Notification>> Wait() = 0;
  // Wakes Wait and makes every later Wait return at once. Idempotent.
  virtual void Close() = 0;
};

platform::Result<std::unique_ptr<Notifier>> NewNotifier();

}  // namespace vd::netmon::sys
