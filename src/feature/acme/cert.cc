/*
 * Serves, issues, renews and reports TLS certificates through ACME. getCertPEMWithValidity answers
 * from the store where it can, and otherwise starts a background renewal or waits for getCertPEM,
 * which takes the domain's lock, looks at the store again and issues. Issuance proves control of a
 * name by a DNS TXT record, or by a challenge certificate that getACMETLSALPNCert hands to the
 * authority's handshake. Background tasks use the extension through a bare pointer and a context
 * derived from renewCtx_, so Shutdown cancels that context and waits for them.
 */
#include "feature/acme/cert.h"

#include <algorithm>

#include "envknob/envknob.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "version/version.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::feature::acme {

using platform::Context;
using platform::Duration;
using platform::Error;
using platform::Errorf;
using platform::MutexLock;
using platform::Result;
using platform::Time;
namespace tls = platform::tls;

namespace {

constexpr std::string_view kDNS01 = "dns-01";
constexpr std::string_view kTLSALPN01 = "tls-alpn-01";
constexpr std::string_view kACMETLS1 = "acme-tls/1";

// Built on first use, so it is ready even for a caller that runs during static initialisation.
// extraRoots() may be touched only with this mutex held.
platform::Mutex& extraRootsMu() {
  static platform::Mutex mu;
  return mu;
}
std::string& extraRoots() {
  static std::string pem;
  return pem;
}

struct counters {
  clientmetric::Metric *start, *success, *failure;
};
// Both sets are registered on the first call, whichever challenge is asked for. Text other than
// dns-01 is counted as tls-alpn-01.
const counters& countersOf(std::string_view challenge) {
  static const counters dns{clientmetric::NewCounter("cert_acme_dns01_start"),
                            clientmetric::NewCounter("cert_acme_dns01_success"),
                            clientmetric::NewCounter("cert_acme_dns01_failure")};
  static const counters alpn{clientmetric::NewCounter("cert_acme_tls_alpn01_start"),
                             clientmetric::NewCounter("cert_acme_tls_alpn01_success"),
                             clientmetric::NewCounter("cert_acme_tls_alpn01_failure")};
  return challenge == kDNS01 ? dns : alpn;
}

// A log function that writes prefix before each formatted line. The prefix
// is text, not format: a name may hold a percent sign.
logger::Logf withTextPrefix(const logger::Logf& logf, std::string prefix) {
  // Holds copies of logf and the prefix, so a background task can go on logging after the request
  // that made it has returned.
  return logger::Logf([logf, prefix = std::move(prefix)](std::string_view format, logger::Args args) {
    logf("%s%s", prefix, logger::Logf::Format(format, args));
  });
}

// Read from the environment on every call, so a changed mode applies to the next request. Any
// value other than exactly "ro", the empty one included, leaves issuing allowed.
bool isShareReadOnly() { return envknob::String("VD_CERT_SHARE_MODE") == "ro"; }

template <class T>
void trace(std::string_view name, const T& v) {
  traceACME(name, platform::json::MarshalIndent(v, "", "\t"));
}

// The real client over the platform's ACME client.
class realACME final : public acmeAPI {
 public:
  realACME(platform::crypto::SigningKey key, std::string dir_url, std::string roots) : c_(std::move(key)) {
    c_.DirectoryURL = std::move(dir_url);
    c_.UserAgent = "veldrosind/" + version::Long();
    c_.ExtraRootsPEM = std::move(roots);
  }
  std::string DirectoryURL() const override { return c_.DirectoryURL; }
  Result<pacme::Account> GetReg(const Context& ctx) override { return c_.GetReg(ctx); }
  Result<pacme::Account> Register(const Context& ctx) override { return c_.Register(ctx, pacme::Account{}, true); }
  Result<pacme::Order> AuthorizeOrder(const Context& ctx, const std::vector<pacme::AuthzID>& ids,
                                      const std::string* replaces) override {
    return c_.AuthorizeOrder(ctx, ids, replaces);
  }
  Result<pacme::Authorization> GetAuthorization(const Context& ctx, const std::string& url) override {
    return c_.GetAuthorization(ctx, url);
  }
  Result<std::string> DNS01ChallengeRecord(const std::string& token) override {
    return c_.DNS01ChallengeRecord(token);
  }
  Result<tls::Certificate> TLSALPN01ChallengeCert(const std::string& token, const std::string& domain) override {
    return c_.TLSALPN01ChallengeCert(token, domain);
  }
  Result<pacme::Challenge> Accept(const Context& ctx, const pacme::Challenge& c) override {
    return c_.Accept(ctx, c);
  }
  Result<pacme::Authorization> WaitAuthorization(const Context& ctx, const std::string& url) override {
    return c_.WaitAuthorization(ctx, url);
  }
  Result<pacme::Order> WaitOrder(const Context& ctx, const std::string& url) override {
    return c_.WaitOrder(ctx, url);
  }
  Result<std::vector<std::string>> CreateOrderCert(const Context& ctx, const std::string& finalize_url,
                                                   const std::string& csr, bool bundle) override {
    return c_.CreateOrderCert(ctx, finalize_url, csr, bundle);
  }
  Result<pacme::RenewalInfo> FetchRenewalInfo(const Context& ctx, const std::string& leaf) override {
    return c_.FetchRenewalInfo(ctx, leaf);
  }

