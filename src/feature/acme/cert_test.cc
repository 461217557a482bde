// The certificate extension over a fake backend and a strict fake ACME
// client, on a fake clock: which challenge each request takes and what it
// logs, one issuance per domain at a time, background renewals with their
// back-off, renewal times, and the refresh loop.
#include "feature/acme/cert.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <thread>

#include "envknob/envknob.h"
#include "feature/acme/renew.h"
#include "platform/chan/event.h"
#include "util/clientmetric/clientmetric.h"
#include "util/eventbus/eventbus.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/wait/wait_until.h"

namespace vd::feature::acme {
namespace {

using platform::Context;
using platform::Duration;
using platform::Error;
using platform::Hour;
using platform::MutexLock;
using platform::Result;
using platform::Second;
using platform::Time;
namespace tls = platform::tls;

// OpenSSL registers its exit-time clean-up on first use; set up before the
// task pool is, the clean-up runs after the pool's threads have ended.
[[maybe_unused]] const int kOpenSSLFirst = OPENSSL_init_ssl(0, nullptr);

// Both the directory knob in Fixture and strictACME::DirectoryURL give this value. Keep them on
// the one constant, so that the setting and the client name the same authority.
constexpr std::string_view kFakeDirectory = "https://fake-acme.test/dir";
constexpr Duration kDay = 24 * Hour;

// Sets an environment knob for one scope.
class Knob {
 public:
  // The destructor writes a fixed value instead of the one found here, so two nested Knobs with
  // the same name do not stack: the end of the inner one also ends the setting of the outer one.
  Knob(std::string name, std::string_view v) : name_(std::move(name)) { envknob::Setenv(name_, v); }
  ~Knob() { envknob::Setenv(name_, ""); }

 private:
  std::string name_;
};

// The lock mu guards what tests change while requests or background tasks may be running. The
// query methods copy the value out under it, so no caller keeps a reference into guarded state.
class fakeBackend final : public certBackend {
 public:
  explicit fakeBackend(Time start) : clock(start) {}
  const vdtime::Clock& Clock() const override { return clock; }
  // The interface declares Logf const, while the recorder is used here as a mutable object, hence
  // the cast. Writing through it is defined because Fixture holds the backend as a non-const
  // member.
  logger::Logf Logf() const override { return const_cast<vdtest::LogLines&>(logs).Logf(); }
  health::Tracker Health() const override { return ht; }
  std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() override {
    MutexLock lock(mu);
    return nm;
  }
  // Ingress counts for port 443 alone. A host put into devivi still answers false for other ports.
  bool HasDeviviForHostPort(const std::string& host, uint16_t port) override {
    MutexLock lock(mu);
    return port == 443 && devivi.contains(host);
  }
  // The call and the record are stored before set_dns_err is returned, so a publication that
  // reports failure still leaves a TXT record for LookupTXT to find. A test that needs a fresh
  // publication has to clear txt first.
  Error SetDNS(const Context&, const std::string& name, const std::string& value) override {
    MutexLock lock(mu);
    set_dns.push_back(name + "=" + value);
    txt[name].push_back(value);
    return set_dns_err;
  }
  // A name without records is an error here, not an empty list. That exercises the rule of
  // certBackend that an error counts as none.
  Result<std::vector<std::string>> LookupTXT(const Context&, const std::string& name) override {
    MutexLock lock(mu);
    auto it = txt.find(name);
    if (it == txt.end()) return platform::NewError("no such host");
    return it->second;
  }
  // Makes a new store object on every call, all over the same directory. What one request writes
  // is therefore seen by the next through the files, and Fixture::store can plant pairs the same
  // way.
  Result<std::unique_ptr<certStore>> CertStore() override {
    return std::unique_ptr<certStore>(std::make_unique<certFileStore>(dir.path()));
  }
  ipn::ServeConfigView ServeConfig() override {
    MutexLock lock(mu);
    return serve;
  }

  // Builds a whole new map and swaps the pointer under mu. A request that already took the old map
  // keeps reading it unchanged. Calling this with an empty list still installs a map, which is a
  // different case from the null map a new backend starts with.
  void setCertDomains(std::vector<std::string> domains, bool wildcards = false) {
    auto m = std::make_shared<netmap::NetworkMap>();
    for (std::string& d : domains) m->DNS.CertDomains.push_back(std::move(d));
    if (wildcards) m->AllCaps.Add("dns-subdomain-resolve");
    MutexLock lock(mu);
    nm = std::move(m);
  }
  std::vector<std::string> setDNSCalls() {
    MutexLock lock(mu);
    return set_dns;
  }

  vdtest::FakeClock clock;
  vdtest::LogLines logs;
  vdtest::TempDir dir{"acme-ext"};
  std::shared_ptr<eventbus::Bus> bus = eventbus::New();
  // Built from bus, so bus must stay declared above it: members are initialised in the order of
  // their declaration.
  health::Tracker ht = health::NewTracker(bus);
  platform::Mutex mu;
  std::shared_ptr<const netmap::NetworkMap> nm GUARDED_BY(mu);
  std::set<std::string> devivi GUARDED_BY(mu);
  std::vector<std::string> set_dns GUARDED_BY(mu);
  std::map<std::string, std::vector<std::string>> txt GUARDED_BY(mu);
  Error set_dns_err GUARDED_BY(mu);
  // The refresh pass takes no configuration argument, so a test of the loop sets the view here as
  // well as passing it to updateCertRefreshLoop.
  ipn::ServeConfigView serve GUARDED_BY(mu);
};

// What the strict fake authority does and what it saw. Shared by every
// client the factory makes.
struct fakeAuthority {
  explicit fakeAuthority(Time now) : ca("fake authority", now.Add(-kDay), now.Add(800 * kDay)) {}
  vdtest::TestCA ca;
  // One lock for all clients of this authority. It is not recursive as used here: a test that
  // holds it must read the fields directly and not through Calls, Faults or count, which take it
  // again.
  platform::Mutex mu;
  // Behaviour.
  bool has_account GUARDED_BY(mu) = false;
  // Makes Register answer that the account exists, while the account does become visible to a
  // following GetReg. This drives the sequence GetReg, Register, GetReg.
  bool register_says_exists GUARDED_BY(mu) = false;
  // A sorted set, so an authorization lists dns-01 before tls-alpn-01, whatever order a test gives
  // them in.
  std::set<std::string> offered GUARDED_BY(mu) = {"dns-01", "tls-alpn-01"};
  // Challenge types whose validation fails.
  std::set<std::string> failing GUARDED_BY(mu);
  // The HTTP status for orders that carry the replaces hint; 0 accepts them. 429 is reported with
  // the rate-limit problem type, other values as a malformed request. Orders without the hint are
  // not affected.
  int refuse_replaces_status GUARDED_BY(mu) = 0;
  // Authorizations come already valid (validated for an earlier order).
  bool reuse_valid GUARDED_BY(mu) = false;
  // The finalize request fails.
  bool refuse_finalize GUARDED_BY(mu) = false;
  // While this is empty, FetchRenewalInfo fails, and the extension falls back to the renewal time
  // computed from the certificate's own lifetime.
  std::optional<pacme::RenewalInfo> renewal GUARDED_BY(mu);
  // The lifetime of what CreateOrderCert issues. With 90 days the expiry rule gives day 60, so a
  // certificate just issued is not due in a refresh pass an hour later.
  Duration validity GUARDED_BY(mu) = 90 * kDay;
  // Set in the Fixture constructor before any client exists and only read afterwards, which is why
  // it needs no guard.
  const vdtime::Clock* clock = nullptr;
  // Blocks WaitOrder until set (for the concurrency cases); null: never.
  platform::Event* hold_order = nullptr;
  // What it saw, in order.
  std::vector<std::string> calls GUARDED_BY(mu);
  // Breaches of the protocol order are collected here and not raised on the spot, since clients
  // also run on the extension's background tasks. A test sees them only if it checks Faults at its
  // end.
  std::vector<std::string> faults GUARDED_BY(mu);
  std::vector<std::vector<std::string>> orders GUARDED_BY(mu);
  // Runs parallel to orders: an accepted order without a hint adds an empty entry, so the same
  // index belongs to the same order. Refused orders appear in neither list.
  std::vector<std::string> replaces GUARDED_BY(mu);
  std::vector<std::string> csr_names GUARDED_BY(mu);

