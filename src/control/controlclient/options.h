// Options: how the node backend makes its control client (Auto) and the
// Direct client inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/controlclient/client.h"
#include "control/controlclient/status.h"
#include "health/health.h"
#include "platform/error/error.h"
#include "net/vddial/vddial.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/tls/cert.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/logger/logger.h"
#include "types/persist/persist.h"
#include "util/certstore/certstore.h"
#include "util/eventbus/bus.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vdtime/clock.h"
#include "veldcfg/hostinfo.h"

namespace vd::controlknobs {
struct Knobs;
}

namespace vd::controlclient {

struct Options {
  // The persisted login state to start from.
  persist::Persist Persist;
  // The source of the machine key.
  std::function<platform::Result<key::MachinePrivate>()> GetMachinePrivateKey;
  // The coordination server's base URL.
  std::string ServerURL;
  // A pre-authorisation key for an unattended login.
  std::string AuthKey;
  // The veldnet to join, when the login names one.
  std::string Veldnet;
  // The time source; the real clock when unset.
  std::shared_ptr<const vdtime::Clock> Clock;
  // The initial host information.
  std::shared_ptr<const veldcfg::Hostinfo> Hostinfo;
  key::DiscoPublic DiscoPublicKey;
  // The system policy source; one that answers every default when unset.
  std::shared_ptr<const syspolicy::policyclient::Client> PolicyClient;
  // Opens the machine's certificate stores (for the device certificate
  // that signs register requests); the system's when unset.
  certstore::OpenFunc CertStore;
  // Auto discards its own lines when unset (Direct uses the standard logger).
  logger::Logf Logf;
  // Replaces the HTTP client of the plain HTTPS requests (the key fetch).
  std::shared_ptr<platform::http::Client> HTTPTestClient;
  std::vector<std::string> DebugFlags;
  health::Tracker HealthTracker;
  // Extra trusted roots for TLS to the server.
  std::optional<platform::tls::CertPool> ExtraRootCAs;
  // Opens a URL for the user when the server asks for it.
  std::function<void(const std::string&)> PopBrowserURL;
  // The node's dialer: its system dials reach control.
  std::shared_ptr<vddial::Dialer> Dialer;
  // Serves control-to-node requests.
  platform::http::Handler C2NHandler;
  // The switches the server sets through node attributes; a fresh set when
  // unset.
  std::shared_ptr<controlknobs::Knobs> ControlKnobs;
  std::shared_ptr<eventbus::Bus> Bus;
  // New does not start the routines.
  bool SkipStartForTests = false;
  // The most one map response may decompress to; 0: 1 GiB. Tests lower it,
  // so that a decompression bomb at the limit stays cheap to send.
  uint64_t TestOnlyMapDecodeLimit = 0;
  // New pauses the client before starting the routines.
  bool StartPaused = false;
  // Receives statuses and updates; must outlive the client. May be null.
  controlclient::Observer* Observer = nullptr;
  // Runs the pings the server asks for; may be null.
  std::shared_ptr<controlclient::Pinger> Pinger;
  // Keeps the server's dial plan; may be null.
  std::shared_ptr<ControlDialPlanner> DialPlan;
  // Run by Shutdown before it waits for the routines.
  std::function<void()> Shutdown;
};

}  // namespace vd::controlclient
