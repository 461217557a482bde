// FakeACME: a small ACME authority over HTTPS on 127.0.0.1, for what the
// packaged test authority does not answer: renewal information, the
// "replaces" hint, rate-limited orders, and answers a test arranges (nonces
// refused, challenge types withheld, authorizations that stay pending for a
// few polls with Retry-After, or fail).
//
// It is strict about what it is sent: every POST must be a flattened JWS
// with alg ES256, a nonce it issued and has not seen used, the request's own
// URL, and "jwk" for new accounts or the "kid" of a registered account
// otherwise; anything else is answered with a problem document and recorded
// in Faults(). Signatures are not checked (the packaged authority checks
// them). Issued certificates come from its own TestCA, whose root is
// RootPEM() (the same that signs its HTTPS listener).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/sync/mutex.h"
#include "platform/time/time.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/httpserver/live_server.h"

namespace vd::vdtest {

class FakeACME {
 public:
  struct Options {
    // Nonces refused as badNonce before any is accepted.
    int refuse_nonces = 0;
    // Renewal information: served when set.
    bool renewal_info = true;
    platform::Time window_start{};
    platform::Time window_end{};
    // New orders answered 429 rateLimited with this Retry-After (seconds,
    // as text; empty: no header) while set.
    bool rate_limit_orders = false;
    std::string rate_limit_retry_after{};
    // New orders that carry "replaces" are refused with this status (0: accepted).
    int refuse_replaces_status = 0;
    // Challenge types each authorization offers.
    std::vector<std::string> challenge_types{"dns-01", "tls-alpn-01"};
    // Polls of an accepted authorization answered "pending" (with
    // Retry-After: 1) before it turns valid; negative: it turns invalid.
    int pending_polls = 0;
    // New accounts answered as already existing (200) once.
    bool register_says_exists = false;
  };

  explicit FakeACME(Options opts);
  FakeACME() : FakeACME(Options{}) {}
  ~FakeACME();

  std::string DirectoryURL() const;
  const std::string& RootPEM() const { return ca_.CertPEM(); }

  // What it was sent.
  struct OrderSeen {
    std::vector<std::string> identifiers;  // "type:value"
    std::string replaces;
  };
  std::vector<OrderSeen> Orders();
  std::vector<std::string> RenewalInfoAsked();
  std::vector<std::string> Faults();
  int Registrations();
  int NoncesRefused();

  void SetRateLimited(bool on);

 private:
  struct Authz {
    std::string identifier;
    bool wildcard = false;
    std::string status = "pending";
    int polls_left = 0;
    std::vector<std::pair<std::string, std::string>> challenges;  // type, token
  };
  struct OrderState {
    OrderSeen seen;
    std::vector<int> authzs;
    std::string status = "pending";
    std::string cert_pem;
  };
  void handle(platform::http::ResponseWriter& w, platform::http::Request& r);

  Options opts_;
  TestCA ca_;
  platform::Mutex mu_;
  std::set<std::string> nonces_ GUARDED_BY(mu_);
  int next_nonce_ GUARDED_BY(mu_) = 0;
  int refused_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::string> accounts_ GUARDED_BY(mu_);  // jwk x -> account URL
  std::vector<OrderState> orders_ GUARDED_BY(mu_);
  std::vector<Authz> authzs_ GUARDED_BY(mu_);
  std::vector<std::string> faults_ GUARDED_BY(mu_);
  std::vector<std::string> ari_asked_ GUARDED_BY(mu_);
  int registrations_ GUARDED_BY(mu_) = 0;
  bool said_exists_ GUARDED_BY(mu_) = false;
  // Declared last: its handlers use everything above.
  LiveServer server_;
};

}  // namespace vd::vdtest
