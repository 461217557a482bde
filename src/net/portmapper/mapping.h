// What every current mapping offers the port mapper, whichever protocol made
// it (NAT-PMP and PCP in pxp.h, UPnP in upnp.h).
#pragma once

#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/net/addr_port.h"
#include "platform/time/time.h"

namespace vd::portmapper {

using platform::Context;
using platform::Duration;
using platform::Time;
using platform::net::Addr;
using platform::net::AddrPort;

class Client;

// A mapping is immutable once stored; the client replaces it, never edits it.
class mapping {
 public:
  virtual ~mapping() = default;
  // The public address and the mapped port.
  virtual AddrPort External() const = 0;
  // When the gateway lets the mapping lapse.
  virtual Time GoodUntil() const = 0;
  // One line for verbose logs.
  virtual std::string MappingDebug() const = 0;
  // "pmp", "pcp" or "upnp".
  virtual std::string_view MappingType() const = 0;
  // Removes the mapping at the gateway; never fails. Waits at most until ctx
  // ends.
  virtual void Release(const Context& ctx) const = 0;
  // When the mapping should be asked for again.
  virtual Time RenewAfter() const = 0;
};

}  // namespace vd::portmapper