  std::vector<std::string> Calls() {
    MutexLock lock(mu);
    return calls;
  }
  std::vector<std::string> Faults() {
    MutexLock lock(mu);
    return faults;
  }
  // Counts by prefix, so "AuthorizeOrder" also covers "AuthorizeOrder+replaces", and "Accept"
  // covers every challenge type and name.
  int count(std::string_view prefix) {
    MutexLock lock(mu);
    int n = 0;
    for (const std::string& c : calls) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

// One client of the fake authority. Strict: every step must follow the one
// the protocol puts before it, on this client.
class strictACME final : public acmeAPI {
 public:
  // Keeps a reference, so the authority must outlive the client. The progress flags below belong
  // to this client alone: a new client has no account loaded and no order waited for, even if the
  // authority already knows the account.
  explicit strictACME(fakeAuthority& a) : a_(a) {}
  std::string DirectoryURL() const override { return std::string(kFakeDirectory); }
  Result<pacme::Account> GetReg(const Context&) override {
    MutexLock lock(a_.mu);
    a_.calls.push_back("GetReg");
    // The authority's has_account and the client's account_ are separate. An existing account
    // helps this client only after a successful GetReg, and ordering without that is recorded as a
    // fault.
    if (!a_.has_account) return pacme::ErrNoAccount;
    account_ = true;
    return pacme::Account{.URI = "acct/1", .Status = "valid"};
  }
  Result<pacme::Account> Register(const Context&) override {
    MutexLock lock(a_.mu);
    a_.calls.push_back("Register");
    if (a_.has_account) a_.faults.push_back("Register with an account");
    a_.has_account = true;
    // The account now exists at the authority, but account_ stays false on this client. The caller
    // has to ask GetReg again before ordering, or AuthorizeOrder records a fault.
    if (a_.register_says_exists) return pacme::ErrAccountAlreadyExists;
    account_ = true;
    return pacme::Account{.URI = "acct/1", .Status = "valid"};
  }
  Result<pacme::Order> AuthorizeOrder(const Context&, const std::vector<pacme::AuthzID>& ids,
                                      const std::string* replaces) override {
    MutexLock lock(a_.mu);
    a_.calls.push_back(replaces ? "AuthorizeOrder+replaces" : "AuthorizeOrder");
    if (!account_) a_.faults.push_back("order without account");
    // The refusal comes before anything is stored, so a refused attempt shows up in calls but not
    // in orders. For status 400 the calls are AuthorizeOrder+replaces and then AuthorizeOrder,
    // with a single entry in orders.
    if (replaces && a_.refuse_replaces_status != 0) {
      auto p = std::make_shared<pacme::Problem>();
      p->HTTPStatus = a_.refuse_replaces_status;
      p->Type = a_.refuse_replaces_status == 429 ? pacme::kProblemRateLimited : "urn:ietf:params:acme:error:malformed";
      p->Detail = "replaces refused";
      return Error(std::move(p));
    }
    std::vector<std::string> names;
    // The size is read before the order is added, and FinalizeURL below uses the size minus one
    // after adding it. Both therefore carry the same number: the first order is "order/0" with
    // "finalize/0".
    pacme::Order o{.URI = "order/" + std::to_string(a_.orders.size())};
    for (const pacme::AuthzID& id : ids) {
      names.push_back(id.Value);
      o.AuthzURLs.push_back("authz/" + id.Value);
    }
    a_.orders.push_back(names);
    a_.replaces.push_back(replaces ? *replaces : "");
    o.FinalizeURL = "finalize/" + std::to_string(a_.orders.size() - 1);
    // Remembered for CreateOrderCert, which gets no order names of its own. A later order on this
    // client replaces them.
    names_ = names;
    return o;
  }
  Result<pacme::Authorization> GetAuthorization(const Context&, const std::string& url) override {
    MutexLock lock(a_.mu);
    a_.calls.push_back("GetAuthorization " + url);
    pacme::Authorization az{.URI = url, .Status = a_.reuse_valid ? "valid" : "pending"};
    std::string v = url.substr(6);
    az.Wildcard = v.starts_with("*.");
    az.Identifier = {.Type = "dns", .Value = az.Wildcard ? v.substr(2) : v};
    for (const std::string& t : a_.offered) {
      // The token is made from the identifier, the URI from the full name. A wildcard and its base
      // thus share one token, and so one TXT value, while their challenge URIs stay distinct and
      // are accepted separately.
      az.Challenges.push_back({.Type = t, .URI = "chal/" + t + "/" + v, .Token = "tok-" + az.Identifier.Value});
    }
    // WaitAuthorization uses this to check that the authorization was fetched on this same client
    // before anyone waited for it.
    fetched_.insert(url);
    return az;
  }
  Result<std::string> DNS01ChallengeRecord(const std::string& token) override { return "txt-" + token; }
  Result<tls::Certificate> TLSALPN01ChallengeCert(const std::string& token, const std::string& domain) override {
    return tls::ACMEChallengeCertificate(domain, std::string(32, token.empty() ? 'x' : token[0]));
  }
  Result<pacme::Challenge> Accept(const Context&, const pacme::Challenge& c) override {
    MutexLock lock(a_.mu);
    a_.calls.push_back("Accept " + c.URI);
    // "chal/TYPE/NAME": the authorization "authz/NAME" is now validated by TYPE.
    const std::string rest = c.URI.substr(5);
    // For "chal/dns-01/node.example.veldnet", rest is "dns-01/node.example.veldnet" and the key
    // becomes "authz/node.example.veldnet". Accepting again for the same authorization replaces
    // the type, so the wait is judged by the latest one.
    accepted_types_["authz/" + rest.substr(rest.find('/') + 1)] = c.Type;
    return c;
  }
  Result<pacme::Authorization> WaitAuthorization(const Context&, const std::string& url) override {
    MutexLock lock(a_.mu);
    // Logged before any check, so a test can use this entry as the sign that an issuance has come
    // as far as the step before WaitOrder, where hold_order stops it.
    a_.calls.push_back("WaitAuthorization " + url);
    auto it = accepted_types_.find(url);
    // Tested before the acceptance check because a reused authorization is valid without an
    // accepted challenge. It must still have been fetched first; otherwise the next check records
    // a fault.
    if (a_.reuse_valid && fetched_.contains(url)) return pacme::Authorization{.URI = url, .Status = "valid"};
    if (!fetched_.contains(url) || it == accepted_types_.end()) {
      a_.faults.push_back("wait before accept: " + url);
      return platform::NewError("not accepted");
    }
    // The outcome depends on the accepted type, not on the name. With tls-alpn-01 in failing, the
    // first attempt of a renewal fails here and the dns-01 attempt after it passes.
    if (a_.failing.contains(it->second)) {
      return platform::NewError("acme: authorization is invalid: " + it->second + " failed");
    }
    return pacme::Authorization{.URI = url, .Status = "valid"};
  }
  Result<pacme::Order> WaitOrder(const Context& ctx, const std::string& url) override {
    // The wait happens without a_.mu. Holding the lock here would block Calls and count, which
    // tests poll while the issuance is held. "WaitOrder" is logged only after the release, so it
    // cannot serve as the sign of a held issuance.
    if (a_.hold_order) {
      platform::Select(platform::OnEvent(*a_.hold_order), platform::OnEvent(ctx.Done()));
      // Checked after either event: if the context has ended, its error wins even when the hold
      // was released as well.
      if (Error err = ctx.Err()) return err;
    }
    MutexLock lock(a_.mu);
    a_.calls.push_back("WaitOrder");
    waited_ = true;
    // Drops "order/" from the URL, so "order/0" leads to "finalize/0", the address that
    // AuthorizeOrder gave for the same order.
    return pacme::Order{.URI = url, .Status = "ready", .FinalizeURL = "finalize/" + url.substr(6)};
  }
  Result<std::vector<std::string>> CreateOrderCert(const Context&, const std::string&, const std::string& csr,
                                                   bool bundle) override {
    MutexLock lock(a_.mu);
    a_.calls.push_back("CreateOrderCert");
    // Recorded as a fault without stopping, so an issuance that breaks the order of steps can
    // still succeed; the Faults check of the test is what reveals it.
    if (!waited_ || !bundle) a_.faults.push_back("finalize before the order was ready, or without bundle");
    if (a_.refuse_finalize) return platform::NewError("acme: order is invalid: badCSR");
    const Time now = a_.clock->Now();
    // Dated back by one hour, and the lifetime counts from there. With 90 days the certificate
    // ends 89 days and 23 hours after the fake now, still well above the 720 hours some tests ask
    // for.
    std::string pem = a_.ca.IssueForRequest(csr, names_, now.Add(-Hour), now.Add(-Hour).Add(a_.validity));
    std::vector<std::string> chain;
    // Splits the PEM text into one DER string per certificate, in the order of the text. Searching
    // on from at + 1 steps past the marker just handled; without it the loop would find the same
    // block again.
    for (size_t at = pem.find("-----BEGIN"); at != std::string::npos; at = pem.find("-----BEGIN", at + 1)) {
      Result<platform::crypto::PemBlock> b = platform::crypto::DecodePEM(std::string_view(pem).substr(at));
      chain.emplace_back(b->bytes.begin(), b->bytes.end());
    }
    return chain;
  }
  Result<pacme::RenewalInfo> FetchRenewalInfo(const Context&, const std::string&) override {
    MutexLock lock(a_.mu);
    // Logged even when the answer is an error, so the count tells how often the extension asked,
    // not how often it got a window.
    a_.calls.push_back("FetchRenewalInfo");
    if (!a_.renewal) return platform::NewError("acme: the authority offers no renewal information");
    return *a_.renewal;
  }

 private:
  fakeAuthority& a_;
  bool account_ = false;
  bool waited_ = false;
  std::map<std::string, std::string> accepted_types_;  // authorization URL to the accepted type
  std::set<std::string> fetched_;
  std::vector<std::string> names_;
};

// The order of members matters. The knob is set before the extension is built, and auth takes its
// start time from b. Destruction runs backwards, so the extension goes before the authority and
// backend it points to.
struct Fixture {
  // The clock starts at a whole second: certificates keep whole seconds.
  Fixture() : b(Time::FromUnix(Time::Now().Unix())), auth(b.clock.Now()) {
    auth.clock = &b.clock;
    // The factory makes a new strictACME for every call, all over the same auth. Progress
    // therefore starts afresh with each client, while accounts, orders and the call log carry
    // over.
    ext = std::make_unique<extension>(b.logs.Logf(), &b, [this](certStore&) -> Result<std::unique_ptr<acmeAPI>> {
      return std::unique_ptr<acmeAPI>(std::make_unique<strictACME>(auth));
    });
  }
  ~Fixture() {
    // Must come before the bus is closed and the members go: Shutdown waits for the tasks, which
    // still use the backend, the authority and the health tracker. A test that has already shut
    // the extension down loses nothing, since a second call finds nothing to do.
    ext->Shutdown().ok();
    b.bus->Close();
  }
  // A min_validity of zero lets a due certificate be served at once while it is renewed in the
  // background. A larger one makes the request itself issue when the stored certificate has less
  // time left. The timeout turns a stuck issuance into an error.
  Result<TLSCertKeyPair> get(const std::string& domain, Duration min_validity = Duration()) {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 60 * Second);
    Result<TLSCertKeyPair> r = ext->getCertPEMWithValidity(ctx, domain, min_validity);
    cancel();
    return r;
  }
  // Stores a pair for domain valid from nb to na, signed by the authority.
  void store(const std::string& domain, Time nb, Time na) {
    vdtest::Issued c = auth.ca.Issue({domain}, nb, na);
    // Writes straight to the file store and so ignores the share mode. An Error converts to true
    // on failure, hence ASSERT_FALSE; a failed assertion leaves this helper but not the test that
    // called it.
    ASSERT_FALSE(certFileStore(b.dir.path()).WriteTLSCertAndKey(domain, c.cert_pem, c.key_pem));
  }
  // A pair that does not parse gives an empty list, so a comparison with the expected names fails
  // instead of reading a missing value.
  std::vector<std::string> leafNames(const TLSCertKeyPair& p) {
    Result<tls::CertificateInfo> leaf = parseCertificate(p);
    return leaf ? leaf->names : std::vector<std::string>{};
  }

  Knob dir_knob{"VD_DEBUG_ACME_DIRECTORY_URL", kFakeDirectory};
  fakeBackend b;
  fakeAuthority auth;
  std::unique_ptr<extension> ext;
};

// Counts lines, not occurrences, and matches anywhere in the line, unlike fakeAuthority::count,
// which matches the start of a call.
int count(vdtest::LogLines& logs, std::string_view part) {
  int n = 0;
  for (const std::string& l : logs.Lines()) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Counters belong to the process and keep growing from test to test, so tests compare with a value
// read beforehand. A counter that is not listed reads as 0, the same as one not yet raised.
int64_t metric(std::string_view name) {
  for (clientmetric::Metric* m : *clientmetric::Default().Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return 0;
}

// Which challenge a request starts with, and the line that says why.
TEST(Issuance, ChallengeChoiceTable) {
  struct Case {
    std::string what{};
    std::string domain{};
    std::vector<std::string> cert_domains{};
    bool wildcards = false;
    bool devivi = false;
    bool stored = false;  // a stored certificate past its renewal time
    std::string want_line{};
    std::string want_challenge{};
  };
  const std::vector<Case> cases = {
      {.what = "wildcard",
       .domain = "*.node.example.veldnet",
       .cert_domains = {"node.example.veldnet"},
       .wildcards = true,
       .want_line = "acme: using dns-01: tls-alpn-01 does not support wildcard certificates",
       .want_challenge = "dns-01"},
      {.what = "no ingress",
       .domain = "node.example.veldnet",
       .cert_domains = {"node.example.veldnet"},
       .want_line = "acme: using dns-01: Devivi is not enabled for node.example.veldnet:443",
       .want_challenge = "dns-01"},
      {.what = "bring-your-own ingress name",
       .domain = "www.example.com",
       .cert_domains = {},
       .devivi = true,
       .want_line = "acme: using tls-alpn-01 (BYO Devivi domain)",
       .want_challenge = "tls-alpn-01"},
      {.what = "certificate domain with ingress, renewal",
       .domain = "node.example.veldnet",
       .cert_domains = {"node.example.veldnet"},
       .devivi = true,
       .stored = true,
       .want_line = "acme: using tls-alpn-01",
       .want_challenge = "tls-alpn-01"},
      {.what = "certificate domain with ingress, first issuance",
       .domain = "node.example.veldnet",
       .cert_domains = {"node.example.veldnet"},
       .devivi = true,
       .want_line = "acme: using dns-01: no cached certificate for Devivi renewal",
       .want_challenge = "dns-01"},
  };
  for (const Case& k : cases) {
    // Every case gets its own Fixture, so stored files, accounts and log lines of one case cannot
    // satisfy another.
    SCOPED_TRACE(k.what);
    Fixture f;
    // Called for the bring-your-own case too, whose list is empty: the request then has a map to
    // check against, and the name can be accepted because of its ingress alone.
    f.b.setCertDomains(k.cert_domains, k.wildcards);
    if (k.devivi) {
      MutexLock lock(f.b.mu);
      f.b.devivi.insert(k.domain);
    }
    const Time now = f.b.clock.Now();
    // A 90-day certificate with 80 days gone: due since day 60, and with 10 days (240 hours) left
    // it falls short of the 720 hours requested below. The request must therefore issue in the
    // foreground, and Cached is false.
    if (k.stored) f.store(k.domain, now.Add(-80 * kDay), now.Add(10 * kDay));
    const int64_t starts = metric(k.want_challenge == "dns-01" ? "cert_acme_dns01_start" : "cert_acme_tls_alpn01_start");
    Result<TLSCertKeyPair> r = f.get(k.domain, k.stored ? 720 * Hour : Duration());
    ASSERT_TRUE(r.ok()) << r.error().Message() << "\n" << f.b.logs.All();
    EXPECT_FALSE(r->Cached);
    const std::string prefix = "cert(\"" + k.domain + "\"): ";
    EXPECT_TRUE(f.b.logs.Has(prefix + k.want_line)) << f.b.logs.All();
    EXPECT_EQ(metric(k.want_challenge == "dns-01" ? "cert_acme_dns01_start" : "cert_acme_tls_alpn01_start"),
              starts + 1);
    const bool dns = k.want_challenge == "dns-01";
    // dns-01 publishes a TXT record and tls-alpn-01 does not, so an empty list of SetDNS calls is
    // expected exactly for the second.
    EXPECT_EQ(f.b.setDNSCalls().empty(), !dns);
    // The streamed message is evaluated only when the expectation fails, so front is not called on
    // an empty list.
    EXPECT_TRUE(f.auth.Faults().empty()) << f.auth.Faults().front();
  }
}

TEST(Issuance, NamesAndRefusals) {
  struct Case {
    std::string what{};
    std::string domain{};
    std::vector<std::string> cert_domains{};
    // False leaves the backend's map null. That is refused with another message than a map that
    // exists but lists no certificate domains.
    bool have_map = true;
    bool wildcards = false;
    std::string want_err{};  // empty: issued
  };
  const std::vector<Case> cases = {
      {.what = "trailing dot", .domain = "node.example.veldnet.", .cert_domains = {"node.example.veldnet"}},
      {.what = "implausible", .domain = "a..b", .cert_domains = {"a.b"}, .want_err = "invalid domain"},
      {.what = "no map", .domain = "node.example.veldnet", .have_map = false, .want_err = "no netmap available"},
      {.what = "no certificate domains",
       .domain = "node.example.veldnet",
       .want_err = "your Veldrosin account does not support getting TLS certs"},
      {.what = "foreign name",
       .domain = "other.example.veldnet",
       .cert_domains = {"node.example.veldnet", "b.example.veldnet"},
       .want_err = R"(invalid domain "other.example.veldnet"; must be one of ["node.example.veldnet" "b.example.veldnet"])"},
      {.what = "wildcard without the capability",
       .domain = "*.node.example.veldnet",
       .cert_domains = {"node.example.veldnet"},
       .want_err = "wildcard certificates are not enabled for this node"},
      {.what = "wildcard of a foreign base",
       .domain = "*.other.example.veldnet",
       .cert_domains = {"node.example.veldnet"},
       .wildcards = true,
       .want_err = R"(invalid domain "*.other.example.veldnet"; wildcard certificates are not enabled for this domain)"},
      {.what = "names compare with their case",
       .domain = "Node.example.veldnet",
       .cert_domains = {"node.example.veldnet"},
       .want_err = R"(invalid domain "Node.example.veldnet"; must be one of ["node.example.veldnet"])"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Fixture f;
    if (k.have_map) f.b.setCertDomains(k.cert_domains, k.wildcards);
    Result<TLSCertKeyPair> r = f.get(k.domain);
    if (k.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      // The request carried a trailing dot, while the log line and the certificate domain have
      // none: the dot is removed before the name is matched and used.
      EXPECT_TRUE(f.b.logs.Has("cert(\"node.example.veldnet\"): got cert")) << f.b.logs.All();
      continue;
    }
    ASSERT_FALSE(r.ok());
    // Compares the whole message, so the quoting and the order of the listed domains count. The
    // domains appear in the order of the map, not sorted.
    EXPECT_EQ(r.error().Message(), k.want_err);
    EXPECT_TRUE(f.auth.Calls().empty()) << "refused before any network access";
  }
}

TEST(Issuance, WildcardOrdersBothNamesUnderOneRecord) {
  Fixture f;
  f.b.setCertDomains({"node.example.veldnet"}, true);
  Result<TLSCertKeyPair> r = f.get("*.node.example.veldnet");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Held to the end of the test so that orders can be read directly. The helpers called below take
  // only the backend's lock or none; calling auth.Calls or auth.count here would block on this
  // one.
  MutexLock lock(f.auth.mu);
  ASSERT_EQ(f.auth.orders.size(), 1u);
  EXPECT_EQ(f.auth.orders[0], (std::vector<std::string>{"*.node.example.veldnet", "node.example.veldnet"}));
  EXPECT_EQ(f.leafNames(*r), (std::vector<std::string>{"*.node.example.veldnet", "node.example.veldnet"}));
  const std::vector<std::string> dns = f.b.setDNSCalls();
  // Both authorizations name the base; the second finds the first's record.
  ASSERT_EQ(dns.size(), 1u);
  // The record name has no star, because the identifier of a wildcard authorization is its base
  // name.
  EXPECT_EQ(dns[0], "_acme-challenge.node.example.veldnet=txt-tok-node.example.veldnet");
  EXPECT_TRUE(f.b.logs.Has("TXT record already existed for _acme-challenge.node.example.veldnet"));
  // In the file name "wildcard_" stands in the place of the star, so "*.node.example.veldnet" is
  // stored under "wildcard_.node.example.veldnet".
  EXPECT_TRUE(f.b.dir.ReadFile("wildcard_.node.example.veldnet.crt").size() > 0);
}

TEST(Issuance, ChallengeFailuresAndFallbacks) {
  struct Case {
    std::string what{};
    std::string domain{};
    bool cert_domain = true;
    bool stored = false;
    std::set<std::string> offered{"dns-01", "tls-alpn-01"};
    std::set<std::string> failing{};
    bool refuse_finalize = false;
    std::string want_err{};  // empty: issued
    std::vector<std::string> want_challenges{};  // accepted, in order
    std::string want_line{};
  };
  const std::vector<Case> cases = {
      {.what = "BYO name: tls-alpn-01 failure ends without dns-01",
       .domain = "www.example.com",
       .cert_domain = false,
       .failing = {"tls-alpn-01"},
       .want_err = "tls-alpn-01 failed",
       .want_challenges = {"tls-alpn-01"}},
      {.what = "renewal falls back to dns-01",
       .domain = "node.example.veldnet",
       .stored = true,
       .failing = {"tls-alpn-01"},
       .want_challenges = {"tls-alpn-01", "dns-01"},
       .want_line = "acme: tls-alpn-01 failed; falling back to dns-01: "},
      {.what = "no dns-01 offered",
       .domain = "node.example.veldnet",
       .offered = {"tls-alpn-01"},
       .want_err = "dns-01 challenge not offered"},
      {.what = "no tls-alpn-01 offered to a BYO name",
       .domain = "www.example.com",
       .cert_domain = false,
       .offered = {"dns-01"},
       .want_err = "tls-alpn-01 challenge not offered"},
      {.what = "a refused finalize",
       .domain = "node.example.veldnet",
       .refuse_finalize = true,
       .want_err = "CreateOrder: acme: order is invalid: badCSR",
       .want_challenges = {"dns-01"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Fixture f;
    f.b.setCertDomains(k.cert_domain ? std::vector<std::string>{k.domain} : std::vector<std::string>{});
    {
      MutexLock lock(f.b.mu);
      // Ingress is on in every case, so the first challenge depends on the rest: a name outside
      // the certificate domains takes tls-alpn-01, a stored certificate starts with it too, and a
      // first issuance takes dns-01. That is why the case offering only tls-alpn-01 fails for lack
      // of dns-01.
      f.b.devivi.insert(k.domain);
    }
    {
      MutexLock lock(f.auth.mu);
      f.auth.offered = k.offered;
      f.auth.failing = k.failing;
      f.auth.refuse_finalize = k.refuse_finalize;
    }
    const Time now = f.b.clock.Now();
    if (k.stored) f.store(k.domain, now.Add(-80 * kDay), now.Add(10 * kDay));
    const int64_t alpn_fail = metric("cert_acme_tls_alpn01_failure");
    // With a stored certificate the 720 hours exceed its 10 days left, so the attempts and the
    // fallback run inside this call and not in the background.
    Result<TLSCertKeyPair> r = f.get(k.domain, k.stored ? 720 * Hour : Duration());
    std::vector<std::string> accepted;
    for (const std::string& c : f.auth.Calls()) {
      // "Accept chal/" has 12 characters, so the type runs from index 12 to the next slash:
      // "Accept chal/dns-01/node.example.veldnet" gives "dns-01", six characters from 12 up to 18.
      if (c.starts_with("Accept chal/")) accepted.push_back(c.substr(12, c.find('/', 12) - 12));
    }
    EXPECT_EQ(accepted, k.want_challenges);
    if (!k.want_line.empty()) {
      EXPECT_TRUE(f.b.logs.Has(k.want_line)) << f.b.logs.All();
    }
    if (k.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      // The only case here that ends in success is the fallback. Its tls-alpn-01 attempt is still
      // counted as a failure, although the request as a whole succeeds.
      EXPECT_EQ(metric("cert_acme_tls_alpn01_failure"), alpn_fail + 1);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(k.want_err), std::string::npos) << r.error().Message();
    EXPECT_TRUE(f.b.logs.Has("getCertPEM: ")) << f.b.logs.All();
  }
}

TEST(Issuance, AccountsAndTheReplacesHint) {
  struct Case {
    std::string what{};
    bool has_account = false;
    bool register_says_exists = false;
    int refuse_replaces = 0;
    std::vector<std::string> want_calls_prefix{};
    std::string want_line{};
    bool want_ok = true;
  };
  const std::vector<Case> cases = {
      {.what = "new account",
       .want_calls_prefix = {"GetReg", "Register", "AuthorizeOrder+replaces"},
       .want_line = "registered ACME account."},
      {.what = "existing account",
       .has_account = true,
       .want_calls_prefix = {"GetReg", "AuthorizeOrder+replaces"},
       .want_line = "already had ACME account."},
      {.what = "registration says the account exists",
       .register_says_exists = true,
       .want_calls_prefix = {"GetReg", "Register", "GetReg", "AuthorizeOrder+replaces"},
       .want_line = "registered ACME account."},
      {.what = "hint refused with 400 is dropped",
       .has_account = true,
       .refuse_replaces = 400,
       .want_calls_prefix = {"GetReg", "AuthorizeOrder+replaces", "AuthorizeOrder",
                             "GetAuthorization authz/node.example.veldnet"},
       .want_line = "acme: order with ARI 'replaces' rejected, retrying without it: "},
      {.what = "hint refused with 429 is not retried",
       .has_account = true,
       .refuse_replaces = 429,
       .want_calls_prefix = {"GetReg", "AuthorizeOrder+replaces"},
       .want_line = "getCertPEM: 429",
       .want_ok = false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Fixture f;
    f.b.setCertDomains({"node.example.veldnet"});
    {
      MutexLock lock(f.auth.mu);
      f.auth.has_account = k.has_account;
      f.auth.register_says_exists = k.register_says_exists;
      f.auth.refuse_replaces_status = k.refuse_replaces;
    }
    const Time now = f.b.clock.Now();
    // The stored certificate is what makes the hint appear: its leaf is what the new order says it
    // replaces. Without it, each sequence would show a plain AuthorizeOrder.
    f.store("node.example.veldnet", now.Add(-80 * kDay), now.Add(10 * kDay));
    // Given a minimum validity, the stored certificate is judged by its remaining time. No
    // FetchRenewalInfo precedes the issuance, so GetReg is the first call in each expected
    // sequence.
    Result<TLSCertKeyPair> r = f.get("node.example.veldnet", 720 * Hour);
    EXPECT_EQ(r.ok(), k.want_ok) << (r ? "" : r.error().Message());
    std::vector<std::string> calls = f.auth.Calls();
    // Cuts the log down to the expected length and does not pad a shorter one. A sequence that
    // stops early then differs in size and fails, and later calls do not matter.
    calls.resize(std::min(calls.size(), k.want_calls_prefix.size()));
    EXPECT_EQ(calls, k.want_calls_prefix);
    EXPECT_TRUE(f.b.logs.Has(k.want_line)) << f.b.logs.All();
    if (!k.want_ok) {
      // The returned error must still lead to the authority's problem, not just contain its text,
      // so that callers can recognise a rate limit.
      EXPECT_TRUE(pacme::IsRateLimited(r.error()));
    }
  }
}

// An authorization the authority validated for an earlier order proves
// nothing new: no record is published and no challenge accepted.
TEST(Issuance, AlreadyValidAuthorizationsAreNotAcceptedAgain) {
  Fixture f;
  f.b.setCertDomains({"node.example.veldnet"});
  {
    MutexLock lock(f.auth.mu);
    f.auth.reuse_valid = true;
  }
  Result<TLSCertKeyPair> r = f.get("node.example.veldnet");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The fetched authorization already has the status "valid", so the issuance goes on without
  // choosing or accepting a challenge, yet still finalizes the order once.
  EXPECT_EQ(f.auth.count("Accept"), 0);
  EXPECT_TRUE(f.b.setDNSCalls().empty());
  EXPECT_EQ(f.auth.count("CreateOrderCert"), 1);
  EXPECT_TRUE(f.auth.Faults().empty()) << f.auth.Faults().front();
}

TEST(Issuance, ConcurrentRequestsShareOneIssuance) {
  Fixture f;
  f.b.setCertDomains({"node.example.veldnet"});
  platform::Event release;
  // Set before the threads start, because the pointer itself has no guard.
  f.auth.hold_order = &release;
  Result<TLSCertKeyPair> a = platform::NewError("not run"), b = platform::NewError("not run");
  std::thread ta([&] { a = f.get("node.example.veldnet"); });
  // The pending warning shows that the first request has begun its issuance. Starting the second
  // thread only now fixes which of the two issues and which reads the result.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.b.ht.IsUnhealthy(certPendingWarnable()); }));
  std::thread tb([&] { b = f.get("node.example.veldnet"); });
  // The first request has passed its authorization and goes on to the held WaitOrder. The second
  // waits for the same domain's lock, so it adds no authorization of its own.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.auth.count("WaitAuthorization") == 1; }));
  release.Set();
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok() && b.ok()) << (a ? "" : a.error().Message()) << (b ? "" : b.error().Message());
  EXPECT_FALSE(a->Cached);
  EXPECT_TRUE(b->Cached) << "the second request reads what the first stored";
  EXPECT_EQ(a->CertPEM, b->CertPEM);
  // Were the requests not serialised per domain, or did the second not look in the store after its
  // wait, this count would be 2.
  EXPECT_EQ(f.auth.count("CreateOrderCert"), 1);
  EXPECT_FALSE(f.b.ht.IsUnhealthy(certPendingWarnable()));
}

TEST(Issuance, PendingWarningNamesEveryDomainSorted) {
  Fixture f;
  f.ext->setCertPending("b.example.veldnet", true);
  f.ext->setCertPending("a.example.veldnet", true);
  // Setting a domain twice must neither list it twice nor require two clears: the single clear for
  // it further down is enough.
  f.ext->setCertPending("b.example.veldnet", true);
  health::State st = f.b.ht.CurrentState();
  auto it = st.Warnings.find("tls-cert-pending");
  ASSERT_NE(it, st.Warnings.end());
  EXPECT_EQ(it->second.Text, "Fetching TLS certificate via ACME for: a.example.veldnet, b.example.veldnet");
  EXPECT_EQ(it->second.Severity, "low");
  f.ext->setCertPending("a.example.veldnet", false);
  f.ext->setCertPending("b.example.veldnet", false);
  // The warning goes only when the last pending domain is cleared, so one finished issuance does
  // not hide another that still runs.
  EXPECT_FALSE(f.b.ht.IsUnhealthy(certPendingWarnable()));
}

TEST(Issuance, ShareModeReadOnly) {
  Fixture f;
  Knob ro("VD_CERT_SHARE_MODE", "ro");
  f.b.setCertDomains({"node.example.veldnet"});
  Result<TLSCertKeyPair> r = f.get("node.example.veldnet");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("cert store is configured in read-only mode"), std::string::npos);
  // The error carries both the read-only explanation and ErrNoSuchState, so callers that test for
  // a missing certificate still recognise it.
  EXPECT_TRUE(platform::Is(r.error(), ipn::ErrNoSuchState));
  EXPECT_TRUE(f.auth.Calls().empty());
  EXPECT_TRUE(f.b.dir.ReadFile("node.example.veldnet.crt").empty());
  // A stored one is served as it is, even when due.
  const Time now = f.b.clock.Now();
  f.store("node.example.veldnet", now.Add(-80 * kDay), now.Add(10 * kDay));
  // 10 days are left and 720 hours are asked for, which would otherwise issue in the foreground.
  // In read-only mode the stored pair is returned with Cached set and the authority is not
  // contacted.
  Result<TLSCertKeyPair> stored = f.get("node.example.veldnet", 720 * Hour);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->Cached);
  EXPECT_TRUE(f.auth.Calls().empty());
}

// A due certificate with minimum validity zero: served at once, one
// background renewal; after a failed one the next waits the back-off.
TEST(Renewal, BackgroundRenewalsAndTheirBackoff) {
  Fixture f;
  f.b.setCertDomains({"node.example.veldnet"});
  {
    MutexLock lock(f.auth.mu);
    f.auth.has_account = true;
    f.auth.failing = {"dns-01"};
  }
  const Time now = f.b.clock.Now();
  f.store("node.example.veldnet", now.Add(-80 * kDay), now.Add(10 * kDay));
  // Many requests while the first renewal runs: one renewal.
  platform::Event release;
  f.auth.hold_order = &release;
  {
    MutexLock lock(f.auth.mu);
    f.auth.failing.clear();
  }
  // A minimum validity of zero, so each request is answered from the store while the first
  // background renewal hangs in WaitOrder. The other four find the domain already renewing and
  // start nothing.
  for (int i = 0; i < 5; ++i) {
    Result<TLSCertKeyPair> r = f.get("node.example.veldnet");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->Cached);
  }
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.auth.count("WaitAuthorization") == 1; }));
  release.Set();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.auth.count("CreateOrderCert") == 1; }));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.b.logs.Has("got cert"); }));
  EXPECT_EQ(count(f.b.logs, "starting async renewal"), 1) << f.b.logs.All();
  // Cleared only after "got cert" was logged, when the renewal has gone past WaitOrder, since the
  // pointer is not guarded.
  f.auth.hold_order = nullptr;

  // Now failing ones: the first renewal has ended when its domain may be
  // granted again.
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    // Used as a probe for the end of the renewal. When it is granted, the domain is marked as
    // renewing, so it must be ended at once, or no later renewal could start. Ending it with true
    // leaves no back-off behind.
    if (!f.ext->beginAsyncRenewal("node.example.veldnet", f.b.clock.Now())) return false;
    f.ext->endAsyncRenewal("node.example.veldnet", true, f.b.clock.Now());
    return true;
  }));
  // Puts a due certificate back over the renewed one. The call below drops the remembered renewal
  // time as well, so the next request judges this pair afresh.
  f.store("node.example.veldnet", now.Add(-80 * kDay), now.Add(10 * kDay));
  f.ext->domainRenewed("node.example.veldnet");
  {
    MutexLock lock(f.auth.mu);
    f.auth.failing = {"dns-01"};
  }
  // Counts from the start of the test, so the successful first renewal is included: the first
  // failing one makes it 2, the second 3.
  auto renewals_started = [&] { return count(f.b.logs, "starting async renewal"); };
  auto failures = [&] { return count(f.b.logs, "async renewal failed: getCertPem: "); };
  ASSERT_TRUE(f.get("node.example.veldnet").ok());
  ASSERT_TRUE(vdtest::WaitUntil([&] { return failures() == 1; })) << f.b.logs.All();
  // Within the first minute nothing new starts, however often asked.
  f.b.clock.Advance(30 * Second);
  // 30 seconds after the failure, half of the first back-off of one minute, so the request is
  // served from the store and no renewal starts.
  ASSERT_TRUE(f.get("node.example.veldnet").ok());
  EXPECT_EQ(renewals_started(), 2);
  // After it, one more, which fails again: the next waits two minutes.
  f.b.clock.Advance(31 * Second);
  // 61 seconds after the first failure, one second past the minute. The renewal that starts now
  // fails too and doubles the delay to 120 seconds.
  ASSERT_TRUE(f.get("node.example.veldnet").ok());
  ASSERT_TRUE(vdtest::WaitUntil([&] { return failures() == 2; }));
  EXPECT_EQ(renewals_started(), 3);
  f.b.clock.Advance(90 * Second);
  // 90 seconds into the new 120. With the old one-minute delay a fourth renewal would start here,
  // so the unchanged count proves the doubling.
  ASSERT_TRUE(f.get("node.example.veldnet").ok());
  EXPECT_EQ(renewals_started(), 3);
  // A success resets the back-off.
  {
    MutexLock lock(f.auth.mu);
    f.auth.failing.clear();
  }
  f.b.clock.Advance(31 * Second);
  // 121 seconds after the second failure, so the renewal is allowed, and this time the authority
  // validates dns-01.
  ASSERT_TRUE(f.get("node.example.veldnet").ok());
  ASSERT_TRUE(vdtest::WaitUntil([&] { return count(f.b.logs, "got cert") == 2; })) << f.b.logs.All();
  // Once it has ended, the domain may renew at once again: no back-off left.
  EXPECT_TRUE(vdtest::WaitUntil([&] {
    // The clock has not moved since the success, so being granted now means the back-off was
    // removed, not that it ran out.
    if (!f.ext->beginAsyncRenewal("node.example.veldnet", f.b.clock.Now())) return false;
    f.ext->endAsyncRenewal("node.example.veldnet", true, f.b.clock.Now());
    return true;
  }));
}

