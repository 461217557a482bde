// The certificate extension of the node backend: answers "a certificate and
// key for this domain, valid for at least this long" from the store or by
// issuing one through ACME (dns-01 or tls-alpn-01), renews certificates in
// the background, refreshes the served names hourly, and reports pending
// issuances as the "tls-cert-pending" warning.
//
// Lock order: a domain's issuance lock, then renewMu, then accountMu.
// pendingCertDomainsMu, domainsMu, mu and tlsALPNMu_ are leaf locks. The
// backend's own lock is taken briefly inside certBackend's queries, possibly
// under a domain's issuance lock; when the backend calls in with its lock
// held (updateCertRefreshLoop), only mu is taken, and mu is never held while
// calling the backend. Every task the extension starts is waited for by
// Shutdown, which first cancels the refresh loop and background renewals.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "feature/acme/certstore.h"
#include "health/health.h"
#include "ipn/backend.h"
#include "ipn/ipnext/ipnext.h"
#include "ipn/serve.h"
#include "platform/acme/acme.h"
#include "platform/context/context.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "platform/tls/tls.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "veldcfg/aux.h"
#include "vdtime/clock.h"

namespace vd::feature::acme {

namespace pacme = platform::acme;

// What the extension uses of its backend.
class certBackend {
 public:
  virtual ~certBackend() = default;
  virtual const vdtime::Clock& Clock() const = 0;
  virtual logger::Logf Logf() const = 0;
  virtual health::Tracker Health() const = 0;
  // The current map without peers; null when there is none.
  virtual std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() = 0;
  // Whether public ingress is on for host at port.
  virtual bool HasDeviviForHostPort(const std::string& host, uint16_t port) = 0;
  // Publishes a TXT record through the control plane.
  virtual platform::Error SetDNS(const platform::Context& ctx, const std::string& name, const std::string& value) = 0;
  // The TXT records of name through the operating system's resolver; an
  // error counts as none.
  virtual platform::Result<std::vector<std::string>> LookupTXT(const platform::Context& ctx,
                                                               const std::string& name) = 0;
  // The store for this backend (chooseCertStore over its state).
  virtual platform::Result<std::unique_ptr<certStore>> CertStore() = 0;
  virtual ipn::ServeConfigView ServeConfig() = 0;
};

// What issuance uses of an ACME client (one per issuance).
class acmeAPI {
 public:
  virtual ~acmeAPI() = default;
  virtual std::string DirectoryURL() const = 0;
  virtual platform::Result<pacme::Account> GetReg(const platform::Context& ctx) = 0;
  virtual platform::Result<pacme::Account> Register(const platform::Context& ctx) = 0;
  virtual platform::Result<pacme::Order> AuthorizeOrder(const platform::Context& ctx,
                                                        const std::vector<pacme::AuthzID>& ids,
                                                        const std::string* replaces_leaf_der) = 0;
  virtual platform::Result<pacme::Authorization> GetAuthorization(const platform::Context& ctx,
                                                                  const std::string& url) = 0;
  virtual platform::Result<std::string> DNS01ChallengeRecord(const std::string& token) = 0;
  virtual platform::Result<platform::tls::Certificate> TLSALPN01ChallengeCert(const std::string& token,
                                                                               const std::string& domain) = 0;
  virtual platform::Result<pacme::Challenge> Accept(const platform::Context& ctx, const pacme::Challenge& c) = 0;
  virtual platform::Result<pacme::Authorization> WaitAuthorization(const platform::Context& ctx,
                                                                   const std::string& url) = 0;
  virtual platform::Result<pacme::Order> WaitOrder(const platform::Context& ctx, const std::string& url) = 0;
  virtual platform::Result<std::vector<std::string>> CreateOrderCert(const platform::Context& ctx,
                                                                     const std::string& finalize_url,
                                                                     const std::string& csr_der, bool bundle) = 0;
  virtual platform::Result<pacme::RenewalInfo> FetchRenewalInfo(const platform::Context& ctx,
                                                                const std::string& leaf_der) = 0;
};

// Makes the ACME client of one issuance or renewal question from the store
// (whose account key it uses).
using ACMEClientFactory = std::function<platform::Result<std::unique_ptr<acmeAPI>>(certStore& cs)>;

// The "tls-cert-pending" warning (registered by Register).
const health::Warnable* certPendingWarnable();

// Roots trusted for the authority's server besides the machine's (PEM), for
// an authority of the embedder's own; set before the backend starts.
void SetACMEExtraRootsPEM(std::string pem);

class extension final : public ipnext::Extension {
 public:
  // b must outlive the extension. factory: null for the real client.
  extension(logger::Logf logf, certBackend* b, ACMEClientFactory factory = nullptr);
  ~extension() override;

  std::string Name() const override { return "acme"; }
  platform::Error Init(ipnext::Host&) override { return {}; }
  // Cancels the refresh loop and background renewals and waits for every
  // task; a second call finds nothing to do.
  platform::Error Shutdown() override EXCLUDES(mu);

  // ---- issuance
  platform::Result<TLSCertKeyPair> getCertPEMWithValidity(const platform::Context& ctx, std::string domain,
                                                          platform::Duration min_validity);
  platform::Result<std::string> resolveCertDomain(const std::string& domain);
  bool isBYODeviviDomain(const std::string& domain);
  bool shouldUseACMETLSALPN01(const std::string& domain, const TLSCertKeyPair* stored, const logger::Logf& logf);
  void setCertPending(const std::string& domain, bool pending) EXCLUDES(pendingCertDomainsMu);

