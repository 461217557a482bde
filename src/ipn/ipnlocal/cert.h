// The node's TLS certificates as the backend hands them out, and the hook
// slots through which the certificate feature ("acme") answers. Without the
// feature the backend's certificate methods say so; with it, each hook
// finds the backend's certificate extension.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "feature/feature.h"
#include "ipn/backend.h"
#include "ipn/serve.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/server.h"
#include "platform/time/time.h"
#include "platform/tls/tls.h"
#include "veldcfg/aux.h"

namespace vd::ipnlocal {

class LocalBackend;

struct TLSCertKeyPair {
  // The chain, leaf first, one "CERTIFICATE" block per certificate.
  std::string CertPEM{};
  // The leaf's private key.
  std::string KeyPEM{};
  // Read from the store (true) or just issued (false).
  bool Cached = false;
};

// What the backend's certificate methods answer while the feature is absent.
extern const platform::Error errCertSupportAbsent;  // "cert support not compiled in this build"
// What the hooks answer for a backend without the extension.
extern const platform::Error errACMEExtensionMissing;  // "acme extension not registered on this LocalBackend"

feature::Hook<platform::Result<TLSCertKeyPair>(LocalBackend& b, const platform::Context& ctx,
                                               const std::string& domain, platform::Duration min_validity)>&
HookGetCertPEM();
feature::Hook<std::optional<platform::tls::Certificate>(LocalBackend& b, const platform::tls::ClientHelloInfo* hello)>&
HookGetACMETLSALPNCert();
// Called with the backend's lock held: it must not wait for the backend.
feature::Hook<void(LocalBackend& b, ipn::State state, const ipn::ServeConfigView& sc)>& HookUpdateCertRefreshLoop();
feature::Hook<void(LocalBackend& b)>& HookShutdownCertRefreshLoop();
feature::Hook<platform::Result<veldcfg::C2NTLSCertInfo>(LocalBackend& b, const std::string& domain)>&
HookCertStatus();
feature::Hook<void(LocalBackend& b, platform::http::ResponseWriter& w, platform::http::Request& r)>&
HookHandleC2NTLSCertStatus();

}  // namespace vd::ipnlocal
