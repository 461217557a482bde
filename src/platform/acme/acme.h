// An ACME (RFC 8555) client: accounts, orders, authorizations, the dns-01
// and tls-alpn-01 challenges (RFC 8737), finalization, and renewal
// information with the "replaces" hint (RFC 9773).
//
//   acme::Client c(account_key);              // P-256: requests are JWS ES256
//   c.DirectoryURL = url;                     // empty: the production directory
//   Result<acme::Account> a = c.GetReg(ctx);  // ErrNoAccount: register
//   Result<acme::Order> o = c.AuthorizeOrder(ctx, {{"dns", "a.example"}});
//   ...
//
// Every signed request carries a fresh nonce: nonces come from each answer's
// Replay-Nonce and, when none is kept, from the directory's newNonce; a
// "badNonce" refusal is retried with the nonce it carries, up to a few
// times. Polling waits as the authority's Retry-After says (1 s to 10 s
// without one), on the client's clock, and ends with the context. An
// authority's refusal is a Problem error (find it with As) that keeps the
// HTTP status and the Retry-After delay.
//
// A Client is configured before use and then safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/context/context.h"
#include "platform/crypto/signing.h"
#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/json/record.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"
#include "platform/tls/cert.h"

namespace vd::platform::acme {

// The public authority's production directory, the default.
inline constexpr std::string_view kProductionDirectoryURL = "https://acme-v02.api.letsencrypt.org/directory";

// The problem types this client tells apart.
inline constexpr std::string_view kProblemBadNonce = "urn:ietf:params:acme:error:badNonce";
inline constexpr std::string_view kProblemAccountDoesNotExist = "urn:ietf:params:acme:error:accountDoesNotExist";
inline constexpr std::string_view kProblemRateLimited = "urn:ietf:params:acme:error:rateLimited";

// GetReg: the authority has no account for the key.
extern const Error ErrNoAccount;
// Register: the key already has an account (look it up with GetReg).
extern const Error ErrAccountAlreadyExists;

// An authority's problem document (RFC 7807) with the answer's HTTP status
// and Retry-After delay (zero without one).
class Problem final : public ErrorNode {
 public:
  std::string Type{};
  std::string Detail{};
  int HTTPStatus = 0;
  Duration RetryAfter{};
  std::string Instance{};
  std::string Message() const override;
};

// An order that ended invalid while waited for; its status text and the
// order's own problem, if any.
class OrderError final : public ErrorNode {
 public:
  std::string OrderURL{};
  std::string Status{};
  std::string ProblemText{};
  std::string Message() const override;
};

struct Account {
  std::string URI{};  // the account URL (the "kid" of later requests)
  std::string Status{};
  std::vector<std::string> Contact{};
  std::string OrdersURL{};
  VD_JSON_RECORD(Account, (URI, OmitEmpty), (Status, "status", OmitEmpty), (Contact, "contact", OmitEmpty),
                 (OrdersURL, "orders", OmitEmpty))
};

struct AuthzID {
  std::string Type{};
  std::string Value{};
  VD_JSON_RECORD(AuthzID, (Type, "type"), (Value, "value"))
};

struct Order {
  std::string URI{};
  std::string Status{};
  Time Expires{};
  std::vector<AuthzID> Identifiers{};
  std::vector<std::string> AuthzURLs{};
  std::string FinalizeURL{};
  std::string CertURL{};
  std::string Replaces{};
  VD_JSON_RECORD(Order, (URI, OmitEmpty), (Status, "status", OmitEmpty), (Expires, "expires", OmitZero),
                 (Identifiers, "identifiers", OmitEmpty), (AuthzURLs, "authorizations", OmitEmpty),
                 (FinalizeURL, "finalize", OmitEmpty), (CertURL, "certificate", OmitEmpty),
                 (Replaces, "replaces", OmitEmpty))
};

// A problem document as records carry it.
struct ProblemDoc {
  std::string Type{};
  std::string Detail{};
  int Status = 0;
  VD_JSON_RECORD(ProblemDoc, (Type, "type", OmitEmpty), (Detail, "detail", OmitEmpty), (Status, "status", OmitEmpty))
};

struct Challenge {
  std::string Type{};
  std::string URI{};
  std::string Token{};
  std::string Status{};
  std::optional<ProblemDoc> Error{};  // why it failed
  VD_JSON_RECORD(Challenge, (Type, "type"), (URI, "url"), (Token, "token", OmitEmpty), (Status, "status", OmitEmpty),
                 (Error, "error", OmitEmpty))
};

struct Authorization {
  std::string URI{};
  std::string Status{};
  AuthzID Identifier{};
  bool Wildcard = false;
  std::vector<Challenge> Challenges{};
  VD_JSON_RECORD(Authorization, (URI, OmitEmpty), (Status, "status", OmitEmpty), (Identifier, "identifier"),
                 (Wildcard, "wildcard", OmitEmpty), (Challenges, "challenges", OmitEmpty))
};

// The suggested renewal window of a certificate.
struct RenewalInfo {
  Time SuggestedWindowStart{};
  Time SuggestedWindowEnd{};
  std::string ExplanationURL{};
  VD_JSON_RECORD(RenewalInfo, (SuggestedWindowStart), (SuggestedWindowEnd), (ExplanationURL, OmitEmpty))
};

// The certificate identifier of renewal information: the leaf's authority
// key identifier and serial, each base64url without padding, joined by ".".
Result<std::string> CertificateID(std::string_view leaf_der);

// Whether err is, or wraps, a rate-limit problem (its type compared without
// regard to case); retry_after, when given, receives the problem's delay.
bool IsRateLimited(const Error& err, Duration* retry_after = nullptr);

class Client {
 public:
  // key: the account key (P-256); requests are JWS ES256.
  explicit Client(crypto::SigningKey key);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before use.
  const crypto::SigningKey Key;
  std::string DirectoryURL{};  // empty: kProductionDirectoryURL
  std::string UserAgent{};
  // Roots (PEM) trusted besides the machine's, for the authority's server.
  std::string ExtraRootsPEM{};
  // The HTTP exchange; unset: a client of this Client's own transport.
  http::DoFunc HTTPDo;
  // The clock of polling waits; null: the real one.
  const Clock* clock = nullptr;

