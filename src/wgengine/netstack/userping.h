// Echo requests toward subnets, answered by proxy. The userspace stack
// answers echo requests for the node's own addresses; one for an address
// behind the node (a subnet it routes, or a 4via6 target) is answered by
// running the operating system's ping program once against the target and,
// when the target answered, sending the echo reply in its name. Impl's
// hooks claim such requests (Impl::ShouldHandlePing) and start the ping.
//
// How the program is run depends on the platform and is chosen once, in
// userping_<platform>.cc; both forms are here so that each is tested.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "net/packet/packet.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/exec/exec.h"
#include "platform/net/addr.h"
#include "platform/time/time.h"

namespace vd::netstack {

// At most this many proxy pings run at once; a request beyond them gets no
// answer.
inline constexpr int kMaxUserPings = 20;
// The wait handed to a proxy ping.
inline constexpr platform::Duration kUserPingTimeout = 3 * platform::Second;
// A failure that comes sooner than this is worth a log line (the program
// could not run); slower ones are the target not answering.
inline constexpr platform::Duration kUserPingQuickFailure = 500 * platform::Millisecond;

// Where the echo reply goes: toward the peer that asked (the request came
// from WireGuard), or toward the host (it came from the host's side).
enum class PingReplyTo { Peer, Host };

// Runs one proxy ping against ip: empty when the target answered. ctx ends
// it early (the instance closing); the time-out is advisory, the program's
// own wait bounds the run.
using UserPingFunc =
    std::function<platform::Error(const platform::Context& ctx, const platform::net::Addr& ip, platform::Duration)>;

// This platform's proxy ping, through the platform's process runner.
platform::Error sendOutboundUserPing(const platform::Context& ctx, const platform::net::Addr& ip,
                                     platform::Duration timeout);

// The Windows form: "ping -n 1 -w 3000 <ip>", a failure status is the
// error, and otherwise the output decides (windowsPingOutputIsSuccess);
// "unsuccessful ICMP reply received" when it finds no reply.
platform::Error windowsSendOutboundUserPing(const platform::exec::Runner& run, const platform::Context& ctx,
                                            const platform::net::Addr& ip);
// The Linux form: "ping -n -c 1 -W 3 <ip>", success by exit status.
platform::Error linuxSendOutboundUserPing(const platform::exec::Runner& run, const platform::Context& ctx,
                                          const platform::net::Addr& ip);

// Whether the Windows ping program's output reports a reply from ip: a
// line in which " <ip>: " is followed by three name=value items (a time
// written "time<1ms" counts as one).
bool windowsPingOutputIsSuccess(const platform::net::Addr& ip, std::string_view out);

// The echo reply to an echo request: addresses swapped, type echo reply,
// code 0, the IPv4 identification or the IPv6 flow label complemented,
// and the request's ICMP payload (empty when its lengths do not add up).
// The request's protocol matches its IP version (Impl checks).
std::vector<uint8_t> echoReplyFor(const packet::Parsed& request);

}  // namespace vd::netstack
