// The serve configuration's rules outside the backend: the entity tag of a
// configuration, the checks that refuse an update, the kinds of TCP port
// handler, and the slot through which the intercepted-port computation asks
// the serve configuration for its ports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "feature/feature.h"
#include "ipn/prefs.h"
#include "ipn/serve.h"
#include "platform/error/error.h"

namespace vd::ipnlocal {

class LocalBackend;

// What a TCP port handler does.
enum class serveType : int {
  unknown = -1,
  https = 0,
  http = 1,
  tcp = 2,
  tlsTerminatedTCP = 3,
};

// "https", "http", "tcp", "tls-terminated-tcp"; anything else
// "unknownServeType".
std::string String(serveType t);

// HTTP first, then HTTPS, TerminateTLS and TCPForward.
serveType serveTypeFromPortHandler(const ipn::TCPPortHandler& h);

// The compact encoding that is stored, tagged and answered ("null" for
// none), appended to out.
platform::Error encodeServeConfig(const ipn::ServeConfig* sc, std::string& out);

// The lowercase hex SHA-256 of the configuration's compact encoding ("null"
// for none).
platform::Result<std::string> generateServeConfigETag(const ipn::ServeConfigView& sc);

// Refuses an incoming configuration that clashes with the existing one
// (either may be null); the first violation found is returned.
platform::Error validateServeConfigUpdate(const ipn::ServeConfig* existing, const ipn::ServeConfig* incoming);

// The error of a stale entity tag: "etag mismatch".
extern const platform::Error ErrETagMismatch;

// The serve step of the intercepted-port computation: called with the
// backend's mutex held and the current preferences, it reloads and applies
// the stored serve configuration and returns the TCP ports it serves. The
// package's registration fills it.
feature::Hook<std::vector<uint16_t>(LocalBackend& b, const ipn::PrefsView& prefs)>& HookServeSetTCPPortsIntercepted();

// Fills the serve slots; the package's registration calls it.
void registerServeHooks();

}  // namespace vd::ipnlocal