 private:
  pacme::Client c_;
};

}  // namespace

const health::Warnable* certPendingWarnable() {
  // Registered once, on the first call, and kept for the rest of the process. Later calls return
  // the same pointer, which the health tracker needs to match setting with clearing.
  static const health::Warnable* w = health::Register(new health::Warnable{
      .Code = "tls-cert-pending",
      .Title = "Fetching TLS certificate",
      .Text = [](const health::Args& args) {
        // The "domains" argument is the joined list that setCertPending passes.
        return "Fetching TLS certificate via ACME for: " + health::ArgOf(args, "domains");
      },
      .Severity = std::string(health::SeverityLow),
      .DependsOn = {},
      .MapDebugFlag = "",
      .ImpactsConnectivity = false,
      .TimeToVisible = Duration(),
  });
  return w;
}

void SetACMEExtraRootsPEM(std::string pem) {
  // Affects only clients made afterwards: acmeClient copies the text under this lock when it
  // builds one.
  MutexLock lock(extraRootsMu());
  extraRoots() = std::move(pem);
}

bool debugACME() {
  // The static keeps registration to the first call; after that the check is an atomic read, and
  // envknob::Setenv can still switch tracing while the process runs.
  static const envknob::KnobGetter<bool> knob = envknob::RegisterBool("VD_DEBUG_ACME");
  return knob();
}

void traceACME(std::string_view type_name, const std::string& json) {
  // Both the trace template and the direct calls end here, so this one test silences them.
  if (!debugACME()) return;
  platform::log::Printf("acme %s: %s", type_name, json);
}

extension::extension(logger::Logf logf, certBackend* b, ACMEClientFactory factory)
    : logf_(std::move(logf)), b_(b), factory_(std::move(factory)) {
  // Parent of the background renewals' contexts. It hangs on no request, so a caller that goes
  // away does not stop a renewal; Shutdown does.
  std::tie(renewCtx_, renewCancel_) = platform::WithCancel(platform::Background());
}

// Tasks capture this, so destruction has to wait until the last one has returned.
extension::~extension() { (void)Shutdown(); }

Error extension::Shutdown() {
  {
    // Held only for this block: a task that needs mu to finish would otherwise block the wait
    // below for ever.
    MutexLock lock(mu);
    if (certRefreshCancel) {
      certRefreshCancel();
      // Cleared so that a repeated Shutdown does not call it again.
      certRefreshCancel = nullptr;
    }
    shutdown_ = true;
  }
  // Background renewals end with their context instead of running on for
  // their whole deadline.
  renewCancel_();
  // Must not be reached from a task of tasks_, which would then wait for itself.
  tasks_.Wait();
  return {};
}

void extension::startTask(platform::Task fn) {
  // Work that outlives its caller has to start here, because Shutdown waits only for tasks_.
  tasks_.Go([fn = std::move(fn)]() mutable {
    fn();
    // Issuance signs and verifies on this pool thread: its TLS library
    // state goes with the task.
    tls::ReleaseThreadState();
  });
}

// Finds or makes the domain's mutex and returns it unlocked. The caller locks it after domainsMu
// is released, so a slow issuance for one name does not hold up others. The mutex sits behind a
// unique_ptr, so the reference stays good when the map grows.
platform::Mutex& extension::lockDomain(const std::string& domain) {
  MutexLock lock(domainsMu);
  std::unique_ptr<platform::Mutex>& m = domainLocks[domain];
  if (!m) m = std::make_unique<platform::Mutex>();
  return *m;
}

