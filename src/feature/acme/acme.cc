// Registration, the backend's side of the extension, and the hooks.
#include "feature/acme/acme.h"

#include "feature/acme/cert.h"
#include "feature/acme/txtlookup.h"
#include "feature/feature.h"
#include "hostinfo/hostinfo.h"
#include "ipn/ipnlocal/cert.h"
#include "ipn/ipnlocal/c2n.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/localapi/routes.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"

namespace vd::feature::acme {

using platform::Result;
namespace http = platform::http;

namespace {

// The extension's view of a real backend.
class localBackendView final : public certBackend {
 public:
  // Keeps a reference, not ownership: the backend has to outlive this view and the extension built
  // on it.
  explicit localBackendView(ipnlocal::LocalBackend& b) : b_(b) {}
  const vdtime::Clock& Clock() const override { return b_.Clock(); }
  logger::Logf Logf() const override { return b_.Logf(); }
  health::Tracker Health() const override { return b_.HealthTracker(); }
  // May be null; the extension tests the map before using it.
  std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() override { return b_.currentNode()->NetMap(); }
  bool HasDeviviForHostPort(const std::string& host, uint16_t port) override {
    return b_.HasDeviviForHostPort(host, port);
  }
  platform::Error SetDNS(const platform::Context& ctx, const std::string& name, const std::string& value) override {
    return b_.SetDNS(ctx, name, value);
  }
  Result<std::vector<std::string>> LookupTXT(const platform::Context& ctx, const std::string& name) override {
    return lookupTXT(ctx, name, acmeDNSServers());
  }
  Result<std::unique_ptr<certStore>> CertStore() override {
    const auto& slot = b_.Sys().StateStore;
    // An unset state store is passed on as null, and chooseCertStore decides from that, the
    // environment type and the var root. The caller owns the store it gets.
    return chooseCertStore(slot.IsSet() ? slot.Get() : nullptr, hostinfo::GetEnvType(), b_.VeldrosinVarRoot());
  }
  ipn::ServeConfigView ServeConfig() override { return b_.ServeConfig(); }

 private:
  ipnlocal::LocalBackend& b_;
};

// The extension with the view it owns.
class backendExtension final : public ipnext::Extension {
 public:
  backendExtension(logger::Logf logf, ipnlocal::LocalBackend& b)
      : view_(b), ext_(std::move(logf), &view_) {}
  std::string Name() const override { return "acme"; }
  platform::Error Init(ipnext::Host& h) override { return ext_.Init(h); }
  platform::Error Shutdown() override { return ext_.Shutdown(); }
  extension& ext() { return ext_; }

