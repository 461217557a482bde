// What the node's HTTP servers share: error replies that carry their own
// status (HTTPError, WriteHTTPError), and the rule for who may see debug
// pages (AllowDebugAccess, Protected) with the browser security headers.
//
//   if (bad) return vdweb::WriteHTTPError(w, r, vdweb::Error(400, "bad request", err));
//   mux.Handle("/debug/thing", vdweb::Protected(thing_handler));
//
// Every function is thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/header.h"
#include "platform/http/server.h"
#include "platform/net/prefix.h"
#include "util/ctxkey/ctxkey.h"

namespace vd::vdweb {

namespace http = platform::http;

// An error that carries its HTTP reply: the status, the body shown to the
// client, the underlying error (for logs; may be empty) and extra reply
// headers.
struct HTTPError {
  int Code = 0;
  std::string Msg;
  platform::Error Err;
  http::Header Header;

  // "httperror{%d, %q, %v}" of Code, Msg and Err.
  std::string Error() const;
  const platform::Error& Unwrap() const { return Err; }
  // This reply as an error value, found again with AsHTTPError; it wraps Err.
  platform::Error AsError() const;
};

// An HTTPError without extra headers.
HTTPError Error(int code, std::string msg, platform::Error err);

// The reply an error carries: an HTTPError made into an error value
// (AsError) anywhere in err's chain.
std::optional<HTTPError> AsHTTPError(const platform::Error& err);

// An error that can describe its reply.
class HTTPStatuser {
 public:
  virtual ~HTTPStatuser() = default;
  virtual std::string Error() const = 0;
  virtual HTTPError HTTPStatus() const = 0;
};

// Identifies a request; its text form is itself.
using RequestID = std::string;
// Where a request's context carries its RequestID. Nothing in this system
// fills it, so replies carry none.
const ctxkey::Key<RequestID>& RequestIDKey();

// Writes the reply of e to w, unless r's context has ended or e.Err is (or
// wraps) http::ErrAbortHandler: plain text with "nosniff", then e's headers
// (each replacing the header of its key, so they may change the type), the
// status and Msg; a plain-text reply ends with a line break, and when r's
// context carries a request ID, that ID follows on a line of its own.
void WriteHTTPError(http::ResponseWriter& w, const http::Request& r, const HTTPError& e);

// Whether r may see debug pages; first match wins:
//  1. a GET whose "debugkey" form value equals the contents (trimmed of
//     white space) of the file named by VD_DEBUG_KEY_PATH: allowed. The key
//     is compared in constant time.
//  2. a non-empty X-Forwarded-For header: refused.
//  3. a remote address that is not host:port with an IP host: refused.
//  4. a node address of the network, or a loopback address: allowed.
//  5. the host equals VD_ALLOW_DEBUG_IP: allowed.
//  6. the address lies in a prefix of VD_DEBUG_TRUSTED_CIDRS: allowed.
//  7. otherwise refused.
// The two single-value knobs are read at every call. The trusted list is
// parsed on first need and kept; an entry that does not parse ends the
// process with "invalid CIDR in VD_DEBUG_TRUSTED_CIDRS: %q: %v".
bool AllowDebugAccess(const http::Request& r);
// The same rule over a trusted list of the caller's.
bool AllowDebugAccess(const http::Request& r, const std::vector<platform::net::Prefix>& trusted);

// The trusted list from the knob's text: split at ",", entries trimmed of
// white space, empty ones skipped; the first entry that does not parse is
// the error "invalid CIDR in VD_DEBUG_TRUSTED_CIDRS: %q: %v".
platform::Result<std::vector<platform::net::Prefix>> ParseTrustedCIDRs(std::string_view text);

// Sets Strict-Transport-Security, Content-Security-Policy, X-Frame-Options
// and X-Content-Type-Options on the reply, replacing earlier values.
void AddBrowserHeaders(http::ResponseWriter& w);
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'self'; block-all-mixed-content; "
    "object-src 'none'";

// h for requests AllowDebugAccess allows; 403 "debug access denied" for
// the others.
http::Handler Protected(http::Handler h);

// Registers VD_DEBUG_TRUSTED_CIDRS; called once at process start.
void RegisterKnobs();

}  // namespace vd::vdweb
