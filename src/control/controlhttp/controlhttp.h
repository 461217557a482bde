// The control upgrade dialer: opens the node's encrypted transport to
// control. Each attempt reaches control's host over plain HTTP or HTTPS,
// asks the server to switch protocols with a POST to "/vd2021" that carries
// the first handshake message in a header, and completes the handshake on
// the switched connection. Attempts race with staggered starts ("pq-https",
// "http", "https", 500 ms apart, the next at once after a failure), and a
// dial plan sent by control can name addresses to try first.
//
// The handshake authenticates control, whatever carries it: a plain HTTP
// attempt counts as much as a TLS one, and a TLS certificate that fails
// verification is only logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "control/controlbase/conn.h"
#include "health/health.h"
#include "net/dnscache/resolver.h"
#include "net/netmon/monitor.h"
#include "net/netx/netx.h"
#include "platform/context/context.h"
#include "platform/http/client.h"
#include "platform/net/forwarding_conn.h"
#include "platform/tls/cert.h"
#include "types/key/machine.h"
#include "types/logger/logger.h"
#include "vdtime/clock.h"
#include "veldcfg/control.h"

namespace vd::controlhttp {

using platform::Context;
using platform::Error;
using platform::Result;
namespace net = platform::net;

inline constexpr std::string_view kUpgradePath = "/vd2021";
inline constexpr std::string_view kUpgradeHeaderValue = "veldrosin-control-protocol";
inline constexpr std::string_view kHandshakeHeaderName = "X-Veldrosin-Handshake";

// The encrypted stream to control; every operation goes to the Noise
// connection it holds.
class ClientConn final : public net::ForwardingConn<controlbase::Conn> {
 public:
  using ForwardingConn::ForwardingConn;

  controlbase::Conn& Noise() { return inner(); }
};

// Set the exported fields, then Dial (from any task, any number of times).
struct Dialer {
  std::string Hostname;  // required: control's host name or address literal
  key::MachinePrivate MachineKey;
  key::MachinePublic ControlKey;
  uint16_t ProtocolVersion = 0;
  std::string HTTPPort;   // empty: "80"
  std::string HTTPSPort;  // empty: "443"; "none": no TLS attempt
  // The dial underneath; unset: the platform's default dialer.
  netx::DialFunc SystemDial;
  // The resolver of Hostname; unset: a caching resolver of the shared
  // resolver's lookup, bootstrap DNS as its fallback, and the last good
  // answer kept.
  std::shared_ptr<dnscache::Resolver> DNSCache;
  logger::Logf Logf;  // unset: no log lines
  std::shared_ptr<netmon::Monitor> NetMon;
  health::Tracker HealthTracker;
  std::optional<platform::tls::CertPool> ExtraRootCAs;
  std::shared_ptr<const veldcfg::ControlDialPlan> DialPlan;
  vdtime::DefaultClock Clock;

  // Left at their zero values except by tests: the proxy lookup (unset:
  // proxy support's through its hook, direct without it), no certificate
  // warning line, and the stagger (zero: 500 ms).
  platform::http::ProxyFunc proxyFunc;
  bool omitCertErrorLogging = false;
  platform::Duration testFallbackDelay;

  Result<std::unique_ptr<ClientConn>> Dial(const Context& ctx) const;

  // Makes the forced-443 line appear once per dial.
  mutable std::atomic<bool> logPort80Failure{false};
};

// Registers the package's knobs, client metrics and warning; the program's
// start calls it.
void Register();

}  // namespace vd::controlhttp