 private:
  // Declared before ext_, which keeps a pointer to it. Members are destroyed in reverse order, so
  // ext_ can wait for its running tasks while the view is still alive.
  localBackendView view_;
  extension ext_;
};

// Finds the extension by its type in the backend's own host. Null means this backend carries none,
// and the hooks below test for that.
extension* extOf(ipnlocal::LocalBackend& b) {
  auto* be = b.extensionHost().GetExt<backendExtension>();
  return be ? &be->ext() : nullptr;
}

Result<ipnlocal::TLSCertKeyPair> getCertPEMHook(ipnlocal::LocalBackend& b, const platform::Context& ctx,
                                                const std::string& domain, platform::Duration min_validity) {
  extension* e = extOf(b);
  if (e == nullptr) return ipnlocal::errACMEExtensionMissing;
  Result<ipnlocal::TLSCertKeyPair> r = e->getCertPEMWithValidity(ctx, domain, min_validity);
  if (r) return r;
  // Receives the authority's wait from IsRateLimited; when it stays zero, HTTPStatus leaves
  // Retry-After out.
  platform::Duration after;
  if (pacme::IsRateLimited(r.error(), &after)) {
    return platform::Error(std::make_shared<certRateLimitedError>(after, r.error()));
  }
  return r;
}

void handleC2NTLSCertStatus(ipnlocal::LocalBackend& b, http::ResponseWriter& w, http::Request& r) {
  extension* e = extOf(b);
  if (e == nullptr) return http::ErrorReply(w, ipnlocal::errACMEExtensionMissing.Message(), 500);
  const std::string domain = r.FormValue("domain");
  if (domain.empty()) return http::ErrorReply(w, "no 'domain'", 400);
  // A missing or expired certificate is no error here: certStatus describes it in the reply. Only
  // a failure to get the store ends in a 500.
  Result<veldcfg::C2NTLSCertInfo> st = e->certStatus(domain);
  if (!st) return http::ErrorReply(w, st.error().Message(), 500);
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(platform::json::Marshal(*st) + "\n");  // a failed write means the caller is gone
}

}  // namespace

vdweb::HTTPError certRateLimitedError::HTTPStatus() const {
  vdweb::HTTPError he{.Code = 429, .Msg = underlying.Message(), .Err = underlying, .Header = {}};
  if (retryAfter > platform::Duration()) {
    // Integer division drops the fraction: a wait of 90.7 s is sent as 90.
    he.Header.Set("Retry-After", std::to_string(retryAfter.Nanoseconds() / platform::Second.Nanoseconds()));
  }
  return he;
}

void Register() {
  // Stands before the feature check, so the routes exist even when the feature is switched off.
  localapi::registerCertRoutes();
  // When the feature is off, no extension or hook is installed. The two calls that follow register
  // the health warning and the debug knob at start instead of at first use.
  if (!feature::Register("acme")) return;
  (void)certPendingWarnable();
  (void)debugACME();
  ipnext::RegisterExtension("acme", [](logger::Logf logf,
                                       ipnext::SafeBackend& sb) -> Result<std::unique_ptr<ipnext::Extension>> {
    // The extension needs the full LocalBackend; for another kind of SafeBackend it is skipped,
    // which is not treated as a failure to start.
    auto* b = dynamic_cast<ipnlocal::LocalBackend*>(&sb);
    if (b == nullptr) return ipnext::ErrSkipExtension;
    return std::unique_ptr<ipnext::Extension>(std::make_unique<backendExtension>(std::move(logf), *b));
  });
  // Hooks belong to the process and get the backend as an argument; looking up the extension per
  // call keeps several backends apart.
  ipnlocal::HookGetCertPEM().Set(getCertPEMHook);
  ipnlocal::HookGetACMETLSALPNCert().Set(
      [](ipnlocal::LocalBackend& b, const platform::tls::ClientHelloInfo* hello) -> std::optional<platform::tls::Certificate> {
        extension* e = extOf(b);
        // An empty result covers both a backend without the extension and a handshake that is not
        // a pending challenge.
        return e ? e->getACMETLSALPNCert(hello) : std::nullopt;
      });
  ipnlocal::HookUpdateCertRefreshLoop().Set(
      [](ipnlocal::LocalBackend& b, ipn::State state, const ipn::ServeConfigView& sc) {
        if (extension* e = extOf(b)) e->updateCertRefreshLoop(state, sc);
      });
  ipnlocal::HookShutdownCertRefreshLoop().Set([](ipnlocal::LocalBackend& b) {
    // This cancels and waits for background renewals as well as the refresh loop. The extension's
    // destructor calls Shutdown again, so it has to bear repetition.
    if (extension* e = extOf(b)) (void)e->Shutdown();
  });
  ipnlocal::HookCertStatus().Set(
      [](ipnlocal::LocalBackend& b, const std::string& domain) -> Result<veldcfg::C2NTLSCertInfo> {
        extension* e = extOf(b);
        if (e == nullptr) return ipnlocal::errACMEExtensionMissing;
        return e->certStatus(domain);
      });
  ipnlocal::HookHandleC2NTLSCertStatus().Set(handleC2NTLSCertStatus);
}

}  // namespace vd::feature::acme