// True for a name that the network map does not list but the backend serves on port 443. Empty
// names and wildcards do not qualify. Without a network map the list cannot rule a name out, and
// the port alone decides.
bool extension::isBYODeviviDomain(const std::string& domain) {
  if (domain.empty() || domain.starts_with("*.")) return false;
  if (auto nm = b_->NetMapNoPeers()) {
    for (const std::string& d : nm->DNS.CertDomains) {
      if (d == domain) return false;
    }
  }
  return b_->HasDeviviForHostPort(domain, 443);
}

// Returns the name unchanged when this node may have a certificate for it. A plain name has to be
// listed or pass isBYODeviviDomain. A wildcard needs the node capability and its base name in the
// list: for *.node.example that is node.example.
Result<std::string> extension::resolveCertDomain(const std::string& domain) {
  if (domain.empty()) return platform::NewError("missing domain name");
  std::shared_ptr<const netmap::NetworkMap> nm = b_->NetMapNoPeers();
  if (!nm) return platform::NewError("no netmap available");
  const std::vector<std::string> cert_domains(nm->DNS.CertDomains.begin(), nm->DNS.CertDomains.end());
  // With an empty list only a name accepted by isBYODeviviDomain gets past; a wildcard always
  // fails here, since that test refuses it.
  if (cert_domains.empty() && !isBYODeviviDomain(domain)) {
    return platform::NewError("your Veldrosin account does not support getting TLS certs");
  }
  auto listed = [&](const std::string& d) {
    return std::find(cert_domains.begin(), cert_domains.end(), d) != cert_domains.end();
  };
  if (!domain.starts_with("*.")) {
    if (listed(domain) || isBYODeviviDomain(domain)) return domain;
    std::string quoted = "[";
    for (size_t i = 0; i < cert_domains.size(); ++i) quoted += (i ? " " : "") + platform::Sprintf("%q", cert_domains[i]);
    quoted += "]";
    return Errorf("invalid domain %q; must be one of %s", domain, quoted);
  }
  if (!nm->AllCaps.Contains(veldcfg::NodeCapability("dns-subdomain-resolve"))) {
    return platform::NewError("wildcard certificates are not enabled for this node");
  }
  // isBYODeviviDomain is not asked about the base name, so only listed names can have wildcards.
  if (listed(domain.substr(2))) return domain;
  return Errorf("invalid domain %q; wildcard certificates are not enabled for this domain", domain);
}

void extension::setCertPending(const std::string& domain, bool pending) {
  // Held through the health update as well, so two domains changing at once cannot leave the
  // warning with an older list.
  MutexLock lock(pendingCertDomainsMu);
  if (pending) {
    pendingCertDomains.insert(domain);
  } else {
    pendingCertDomains.erase(domain);
  }
  health::Tracker ht = b_->Health();
  if (!ht) return;
  // The warning goes only with the last domain: when one of two pending names is done, it stays up
  // and names the other.
  if (pendingCertDomains.empty()) {
    ht.SetHealthy(certPendingWarnable());
    return;
  }
  std::string joined;
  for (const std::string& d : pendingCertDomains) joined += (joined.empty() ? "" : ", ") + d;
  ht.SetUnhealthy(certPendingWarnable(), {{"domains", joined}});
}

// Picks the first challenge to try; the order of the tests matters. A wildcard or a name not
// served on port 443 gets dns-01, and a name accepted by isBYODeviviDomain gets tls-alpn-01 even
// for its first certificate. A listed name uses dns-01 at first and tls-alpn-01 once a usable pair
// is stored.
bool extension::shouldUseACMETLSALPN01(const std::string& domain, const TLSCertKeyPair* stored,
                                       const logger::Logf& logf) {
  if (domain.starts_with("*.")) {
    logf("acme: using dns-01: tls-alpn-01 does not support wildcard certificates");
    return false;
  }
  if (!b_->HasDeviviForHostPort(domain, 443)) {
    logf("acme: using dns-01: Devivi is not enabled for %s:443", domain);
    return false;
  }
  if (isBYODeviviDomain(domain)) {
    logf("acme: using tls-alpn-01 (BYO Devivi domain)");
    return true;
  }
  // getCertPEM passes null for an expired or invalid pair too, so such a name is handled like one
  // without a certificate.
  if (stored != nullptr) {
    logf("acme: using tls-alpn-01");
    return true;
  }
  logf("acme: using dns-01: no cached certificate for Devivi renewal");
  return false;
}

