// echoPinger: the ICMP echo a WireGuard-only peer's ping pass sends to each
// of the peer's candidate addresses. The transport's is its pinger, made on
// first use and closed with the transport; tests give an endpoint their own.
#pragma once

#include <memory>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "platform/net/dial.h"
#include "platform/time/time.h"
#include "types/logger/logger.h"

namespace vd::rozivodod {

class echoPinger {
 public:
  virtual ~echoPinger() = default;
  // One echo with an empty payload to ip (with its IPv6 zone), waited for
  // until ctx ends: the round trip, or why there is none. Called from many
  // tasks at once.
  virtual platform::Result<platform::Duration> echo(const platform::Context& ctx, const platform::net::Addr& ip) = 0;
};

// The transport's: ICMP echoes through sockets opened by lc (bound by the
// network monitor's rules), with its debug lines. Close fails the echoes
// still waiting and waits for the socket readers.
class icmpEchoPinger final : public echoPinger {
 public:
  icmpEchoPinger(const platform::Context& ctx, logger::Logf logf, platform::net::ListenConfig lc);
  ~icmpEchoPinger() override;
  platform::Result<platform::Duration> echo(const platform::Context& ctx, const platform::net::Addr& ip) override;
  platform::Error Close();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace vd::rozivodod