TEST(Renewal, BackgroundRenewalHasADeadlineAndShutdownCancelsIt) {
  for (const bool by_shutdown : {false, true}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "deadline");
    Fixture f;
    f.b.setCertDomains({"node.example.veldnet"});
    {
      MutexLock lock(f.auth.mu);
      f.auth.has_account = true;
    }
    // Not set by anyone, so WaitOrder can end only through its context, by the deadline or by the
    // shutdown.
    platform::Event never;
    f.auth.hold_order = &never;
    const Time now = f.b.clock.Now();
    f.store("node.example.veldnet", now.Add(-80 * kDay), now.Add(10 * kDay));
    ASSERT_TRUE(f.get("node.example.veldnet").ok());
    ASSERT_TRUE(vdtest::WaitUntil([&] { return f.auth.count("WaitAuthorization") == 1; }));
    if (by_shutdown) {
      // Returns only after the renewal task has ended. The Fixture destructor calls it a second
      // time, which is allowed.
      ASSERT_FALSE(f.ext->Shutdown());
    } else {
      // The clock may move only once the 120-second timer exists. A timer made after the move
      // would count from the later time and not fire.
      ASSERT_TRUE(vdtest::WaitUntil([&] { return f.b.clock.HasTimerIn(extension::kAsyncRenewalTimeout); }));
      f.b.clock.Advance(extension::kAsyncRenewalTimeout);
    }
    // Ends at the word "context", so it matches the renewal's context error in both cases, whether
    // cancelled or past its deadline.
    ASSERT_TRUE(vdtest::WaitUntil([&] { return f.b.logs.Has("async renewal failed: getCertPem: context"); }))
        << f.b.logs.All();
  }
}