Result<TLSCertKeyPair> extension::getCertPEMWithValidity(const Context& ctx, std::string domain,
                                                         Duration min_validity) {
  // Drops one trailing dot, so that "node.example." and "node.example" share a store entry and a
  // lock.
  if (domain.ends_with('.')) domain.pop_back();
  if (!validLookingCertDomain(domain)) return platform::NewError("invalid domain");
  if (Result<std::string> r = resolveCertDomain(domain); !r) return r.error();
  const logger::Logf logf = withTextPrefix(b_->Logf(), platform::Sprintf("cert(%q): ", domain));
  // One clock reading serves the whole request, so the cache check and the renewal checks judge
  // the pair at the same moment.
  const Time now = b_->Clock().Now();
  Result<std::unique_ptr<certStore>> store = b_->CertStore();
  if (!store) return store.error();
  // Shared, because a background renewal may still use the store after this call has returned.
  std::shared_ptr<certStore> cs(std::move(*store));
  Result<TLSCertKeyPair> stored = getCertPEMCached(*cs, domain, now);
  if (stored) {
    // In read-only mode a usable pair is served without asking whether renewal is due, since
    // nothing could be written.
    if (isShareReadOnly()) return stored;
    Result<bool> due = shouldStartDomainRenewal(*cs, domain, now, *stored, min_validity);
    // Failing to learn whether renewal is due does not cost the caller its certificate; the stored
    // pair has already passed the cache check.
    if (!due) {
      logf("error checking for certificate renewal: %v", due.error());
      return stored;
    }
    if (!*due) return stored;
    // Zero means the caller makes no demand on the remaining lifetime: it gets the stored pair at
    // once and renewal runs behind it. A caller with a minimum waits for issuance instead.
    if (min_validity == Duration()) {
      // When this returns false no task is started, and the caller still gets the stored pair.
      // When it returns true, the task has to call endAsyncRenewal.
      if (beginAsyncRenewal(domain, now)) {
        logf("starting async renewal");
        // A context of its own, tied to no caller, with a deadline, and
        // cancelled by shutdown.
        startTask([this, cs, logf, domain, now] {
          auto [rctx, cancel] = platform::WithTimeout(renewCtx_, kAsyncRenewalTimeout, b_->Clock());
          Result<TLSCertKeyPair> r = getCertPEM(rctx, *cs, logf, domain, Duration(), now);
          cancel();
          if (!r) logf("async renewal failed: getCertPem: %v", r.error());
          // Reached after success and failure alike, so the renewal opened by beginAsyncRenewal
          // gets closed. The clock is read again because now dates from before the issuance.
          endAsyncRenewal(domain, r.ok(), b_->Clock().Now());
        });
      }
      return stored;
    }
    logf("starting sync renewal");
  } else if (isShareReadOnly()) {
    // The store's error is wrapped, so a caller can still test for its cause, for instance
    // ipn::ErrNoSuchState.
    return Errorf(
        "retrieving cached TLS certificate failed and cert store is configured in read-only mode, not attempting to "
        "issue a new certificate: %w",
        stored.error());
  }
  Result<TLSCertKeyPair> pair = getCertPEM(ctx, *cs, logf, domain, min_validity, now);
  if (!pair) {
    logf("getCertPEM: %v", pair.error());
    return pair.error();
  }
  return pair;
}

