// The dial signature shared across the node's dial path, and the race of
// several addresses of one server.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/net/addr_port.h"
#include "platform/net/conn.h"
#include "platform/time/time.h"
#include "vdtime/clock.h"

namespace vd::netx {

using platform::Context;
using platform::Duration;
using platform::Error;
using platform::Result;
using platform::net::AddrPort;
using ConnPtr = std::unique_ptr<platform::net::Conn>;

// Dials network ("tcp", "udp4", ...) and address ("host:port"). The same
// signature as the HTTP transport's dial.
using DialFunc = std::function<Result<ConnPtr>(const Context& ctx, const std::string& network,
                                               const std::string& address)>;

// Opens one TCP connection to whichever address answers first. Attempts
// start one after another, stagger apart (at once after a failure), in the
// order IPv6[0], IPv4[0], IPv6[1], IPv4[1], ... and then the rest of the
// longer family. The first connection wins; every later one is closed by
// its attempt. When all fail, the error of the first to fail (in order of
// completion); when ctx ends first, its error. The next attempt starts
// once a failure has been counted.
//
// addrs must not be empty: with none, the call returns only when ctx ends.
// dial is called with network "tcp" on tasks of the race's own and must
// honour its context: the race cancels the attempts it no longer needs and
// waits for them before it returns, so dial may use what its caller owns.
// The stagger timers run on clock.
Result<ConnPtr> RaceDial(const Context& ctx, const std::vector<AddrPort>& addrs, const DialFunc& dial,
                         Duration stagger, const vdtime::Clock& clock = vdtime::DefaultClock());

// The attempt order of RaceDial.
std::vector<AddrPort> RaceOrder(const std::vector<AddrPort>& addrs);

}  // namespace vd::netx