  Result<Account> GetReg(const Context& ctx);
  // Registers the key; accept_tos agrees to the authority's terms.
  Result<Account> Register(const Context& ctx, const Account& acct, bool accept_tos);
  // A new order for ids; replaces names the certificate it renews (its DER).
  Result<Order> AuthorizeOrder(const Context& ctx, const std::vector<AuthzID>& ids,
                               const std::string* replaces_leaf_der = nullptr);
  Result<Authorization> GetAuthorization(const Context& ctx, const std::string& url);
  Result<Challenge> Accept(const Context& ctx, const Challenge& chal);
  // Polls until valid; an error once invalid or when ctx ends.
  Result<Authorization> WaitAuthorization(const Context& ctx, const std::string& url);
  // Polls until "ready" or "valid"; an OrderError once invalid.
  Result<Order> WaitOrder(const Context& ctx, const std::string& url);
  // Finalizes with the request (DER), waits for the certificate, and gives
  // its chain (DER, leaf first; the leaf alone without bundle).
  Result<std::vector<std::string>> CreateOrderCert(const Context& ctx, const std::string& finalize_url,
                                                   std::string_view csr_der, bool bundle);
  Result<RenewalInfo> FetchRenewalInfo(const Context& ctx, std::string_view leaf_der);

  // The key authorization of a token ("token.thumbprint").
  Result<std::string> KeyAuthorization(std::string_view token) const;
  // dns-01's TXT value: base64url of the key authorization's SHA-256.
  Result<std::string> DNS01ChallengeRecord(std::string_view token) const;
  // tls-alpn-01's certificate for domain.
  Result<tls::Certificate> TLSALPN01ChallengeCert(std::string_view token, const std::string& domain) const;

  struct Directory;

 private:
  struct Answer {
    int status = 0;
    http::Header header;
    std::string body;
  };
  Result<Directory> discover(const Context& ctx);
  Result<std::string> nonce(const Context& ctx, const std::string& new_nonce_url);
  void keepNonce(const http::Header& h);
  // A signed POST (payload nullopt: POST-as-GET), retried on badNonce; an
  // answer outside 2xx is a Problem.
  Result<Answer> post(const Context& ctx, const std::string& url, const std::optional<std::string>& payload,
                      bool use_jwk, std::string_view accept = {});
  Result<Answer> get(const Context& ctx, const std::string& url);
  Result<Answer> exchange(const Context& ctx, http::Request& req);
  Error sleep(const Context& ctx, Duration d);
  Time now() const;
  // The account URL, looked up once when no GetReg or Register gave it.
  Result<std::string> kid(const Context& ctx);
  http::DoFunc httpDo();
  // Polls url until done says so; done gives an error to end with, or sets
  // *finished.
  template <class T, class Done>
  Result<T> poll(const Context& ctx, const std::string& url, Done done);

  Mutex mu_;
  std::unique_ptr<http::Transport> transport_ GUARDED_BY(mu_);
  std::unique_ptr<http::Client> http_client_ GUARDED_BY(mu_);
  std::unique_ptr<Directory> dir_ GUARDED_BY(mu_);
  std::vector<std::string> nonces_ GUARDED_BY(mu_);
  std::string kid_ GUARDED_BY(mu_);
};

// The signed request body (flattened JWS JSON) that Client sends: ES256
// over key, with "jwk" when kid is empty, else "kid"; payload nullopt gives
// the empty payload of POST-as-GET.
Result<std::string> SignJWS(const crypto::SigningKey& key, std::string_view kid, std::string_view nonce,
                            std::string_view url, const std::optional<std::string>& payload);
// The key's JWK thumbprint (RFC 7638), base64url.
Result<std::string> JWKThumbprint(const crypto::SigningKey& key);

}  // namespace vd::platform::acme