TEST(Renewal, DueTimes) {
  Fixture f;
  const Time t0 = f.b.clock.Now();
  // The expiry rule: a 90-day certificate is due after day 60, not at it.
  {
    vdtest::Issued c = f.auth.ca.Issue({"a.example.veldnet"}, t0, t0.Add(90 * kDay));
    TLSCertKeyPair p{.CertPEM = c.cert_pem, .KeyPEM = c.key_pem};
    Result<Time> at = domainRenewalTimeByExpiry(p);
    ASSERT_TRUE(at.ok());
    // Two thirds of the lifetime: 60 of 90 days. The calls below show that the comparison is
    // strict, with the answer no at day 60 exactly and yes one second later.
    EXPECT_EQ(*at, t0.Add(60 * kDay));
    certFileStore cs(f.b.dir.path());
    Result<bool> due = f.ext->shouldStartDomainRenewal(cs, "a.example.veldnet", t0.Add(60 * kDay), p, Duration());
    ASSERT_TRUE(due.ok());
    EXPECT_FALSE(*due);
    EXPECT_TRUE(*f.ext->shouldStartDomainRenewal(cs, "a.example.veldnet", t0.Add(60 * kDay).Add(Second), p,
                                                 Duration()));
    EXPECT_TRUE(f.b.logs.Has("acme: ARI check failed: ")) << f.b.logs.All();
    // Minimum validity: 30 days and a second left is enough for 720 h, 29 is not.
    EXPECT_FALSE(*f.ext->shouldStartDomainRenewal(cs, "a.example.veldnet", t0.Add(60 * kDay).Add(-Second), p,
                                                  720 * Hour));
    EXPECT_TRUE(*f.ext->shouldStartDomainRenewal(cs, "a.example.veldnet", t0.Add(61 * kDay), p, 720 * Hour));
  }
  // A window T..T+2h: a time inside it, kept until renewed.
  {
    const Time t = t0.Add(10 * kDay);
    {
      MutexLock lock(f.auth.mu);
      f.auth.renewal = pacme::RenewalInfo{.SuggestedWindowStart = t, .SuggestedWindowEnd = t.Add(2 * Hour)};
    }
    vdtest::Issued c = f.auth.ca.Issue({"b.example.veldnet"}, t0, t0.Add(90 * kDay));
    TLSCertKeyPair p{.CertPEM = c.cert_pem, .KeyPEM = c.key_pem};
    certFileStore cs(f.b.dir.path());
    // The first block has already asked for renewal information, so the counts below are relative
    // to this value.
    const int asked = f.auth.count("FetchRenewalInfo");
    // The time is drawn at random from the window, so the checks use its two edges. One second
    // before the start is too early for any draw.
    EXPECT_FALSE(*f.ext->shouldStartDomainRenewal(cs, "b.example.veldnet", t.Add(-Second), p, Duration()));
    // The end is not part of the draw, so every drawn time lies before T+2h and the answer is yes
    // whichever was picked.
    EXPECT_TRUE(*f.ext->shouldStartDomainRenewal(cs, "b.example.veldnet", t.Add(2 * Hour), p, Duration()));
    EXPECT_EQ(f.auth.count("FetchRenewalInfo"), asked + 1) << "the time is kept";
    f.ext->domainRenewed("b.example.veldnet");
    (void)f.ext->shouldStartDomainRenewal(cs, "b.example.veldnet", t, p, Duration());
    // domainRenewed forgot the kept time, so the question goes to the authority again: one request
    // before it and one after it make two.
    EXPECT_EQ(f.auth.count("FetchRenewalInfo"), asked + 2);
  }
  // The draw: start included, end excluded; empty windows refused.
  const Time s = Time::Date(2026, 1, 1);
  EXPECT_EQ(*renewalTimeInWindow(s, s.Add(2 * Hour), 0), s);
  // The third argument is the random number, taken modulo the window's length in nanoseconds. Two
  // hours are 7,200,000,000,000 ns: that number minus one gives the last nanosecond before the
  // end, and the number itself wraps round to the start.
  EXPECT_EQ(*renewalTimeInWindow(s, s.Add(2 * Hour), uint64_t((2 * Hour).Nanoseconds()) - 1),
            s.Add(2 * Hour).Add(Duration(-1)));
  EXPECT_EQ(*renewalTimeInWindow(s, s.Add(2 * Hour), uint64_t((2 * Hour).Nanoseconds())), s);
  EXPECT_FALSE(renewalTimeInWindow(s, s, 5).ok());
  EXPECT_FALSE(renewalTimeInWindow(s, s.Add(-Hour), 5).ok());
  // A negative lifetime fails the question.
  vdtest::Issued bad = f.auth.ca.Issue({"c.example.veldnet"}, t0, t0.Add(-Hour));
  // This certificate ends one hour before it begins. Two thirds of such a lifetime would be a
  // meaningless renewal time, so the function returns an error that names the lifetime.
  Result<Time> neg = domainRenewalTimeByExpiry({.CertPEM = bad.cert_pem, .KeyPEM = bad.key_pem});
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().Message(), "negative certificate lifetime -1h0m0s");
  // One renewal at a time.
  EXPECT_TRUE(f.ext->beginAsyncRenewal("d.example.veldnet", t0));
  EXPECT_FALSE(f.ext->beginAsyncRenewal("d.example.veldnet", t0));
  f.ext->endAsyncRenewal("d.example.veldnet", true, t0);
  EXPECT_TRUE(f.ext->beginAsyncRenewal("d.example.veldnet", t0));
  f.ext->endAsyncRenewal("d.example.veldnet", true, t0);
}