Result<TLSCertKeyPair> extension::getCertPEM(const Context& ctx, certStore& cs, const logger::Logf& logf,
                                             const std::string& domain, Duration min_validity, Time now) {
  platform::Mutex& dmu = lockDomain(domain);
  // Held until return, so a name has one issuance at a time in this process. A second caller waits
  // here, then finds the new pair in the store and usually returns it without ordering another.
  MutexLock domain_lock(dmu);
  Result<TLSCertKeyPair> stored = getCertPEMCached(cs, domain, now);
  if (stored) {
    Result<bool> due = shouldStartDomainRenewal(cs, domain, now, *stored, min_validity);
    // Here a failed check falls through to issuance, whereas getCertPEMWithValidity answers it
    // with the stored pair.
    if (!due) {
      logf("error checking for certificate renewal: %v", due.error());
    } else if (!*due) {
      return stored;
    }
  } else if (!platform::Is(stored.error(), ipn::ErrNoSuchState) && !platform::Is(stored.error(), errCertExpired) &&
             !platform::Is(stored.error(), errCertInvalid)) {
    // Only a missing, expired or invalid pair leads to issuance. Another store error ends here,
    // before an order is spent on a store that may not work.
    return stored.error();
  }
  // The health warning is for a name without a usable certificate; renewing a pair that still
  // works raises none.
  const bool raise_pending = !stored.ok();
  if (raise_pending) setCertPending(domain, true);
  // Clears the warning on every way out below, early errors included. Being declared after
  // domain_lock, it is destroyed first, so the next issuance of this name cannot raise its warning
  // before this one is cleared.
  struct pendingClear {
    extension* e;
    const std::string& d;
    bool on;
    ~pendingClear() {
      if (on) e->setCertPending(d, false);
    }
  } clear_pending{this, domain, raise_pending};

  Result<std::unique_ptr<acmeAPI>> ac = acmeClient(cs);
  if (!ac) return ac.error();
  const std::string dir = (*ac)->DirectoryURL();
  if (!dir.empty() && dir != pacme::kProductionDirectoryURL) logf("acme: using Directory URL %q", dir);
  Result<pacme::Account> acct = ensureAccount(ctx, **ac, logf);
  if (!acct) return acct.error();
  if (acct->Status != "valid") return Errorf("unexpected ACME account status %q", acct->Status);

  // The certificate being replaced, for the order's ARI hint. It stays empty on a first issuance,
  // on a forced renewal and when the stored leaf does not parse; none of these prevents the order.
  std::optional<std::string> prev_leaf;
  if (stored && !envknob::Bool("VD_DEBUG_ACME_FORCE_RENEWAL")) {
    if (Result<std::string> der = leafDER(stored->CertPEM)) {
      if (tls::ParseCertificateInfo(*der)) prev_leaf = std::move(*der);
    }
    if (prev_leaf) {
      // Only a store with this interface is asked; for others the hint stands. It also stands when
      // the question fails, because authorizeOrder can drop a hint that the authority refuses.
      if (auto* allower = dynamic_cast<ARIReplacesAllower*>(&cs)) {
        Result<bool> ok = allower->ShouldUseARIReplacesForRenewal(domain);
        if (!ok) {
          logf("acme: failed to check ARI 'replaces' eligibility for %q, defaulting to use it: %v", domain,
               ok.error());
        } else if (!*ok) {
          logf("account key mismatch for previous cert; skipping ARI 'replaces' hint");
          prev_leaf.reset();
        }
      }
    }
  }
  const std::string* prev = prev_leaf ? &*prev_leaf : nullptr;
  if (shouldUseACMETLSALPN01(domain, stored ? &*stored : nullptr, logf)) {
    Result<TLSCertKeyPair> r = issueACMECert(ctx, **ac, cs, logf, domain, prev, std::string(kTLSALPN01));
    if (r) return r;
    // With the context cancelled or past its deadline, dns-01 would fail as well, so the context's
    // error is returned at once.
    if (Error err = ctx.Err()) return err;
    // These names have no dns-01 fallback: the tls-alpn-01 error is final.
    if (isBYODeviviDomain(domain)) return r.error();
    logf("acme: tls-alpn-01 failed; falling back to dns-01: %v", r.error());
  }
  return issueACMECert(ctx, **ac, cs, logf, domain, prev, std::string(kDNS01));
}

Result<std::unique_ptr<acmeAPI>> extension::acmeClient(certStore& cs) {
  // A factory given to the constructor replaces the real client entirely; the account key and
  // extra roots are then not read here.
  if (factory_) return factory_(cs);
  Result<platform::crypto::SigningKey> key = acmeKey(accountMu, cs);
  if (!key) return Errorf("acmeKey: %w", key.error());
  std::string roots;
  {
    MutexLock lock(extraRootsMu());
    // Copied under the lock, so the client does not depend on text that SetACMEExtraRootsPEM may
    // replace later.
    roots = extraRoots();
  }
  return std::unique_ptr<acmeAPI>(
      std::make_unique<realACME>(*key, envknob::String("VD_DEBUG_ACME_DIRECTORY_URL"), std::move(roots)));
}

