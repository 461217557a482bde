// The backend's certificate methods: each forwards to its hook, filled by
// the certificate feature at start.
#include "ipn/ipnlocal/cert.h"

#include "ipn/ipnlocal/local.h"

namespace vd::ipnlocal {

using platform::Result;

const platform::Error errCertSupportAbsent = platform::NewError("cert support not compiled in this build");
const platform::Error errACMEExtensionMissing =
    platform::NewError("acme extension not registered on this LocalBackend");

// The slot is a function-local static, so it exists from the first call on, even when another file
// fills it during static initialisation. The accessors below work the same way, and callers share
// the one slot per process.
feature::Hook<Result<TLSCertKeyPair>(LocalBackend&, const platform::Context&, const std::string&, platform::Duration)>&
HookGetCertPEM() {
  static feature::Hook<Result<TLSCertKeyPair>(LocalBackend&, const platform::Context&, const std::string&,
                                              platform::Duration)>
      h;
  return h;
}

feature::Hook<std::optional<platform::tls::Certificate>(LocalBackend&, const platform::tls::ClientHelloInfo*)>&
HookGetACMETLSALPNCert() {
  static feature::Hook<std::optional<platform::tls::Certificate>(LocalBackend&, const platform::tls::ClientHelloInfo*)>
      h;
  return h;
}

feature::Hook<void(LocalBackend&, ipn::State, const ipn::ServeConfigView&)>& HookUpdateCertRefreshLoop() {
  static feature::Hook<void(LocalBackend&, ipn::State, const ipn::ServeConfigView&)> h;
  return h;
}

feature::Hook<void(LocalBackend&)>& HookShutdownCertRefreshLoop() {
  static feature::Hook<void(LocalBackend&)> h;
  return h;
}

feature::Hook<Result<veldcfg::C2NTLSCertInfo>(LocalBackend&, const std::string&)>& HookCertStatus() {
  static feature::Hook<Result<veldcfg::C2NTLSCertInfo>(LocalBackend&, const std::string&)> h;
  return h;
}

feature::Hook<void(LocalBackend&, platform::http::ResponseWriter&, platform::http::Request&)>&
HookHandleC2NTLSCertStatus() {
  static feature::Hook<void(LocalBackend&, platform::http::ResponseWriter&, platform::http::Request&)> h;
  return h;
}

Result<TLSCertKeyPair> LocalBackend::GetCertPEMWithValidity(const platform::Context& ctx, const std::string& domain,
                                                            platform::Duration min_validity) {
  // An empty slot is a normal state, not a bug: it means that the certificate feature is absent,
  // and the caller gets an error it can show.
  const auto& f = HookGetCertPEM().GetOrNil();
  if (!f) return errCertSupportAbsent;
  return f(*this, ctx, domain, min_validity);
}

// Takes the same path with a zero min_validity; what zero asks for is up to the hook.
Result<TLSCertKeyPair> LocalBackend::GetCertPEM(const platform::Context& ctx, const std::string& domain) {
  return GetCertPEMWithValidity(ctx, domain, platform::Duration());
}

std::optional<platform::tls::Certificate> LocalBackend::getACMETLSALPNCert(const platform::tls::ClientHelloInfo* hello) {
  const auto& f = HookGetACMETLSALPNCert().GetOrNil();
  // No error is given here, so a caller cannot tell an absent feature from a hello that has no
  // challenge certificate.
  if (!f) return std::nullopt;
  return f(*this, hello);
}

// Looks the certificate up and drops it, so the protocol is offered only for a hello that can be
// answered. "acme-tls/1" is the ALPN name of ACME's TLS-ALPN-01 challenge.
std::pair<std::string, bool> LocalBackend::getACMETLSALPNProto(const platform::tls::ClientHelloInfo* hello) {
  if (getACMETLSALPNCert(hello)) return {"acme-tls/1", true};
  return {"", false};
}

// The caller holds the backend's lock, which covers the state and serve config passed on, so the
// hook must not call anything that takes that lock.
void LocalBackend::updateCertRefreshLoopLocked() {
  // Once shutdown has begun, a late state change must not reach the hook and set the refresh loop
  // going again.
  if (shutdownCalled) return;
  const auto& f = HookUpdateCertRefreshLoop().GetOrNil();
  if (f) f(*this, state, serveConfig);
}

Result<veldcfg::C2NTLSCertInfo> LocalBackend::CertStatus(const std::string& domain) {
  const auto& f = HookCertStatus().GetOrNil();
  if (!f) return errCertSupportAbsent;
  return f(*this, domain);
}

// Builds the "host:port" form used as the lookup key. A colon in the host marks an IPv6 address,
// which needs brackets: "::1" with 443 gives "[::1]:443", while "localhost" gives "localhost:443".
// Pass the host without brackets, as they are added here.
bool LocalBackend::HasDeviviForHostPort(const std::string& host, uint16_t port) {
  const bool bracket = host.find(':') != std::string::npos;
  const std::string hp = (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
  ipn::ServeConfigView sc = ServeConfig();
  // Validity is tested first, because without a serve config there is nothing to look in and the
  // answer is false.
  return sc.valid() && sc.get()->HasDeviviForTarget(hp);
}

}  // namespace vd::ipnlocal