// HTTP is set only when neither HTTPS nor a name for TLS termination is given, so handler(false)
// is plain HTTP and handler(false, name) is raw TCP that needs a certificate for name.
std::shared_ptr<ipn::TCPPortHandler> handler(bool https, std::string terminate = "") {
  auto h = std::make_shared<ipn::TCPPortHandler>();
  h->HTTPS = https;
  h->HTTP = !https && terminate.empty();
  h->TerminateTLS = std::move(terminate);
  return h;
}

TEST(Refresh, WhichConfigurationsNeedCertificates) {
  struct Case {
    std::string what{};
    std::function<void(ipn::ServeConfig&)> build{};
    std::vector<std::string> want_hosts{};
    bool want_needs;
  };
  const std::vector<Case> cases = {
      {"HTTP only", [](ipn::ServeConfig& sc) {
         sc.TCP[80] = handler(false);
         sc.Web["node.example.veldnet:80"] = std::make_shared<ipn::WebServerConfig>();
       }, {}, false},
      {"HTTPS host", [](ipn::ServeConfig& sc) {
         sc.TCP[443] = handler(true);
         sc.Web["node.example.veldnet:443"] = std::make_shared<ipn::WebServerConfig>();
       }, {"node.example.veldnet"}, true},
      {"port not a number", [](ipn::ServeConfig& sc) {
         sc.TCP[443] = handler(true);
         sc.Web["node.example.veldnet:https"] = std::make_shared<ipn::WebServerConfig>();
       }, {}, false},
      {"port above 16 bits", [](ipn::ServeConfig& sc) {
         sc.TCP[443] = handler(true);
         // 65979 is 65536 + 443. Cut down to 16 bits it would become 443, which has an HTTPS
         // handler, and the host would wrongly count as needing a certificate.
         sc.Web["node.example.veldnet:65979"] = std::make_shared<ipn::WebServerConfig>();
       }, {}, false},
      {"TCP terminating TLS", [](ipn::ServeConfig& sc) { sc.TCP[5432] = handler(false, "db.example.veldnet"); },
       {}, true},
      {"service terminating TLS", [](ipn::ServeConfig& sc) {
         auto svc = std::make_shared<ipn::ServiceConfig>();
         // Termination in a service needs a certificate, though it is not a web host: the list of
         // hosts stays empty while the second answer is true.
         svc->TCP[8443] = handler(false, "svc.example.veldnet");
         sc.Services[veldcfg::ServiceName("svc:web")] = svc;
       }, {}, true},
      {"foreground HTTPS host", [](ipn::ServeConfig& sc) {
         auto fg = std::make_shared<ipn::ServeConfig>();
         fg->TCP[443] = handler(true);
         // The outer configuration has no handlers of its own, so both answers must come from
         // looking into the foreground sessions.
         fg->Web["fg.example.veldnet:443"] = std::make_shared<ipn::WebServerConfig>();
         sc.Foreground["session"] = fg;
       }, {"fg.example.veldnet"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ipn::ServeConfig sc;
    k.build(sc);
    EXPECT_EQ(httpsWebHosts(sc), k.want_hosts);
    EXPECT_EQ(serveConfigUsesACMECerts(&sc), k.want_needs);
  }
  EXPECT_FALSE(serveConfigUsesACMECerts(nullptr));
}

TEST(Refresh, LoopFollowsStateAndConfiguration) {
  Fixture f;
  f.b.setCertDomains({"node.example.veldnet", "db.example.veldnet"});
  {
    MutexLock lock(f.auth.mu);
    f.auth.has_account = true;
  }
  ipn::ServeConfig sc;
  sc.TCP[443] = handler(true);
  sc.Web["node.example.veldnet:443"] = std::make_shared<ipn::WebServerConfig>();
  sc.TCP[5432] = handler(false, "db.example.veldnet");
  // Neither a certificate domain nor an ingress name, so the refresh cannot get a certificate for
  // it. It must not keep the other two from being issued, hence the count of 2 below.
  sc.TCP[6000] = handler(false, "foreign.example.com");
  // Moves sc into an immutable view; sc must not be used after this line.
  ipn::ServeConfigView view = platform::json::NewView(std::move(sc));
  {
    MutexLock lock(f.b.mu);
    f.b.serve = view;
  }
  f.ext->updateCertRefreshLoop(ipn::State::Starting, view);
  EXPECT_FALSE(f.ext->refreshLoopRunning());
  f.ext->updateCertRefreshLoop(ipn::State::Running, view);
  EXPECT_TRUE(f.ext->refreshLoopRunning());
  // The first pass runs at once: both names are issued.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.auth.count("CreateOrderCert") == 2; })) << f.b.logs.All();
  f.ext->updateCertRefreshLoop(ipn::State::Running, view);  // still wanted: left alone
  // An hour later: the stored certificates answer, nothing is issued.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.b.clock.HasTimerIn(Hour); }));
  // Allowed only after the loop has set its hourly timer, as the wait above makes sure; otherwise
  // the move could come before the timer and no second pass would run.
  f.b.clock.Advance(Hour);
  // The first pass found nothing stored and asked for no renewal information. The second finds
  // both certificates and asks once for each, which makes 2.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.auth.count("FetchRenewalInfo") == 2; })) << f.b.logs.All();
  EXPECT_EQ(f.auth.count("CreateOrderCert"), 2);
  f.ext->updateCertRefreshLoop(ipn::State::Stopped, view);
  EXPECT_FALSE(f.ext->refreshLoopRunning());
  f.ext->updateCertRefreshLoop(ipn::State::Running, ipn::ServeConfigView());
  EXPECT_FALSE(f.ext->refreshLoopRunning()) << "no configuration, no loop";
  // Back to Running: a fresh loop with an immediate pass (which finds both stored).
  f.ext->updateCertRefreshLoop(ipn::State::Running, view);
  EXPECT_TRUE(f.ext->refreshLoopRunning());
  ASSERT_FALSE(f.ext->Shutdown());
  EXPECT_FALSE(f.ext->refreshLoopRunning());
  // The state and the configuration both call for a loop here; only the shutdown stands against
  // it. Without that check a task could start after Shutdown has finished waiting.
  f.ext->updateCertRefreshLoop(ipn::State::Running, view);
  EXPECT_FALSE(f.ext->refreshLoopRunning()) << "nothing starts after shutdown";

  Fixture ro;
  // Set only after the first extension has been shut down, so read-only mode affects the second
  // Fixture alone.
  Knob share("VD_CERT_SHARE_MODE", "ro");
  {
    MutexLock lock(ro.b.mu);
    ro.b.serve = view;
  }
  ro.ext->updateCertRefreshLoop(ipn::State::Running, view);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return ro.b.logs.Has("cert refresh loop: cert-share read-only mode; loop is a no-op"); }));
  EXPECT_TRUE(ro.auth.Calls().empty());
}