Result<pacme::Account> extension::ensureAccount(const Context& ctx, acmeAPI& ac, const logger::Logf& logf) {
  // Held across the lookup and the registration, network calls included, so two domains issuing at
  // once cannot both find no account and both register one.
  MutexLock lock(accountMu);
  Result<pacme::Account> a = ac.GetReg(ctx);
  if (a) {
    logf("already had ACME account.");
    return a;
  }
  // Only the definite answer that no account exists leads to registration; other failures are
  // returned.
  if (!platform::Is(a.error(), pacme::ErrNoAccount)) return Errorf("acme.GetReg: %w", a.error());
  a = ac.Register(ctx);
  // The account can come into being between the two calls, for example through another process
  // with the same key. It is then fetched instead of reported as a failure.
  if (!a && platform::Is(a.error(), pacme::ErrAccountAlreadyExists)) a = ac.GetReg(ctx);
  if (!a) return Errorf("acme.Register: %w", a.error());
  logf("registered ACME account.");
  trace("Account", *a);
  return a;
}

Result<pacme::Order> extension::authorizeOrder(const Context& ctx, acmeAPI& ac, const std::vector<pacme::AuthzID>& ids,
                                               const std::string* prev_leaf_der, const logger::Logf& logf) {
  // Without a previous leaf there is no hint to drop, so the order is tried once.
  if (prev_leaf_der == nullptr) return ac.AuthorizeOrder(ctx, ids, nullptr);
  Result<pacme::Order> o = ac.AuthorizeOrder(ctx, ids, prev_leaf_der);
  if (o) return o;
  // A refusal of the hint (a 4xx other than a rate limit) is not a refusal
  // of the order: once more without it.
  const pacme::Problem* p = platform::As<pacme::Problem>(o.error());
  // A 404 or 409 is tried again without the hint, while 429 and 500 go back to the caller. So does
  // an error with no Problem in its chain, since it does not show that the authority refused
  // anything.
  if (p == nullptr || p->HTTPStatus < 400 || p->HTTPStatus > 499 || p->HTTPStatus == 429) return o;
  logf("acme: order with ARI 'replaces' rejected, retrying without it: %v", o.error());
  return ac.AuthorizeOrder(ctx, ids, nullptr);
}

Error extension::fulfillACMEDNS01Challenge(const Context& ctx, acmeAPI& ac, const pacme::Authorization& az,
                                           const logger::Logf& logf) {
  const pacme::Challenge* chal = nullptr;
  for (const pacme::Challenge& c : az.Challenges) {
    if (c.Type == kDNS01) {
      chal = &c;
      break;
    }
  }
  if (chal == nullptr) return platform::NewError("dns-01 challenge not offered");
  Result<std::string> value = ac.DNS01ChallengeRecord(chal->Token);
  if (!value) return value.error();
  std::string base = az.Identifier.Value;
  // The record belongs to the base name: *.node.example and node.example both use
  // _acme-challenge.node.example.
  if (base.starts_with("*.")) base = base.substr(2);
  const std::string name = "_acme-challenge." + base;
  bool already = false;
  {
    // The lookup is only a shortcut, so it gets half a second. On an error or a timeout already
    // stays false and the record is set.
    auto [lctx, cancel] = platform::WithTimeout(ctx, 500 * platform::Millisecond);
    Result<std::vector<std::string>> txts = b_->LookupTXT(lctx, name);
    cancel();
    if (txts) already = std::find(txts->begin(), txts->end(), *value) != txts->end();
  }
  if (already) {
    logf("TXT record already existed for %s", name);
  } else {
    logf("starting SetDNS call for %s...", name);
    if (Error err = b_->SetDNS(ctx, name, *value)) return Errorf("SetDNS %q => %q: %w", name, *value, err);
    logf("did SetDNS for %s", name);
  }
  // Comes after the record is in place, because accepting tells the authority that it may start
  // checking.
  Result<pacme::Challenge> accepted = ac.Accept(ctx, *chal);
  if (!accepted) return platform::NewError("Accept: " + accepted.error().Message());
  trace("Challenge", *accepted);
  return {};
}

