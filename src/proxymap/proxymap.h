// The proxy address mapper: for each flow that the node forwards from a peer
// to a local service, which peer stands behind the node's own local socket,
// so that an identity query for that local address names the real peer.
//
// Thread-safe; mu guards the table. WhoIsIPPort waits without the lock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/sync/mutex.h"
#include "vdtime/clock.h"

namespace vd::proxymap {

using platform::net::Addr;
using platform::net::AddrPort;

class Mapper {
 public:
  // Set before use (tests drive the waits of WhoIsIPPort with a fake clock).
  vdtime::DefaultClock clock;

  // Records that the local socket ip_port of a proto ("tcp" or "udp") flow
  // belongs to peer. A key already present is kept and the call fails.
  platform::Error RegisterIPPortIdentity(std::string_view proto, const AddrPort& ip_port, const Addr& peer);
  // Forgets the key; a missing key is ignored.
  void UnregisterIPPortIdentity(std::string_view proto, const AddrPort& ip_port);
  // The peer behind ip_port. Tolerates a registration that arrives up to
  // about 180 ms after the lookup began: five tries, after waits of 0, 10,
  // 20, 50 and 100 ms.
  std::pair<Addr, bool> WhoIsIPPort(std::string_view proto, const AddrPort& ip_port);
  // "no mappings", or one "proto/addr:port=>peer\n" line per entry.
  std::string String();

 private:
  using Key = std::pair<std::string, AddrPort>;
  platform::Mutex mu_;
  std::map<Key, Addr> m_ GUARDED_BY(mu_);
};

}  // namespace vd::proxymap