TEST(ChallengeCertificates, OnlyForHellosOfferingTheProtocol) {
  Fixture f;
  Result<tls::Certificate> cert = tls::ACMEChallengeCertificate("node.example.veldnet", std::string(32, 'a'));
  ASSERT_TRUE(cert.ok());
  // The returned function takes back exactly this entry. It stands for the end of the issuance,
  // after which the challenge certificate must no longer be served.
  std::function<void()> remove = f.ext->storeACMETLSALPNCert("node.example.veldnet", *cert);
  struct Case {
    std::string what{};
    std::optional<tls::ClientHelloInfo> hello{};
    bool want;
  };
  const std::vector<Case> cases = {
      {"no hello", std::nullopt, false},
      {"no server name", tls::ClientHelloInfo{.server_name = "", .supported_protos = {"acme-tls/1"}}, false},
      {"no acme-tls/1", tls::ClientHelloInfo{.server_name = "node.example.veldnet", .supported_protos = {"h2"}}, false},
      {"another name", tls::ClientHelloInfo{.server_name = "x.example.veldnet", .supported_protos = {"acme-tls/1"}},
       false},
      {"offered", tls::ClientHelloInfo{.server_name = "node.example.veldnet", .supported_protos = {"h2", "acme-tls/1"}},
       true},
  };
  for (const Case& k : cases) {
    // Passes a null pointer for the first case, so a missing hello has to give no certificate and
    // must not be dereferenced.
    std::optional<tls::Certificate> got = f.ext->getACMETLSALPNCert(k.hello ? &*k.hello : nullptr);
    EXPECT_EQ(got.has_value(), k.want) << k.what;
  }
  // After this the same name and protocol that matched above find nothing, which shows that the
  // entry itself was removed.
  remove();
  tls::ClientHelloInfo hello{.server_name = "node.example.veldnet", .supported_protos = {"acme-tls/1"}};
  EXPECT_FALSE(f.ext->getACMETLSALPNCert(&hello).has_value()) << "gone once the issuance ends";
}