  // ---- tls-alpn-01 challenge certificates, for the node's TLS listeners
  std::optional<platform::tls::Certificate> getACMETLSALPNCert(const platform::tls::ClientHelloInfo* hello)
      EXCLUDES(tlsALPNMu_);
  std::function<void()> storeACMETLSALPNCert(const std::string& domain, platform::tls::Certificate cert)
      EXCLUDES(tlsALPNMu_);

  // ---- renewal and refresh
  platform::Result<bool> shouldStartDomainRenewal(certStore& cs, const std::string& domain, platform::Time now,
                                                  const TLSCertKeyPair& pair, platform::Duration min_validity)
      EXCLUDES(renewMu);
  platform::Result<platform::Time> domainRenewalTimeByARI(certStore& cs, const TLSCertKeyPair& pair);
  // Grants a background renewal of domain unless one runs or the domain's
  // back-off after a failed one has not passed.
  bool beginAsyncRenewal(const std::string& domain, platform::Time now) EXCLUDES(renewMu);
  // ok: the renewal succeeded (the back-off is reset); otherwise the next
  // background renewal waits the doubled back-off.
  void endAsyncRenewal(const std::string& domain, bool ok, platform::Time now) EXCLUDES(renewMu);
  void domainRenewed(const std::string& domain) EXCLUDES(renewMu);
  void updateCertRefreshLoop(ipn::State state, const ipn::ServeConfigView& sc) EXCLUDES(mu);
  void refreshApplicableCerts(const platform::Context& ctx);
  // For tests: whether the refresh loop runs.
  bool refreshLoopRunning() EXCLUDES(mu);

  // ---- status (the endpoints)
  platform::Result<veldcfg::C2NTLSCertInfo> certStatus(const std::string& domain);

  // The back-off after a failed background renewal: 1 min, doubling to 1 h.
  static constexpr platform::Duration kRenewBackoffMin = platform::Minute;
  static constexpr platform::Duration kRenewBackoffMax = platform::Hour;
  // The deadline of a background renewal.
  static constexpr platform::Duration kAsyncRenewalTimeout = 120 * platform::Second;

 private:
  platform::Mutex& lockDomain(const std::string& domain) EXCLUDES(domainsMu);
  void startTask(platform::Task fn);
  platform::Result<TLSCertKeyPair> getCertPEM(const platform::Context& ctx, certStore& cs, const logger::Logf& logf,
                                              const std::string& domain, platform::Duration min_validity,
                                              platform::Time now);
  platform::Result<std::unique_ptr<acmeAPI>> acmeClient(certStore& cs);
  platform::Result<pacme::Account> ensureAccount(const platform::Context& ctx, acmeAPI& ac, const logger::Logf& logf)
      EXCLUDES(accountMu);
  platform::Result<TLSCertKeyPair> issueACMECert(const platform::Context& ctx, acmeAPI& ac, certStore& cs,
                                                 const logger::Logf& logf, const std::string& domain,
                                                 const std::string* prev_leaf_der, const std::string& challenge);
  platform::Result<pacme::Order> authorizeOrder(const platform::Context& ctx, acmeAPI& ac,
                                                const std::vector<pacme::AuthzID>& ids,
                                                const std::string* prev_leaf_der, const logger::Logf& logf);
  platform::Error fulfillACMEDNS01Challenge(const platform::Context& ctx, acmeAPI& ac,
                                            const pacme::Authorization& az, const logger::Logf& logf);
  void certRefreshLoop(const platform::Context& ctx);

  const logger::Logf logf_;
  certBackend* const b_;
  ACMEClientFactory factory_;

  platform::Mutex domainsMu;
  std::map<std::string, std::unique_ptr<platform::Mutex>> domainLocks GUARDED_BY(domainsMu);
  platform::Mutex accountMu;
  platform::Mutex renewMu;
  std::map<std::string, platform::Time> renewCertAt GUARDED_BY(renewMu);
  std::set<std::string> renewingCertDomains GUARDED_BY(renewMu);
  struct backoffState {
    platform::Duration delay;
    platform::Time notBefore;
  };
  std::map<std::string, backoffState> renewBackoff_ GUARDED_BY(renewMu);
  platform::Mutex tlsALPNMu_;
  std::map<std::string, std::pair<uint64_t, platform::tls::Certificate>> pendingACMETLSALPNCerts
      GUARDED_BY(tlsALPNMu_);
  uint64_t nextALPNGen_ GUARDED_BY(tlsALPNMu_) = 0;
  platform::Mutex pendingCertDomainsMu;
  std::set<std::string> pendingCertDomains GUARDED_BY(pendingCertDomainsMu);
  platform::WaitGroup tasks_;
  platform::Mutex mu;
  platform::CancelFunc certRefreshCancel GUARDED_BY(mu);
  bool shutdown_ GUARDED_BY(mu) = false;
  // The parent of background renewals, cancelled at shutdown.
  platform::Context renewCtx_;
  platform::CancelFunc renewCancel_;
};

// VD_DEBUG_ACME: trace every ACME record and renewal-information answer
// (registered by Register, at start).
bool debugACME();
// One ACME record for the trace, as "acme TYPE: JSON" on the process's
// standard logger while VD_DEBUG_ACME is on.
void traceACME(std::string_view type_name, const std::string& json);

}  // namespace vd::feature::acme