Result<TLSCertKeyPair> extension::issueACMECert(const Context& ctx, acmeAPI& ac, certStore& cs,
                                                const logger::Logf& logf, const std::string& domain,
                                                const std::string* prev_leaf_der, const std::string& challenge) {
  const counters& m = countersOf(challenge);
  m.start->Add(1);
  // The steps run in a lambda so that their many returns meet in out: a call counts one start and
  // then exactly one success or failure.
  Result<TLSCertKeyPair> out = [&]() -> Result<TLSCertKeyPair> {
    std::vector<pacme::AuthzID> ids{{.Type = "dns", .Value = domain}};
    // A wildcard does not cover its own base name, so *.node.example orders node.example too. The
    // names in the certificate request below have to be this same set.
    if (domain.starts_with("*.")) ids.push_back({.Type = "dns", .Value = domain.substr(2)});
    Result<pacme::Order> order = authorizeOrder(ctx, ac, ids, prev_leaf_der, logf);
    if (!order) return order.error();
    trace("Order", *order);
    std::vector<std::function<void()>> removers;
    // Withdraws the challenge certificates on every way out of the lambda. They have to stay until
    // the authority has finished checking, which is why the loop does not remove them itself.
    struct removeAll {
      std::vector<std::function<void()>>& r;
      ~removeAll() {
        for (auto& f : r) f();
      }
    } remove_all{removers};
    for (const std::string& url : order->AuthzURLs) {
      Result<pacme::Authorization> az = ac.GetAuthorization(ctx, url);
      if (!az) return az.error();
      trace("Authorization", *az);
      // An authority may hand out an authorization it has validated before:
      // there is nothing to prove, and a challenge of it cannot be accepted.
      if (az->Status == "valid") continue;
      if (challenge == kDNS01) {
        if (Error err = fulfillACMEDNS01Challenge(ctx, ac, *az, logf)) return err;
        continue;
      }
      const pacme::Challenge* chal = nullptr;
      for (const pacme::Challenge& c : az->Challenges) {
        if (c.Type == kTLSALPN01) {
          chal = &c;
          break;
        }
      }
      if (chal == nullptr) return platform::NewError("tls-alpn-01 challenge not offered");
      Result<tls::Certificate> cert = ac.TLSALPN01ChallengeCert(chal->Token, az->Identifier.Value);
      if (!cert) return Errorf("TLSALPN01ChallengeCert: %w", cert.error());
      // Stored before Accept, because the authority may connect at once and getACMETLSALPNCert has
      // to find the certificate. The remover is queued here too, so a failed Accept still cleans
      // up.
      removers.push_back(storeACMETLSALPNCert(az->Identifier.Value, *cert));
      Result<pacme::Challenge> accepted = ac.Accept(ctx, *chal);
      if (!accepted) return platform::NewError("Accept: " + accepted.error().Message());
      trace("Challenge", *accepted);
    }
    // Waiting starts only after the challenges of the whole order are accepted, so the authority
    // can check them side by side.
    for (const std::string& url : order->AuthzURLs) {
      Result<pacme::Authorization> az = ac.WaitAuthorization(ctx, url);
      if (!az) {
        // A caller that gave up gets the context's own error, not the failure it caused in the
        // wait.
        if (Error err = ctx.Err()) return err;
        logf("acme: WaitAuthorization(%s): %v", url, az.error());
        return az.error();
      }
      trace("Authorization", *az);
    }
    // An order can be finalised only once it is ready; the finalize URL used below is taken from
    // this answer.
    Result<pacme::Order> ready = ac.WaitOrder(ctx, order->URI);
    if (!ready) {
      if (Error err = ctx.Err()) return err;
      if (const pacme::OrderError* oe = platform::As<pacme::OrderError>(ready.error())) {
        logf("acme: WaitOrder: order status %q", oe->Status);
      } else {
        logf("acme: WaitOrder: %v", ready.error());
      }
      return ready.error();
    }
    trace("Order", *ready);
    // A new key for every certificate, separate from the account key, and made only once the order
    // is ready.
    Result<platform::crypto::SigningKey> cert_key = platform::crypto::SigningKey::GenerateP256();
    if (!cert_key) return cert_key.error();
    Result<std::string> key_pem = encodeECDSAKey(*cert_key);
    if (!key_pem) return key_pem.error();
    std::vector<std::string> names{domain};
    if (domain.starts_with("*.")) names.push_back(domain.substr(2));
    Result<std::string> csr = tls::CreateCertificateRequest(*key_pem, domain, names);
    if (!csr) return csr.error();
    logf("requesting cert...");
    traceACME("CertificateRequest", platform::json::Marshal(std::vector<uint8_t>(csr->begin(), csr->end())));
    Result<std::vector<std::string>> chain = ac.CreateOrderCert(ctx, ready->FinalizeURL, *csr, true);
    if (!chain) return platform::NewError("CreateOrder: " + chain.error().Message());
    logf("got cert");
    std::string cert_pem;
    // The blocks keep the order of the authority's answer; TLS expects the leaf first.
    for (const std::string& der : *chain) {
      cert_pem += platform::crypto::EncodePEM(
          "CERTIFICATE", platform::crypto::ByteView(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
    }
    // Written before domainRenewed is told and before the pair is returned. A pair that cannot be
    // stored counts as a failure, although the authority issued it.
    if (Error err = cs.WriteTLSCertAndKey(domain, cert_pem, *key_pem)) return err;
    domainRenewed(domain);
    return TLSCertKeyPair{.CertPEM = std::move(cert_pem), .KeyPEM = std::move(*key_pem), .Cached = false};
  }();
  (out ? m.success : m.failure)->Add(1);
  return out;
}

std::function<void()> extension::storeACMETLSALPNCert(const std::string& domain, tls::Certificate cert) {
  MutexLock lock(tlsALPNMu_);
  // Numbers tell issuances of one name apart. If number 1 is replaced by number 2, the first
  // remover finds 2 in the map and leaves it alone; running a remover with the entry gone does
  // nothing.
  const uint64_t gen = ++nextALPNGen_;
  pendingACMETLSALPNCerts[domain] = {gen, std::move(cert)};
  // Removes only this issuance's certificate: a later issuance of the same
  // name may have replaced it meanwhile.
  return [this, domain, gen] {
    MutexLock l(tlsALPNMu_);
    auto it = pendingACMETLSALPNCerts.find(domain);
    if (it != pendingACMETLSALPNCerts.end() && it->second.first == gen) pendingACMETLSALPNCerts.erase(it);
  };
}

std::optional<tls::Certificate> extension::getACMETLSALPNCert(const tls::ClientHelloInfo* hello) {
  if (hello == nullptr || hello->server_name.empty()) return std::nullopt;
  // Ordinary clients do not offer acme-tls/1, so they are not shown a challenge certificate even
  // while one is pending for the name they ask for.
  if (std::find(hello->supported_protos.begin(), hello->supported_protos.end(), kACMETLS1) ==
      hello->supported_protos.end()) {
    return std::nullopt;
  }
  MutexLock lock(tlsALPNMu_);
  auto it = pendingACMETLSALPNCerts.find(hello->server_name);
  if (it == pendingACMETLSALPNCerts.end()) return std::nullopt;
  // Returned by value, because a remover may erase the entry as soon as the lock is released.
  return it->second.second;
}

// Reads the store only: it neither issues nor checks whether the node may hold the name. A bad or
// missing certificate is described in the returned info; an error result means the store could not
// be had.
Result<veldcfg::C2NTLSCertInfo> extension::certStatus(const std::string& domain) {
  Result<std::unique_ptr<certStore>> cs = b_->CertStore();
  if (!cs) return cs.error();
  veldcfg::C2NTLSCertInfo info;
  Result<TLSCertKeyPair> pair = getCertPEMCached(**cs, domain, b_->Clock().Now());
  if (!pair) {
    // Stands for failures without a flag of their own, such as an invalid pair; a missing one gets
    // a fixed text below.
    info.Error = pair.error().Message();
    if (platform::Is(pair.error(), errCertExpired)) {
      info.Expired = true;
    } else if (platform::Is(pair.error(), ipn::ErrNoSuchState)) {
      info.Missing = true;
      info.Error = "no certificate";
    }
    return info;
  }
  // Set ahead and taken back below if the leaf cannot be decoded or parsed.
  info.Valid = true;
  Result<std::string> der = leafDER(pair->CertPEM);
  if (!der) {
    info.Valid = false;
    info.Error = "invalid PEM";
    return info;
  }
  Result<tls::CertificateInfo> leaf = tls::ParseCertificateInfo(*der);
  if (!leaf) {
    info.Valid = false;
    info.Error = "invalid certificate: " + leaf.error().Message();
    return info;
  }
  // Converted to UTC, so the text does not depend on the node's time zone.
  info.NotBefore = platform::FormatRFC3339(leaf->not_before.UTC());
  info.NotAfter = platform::FormatRFC3339(leaf->not_after.UTC());
  return info;
}

}  // namespace vd::feature::acme