TEST(Issuance, CountersOnePerIssuance) {
  Fixture f;
  f.b.setCertDomains({"node.example.veldnet"});
  // Read before any request, since the counters also hold the issuances of other tests in this
  // process.
  const int64_t s0 = metric("cert_acme_dns01_start"), ok0 = metric("cert_acme_dns01_success"),
                fail0 = metric("cert_acme_dns01_failure");
  ASSERT_TRUE(f.get("node.example.veldnet").ok());
  EXPECT_EQ(metric("cert_acme_dns01_start"), s0 + 1);
  EXPECT_EQ(metric("cert_acme_dns01_success"), ok0 + 1);
  EXPECT_EQ(metric("cert_acme_dns01_failure"), fail0);
  {
    MutexLock lock(f.b.mu);
    f.b.set_dns_err = platform::NewError("control said no");
    // The first issuance left its TXT record behind, and the token for a name does not change.
    // With the record still there, the second issuance would find it published and skip SetDNS, so
    // the error would not show.
    f.b.txt.clear();
  }
  // Without its certificate file the stored pair is incomplete, so the next request has to issue
  // again instead of answering from the store.
  std::filesystem::remove(f.b.dir.Path("node.example.veldnet.crt"));
  Result<TLSCertKeyPair> r = f.get("node.example.veldnet");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("SetDNS \"_acme-challenge.node.example.veldnet\" => "), std::string::npos)
      << r.error().Message();
  // The start is counted before the outcome is known, and each issuance then adds to one of the
  // other two counters: two starts, one success, one failure.
  EXPECT_EQ(metric("cert_acme_dns01_start"), s0 + 2);
  EXPECT_EQ(metric("cert_acme_dns01_success"), ok0 + 1);
  EXPECT_EQ(metric("cert_acme_dns01_failure"), fail0 + 1);
}

}  // namespace
}  // namespace vd::feature::acme
