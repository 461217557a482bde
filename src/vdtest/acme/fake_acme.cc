/*
 * Answers ACME requests from memory: one handler takes each request, and every reply is computed
 * under a single mutex. The directory, nonce and renewal-information paths are served unsigned;
 * everything else must be a POST that passes the JWS, nonce and account checks in turn before its
 * path is looked at. A client then goes from account to order, to authorizations and challenges,
 * to finalize and the certificate. Orders and authorizations are named in URLs by their position
 * in the vectors, so entries are appended and not removed. State moves on only when a request
 * touches it: there are no timers.
 */
#include "vdtest/acme/fake_acme.h"

#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/json/record.h"

namespace vd::vdtest {

namespace http = platform::http;
namespace json = platform::json;
namespace enc = platform::encoding;
using platform::Sprintf;

namespace {

// All three fields arrive base64url encoded; handle() decodes the first two with unb64 and asks of
// the signature only that it is not empty.
struct JWSBody {
  std::string Protected, Payload, Signature;
  VD_JSON_RECORD(JWSBody, (Protected, "protected"), (Payload, "payload"), (Signature, "signature"))
};
struct JWK {
  std::string Kty, Crv, X, Y;
  VD_JSON_RECORD(JWK, (Kty, "kty"), (Crv, "crv"), (X, "x"), (Y, "y"))
};
// Jwk is optional so that a missing key can be told from an empty one; a missing kid is just an
// empty string.
struct Protected {
  std::string Alg, Nonce, URL, Kid;
  std::optional<JWK> Jwk;
  VD_JSON_RECORD(Protected, (Alg, "alg"), (Nonce, "nonce"), (URL, "url"), (Kid, "kid", OmitEmpty),
                 (Jwk, "jwk", OmitEmpty))
};
struct NewAccount {
  bool OnlyReturnExisting = false;
  bool TermsOfServiceAgreed = false;
  VD_JSON_RECORD(NewAccount, (OnlyReturnExisting, "onlyReturnExisting", OmitEmpty),
                 (TermsOfServiceAgreed, "termsOfServiceAgreed", OmitEmpty))
};
struct Ident {
  std::string Type, Value;
  VD_JSON_RECORD(Ident, (Type, "type"), (Value, "value"))
};
struct NewOrder {
  std::vector<Ident> Identifiers;
  std::string Replaces;
  VD_JSON_RECORD(NewOrder, (Identifiers, "identifiers"), (Replaces, "replaces", OmitEmpty))
};
struct Finalize {
  std::string CSR;
  VD_JSON_RECORD(Finalize, (CSR, "csr"))
};

// Input that does not decode gives an empty string, so callers see it as an empty payload or
// header rather than as an error.
std::string unb64(const std::string& s) {
  auto r = enc::Base64Decode(enc::kRawURLEncoding, s);
  return r ? std::string(r->begin(), r->end()) : std::string();
}

// type is only the last part of the error URN. detail is marshalled to a quoted JSON string, which
// is why its %s has no quotes of its own. Headers such as Retry-After or Location must be set
// before the call, since it writes the status.
void problem(http::ResponseWriter& w, int status, const std::string& type, const std::string& detail) {
  w.Header().Set("Content-Type", "application/problem+json");
  w.WriteHeader(status);
  w.Write(Sprintf(R"({"type":"urn:ietf:params:acme:error:%s","detail":%s,"status":%d})", type,
                  json::Marshal(detail), status));
}

}  // namespace

FakeACME::FakeACME(Options opts) : opts_(std::move(opts)), ca_("fake acme root") {
  // The handler is in place before Start, so the first connection already finds it.
  server_.srv.handler = [this](http::ResponseWriter& w, http::Request& r) { handle(w, r); };
  platform::tls::Config cfg;
  cfg.certificates = {ca_.Issue({"127.0.0.1", "localhost"}).cert};
  server_.Start(cfg);
}

FakeACME::~FakeACME() = default;

std::string FakeACME::DirectoryURL() const { return server_.URL("/dir"); }

// Returns copies, so a test can look at them while requests go on. Orders refused for rate limits
// or for their "replaces" are included.
std::vector<FakeACME::OrderSeen> FakeACME::Orders() {
  platform::MutexLock lock(mu_);
  std::vector<OrderSeen> out;
  for (const OrderState& o : orders_) out.push_back(o.seen);
  return out;
}
std::vector<std::string> FakeACME::RenewalInfoAsked() {
  platform::MutexLock lock(mu_);
  return ari_asked_;
}
std::vector<std::string> FakeACME::Faults() {
  platform::MutexLock lock(mu_);
  return faults_;
}
int FakeACME::Registrations() {
  platform::MutexLock lock(mu_);
  return registrations_;
}
int FakeACME::NoncesRefused() {
  platform::MutexLock lock(mu_);
  return refused_;
}
// handle() reads opts_ under the same lock, so a change applies from the next request and not
// halfway through one.
void FakeACME::SetRateLimited(bool on) {
  platform::MutexLock lock(mu_);
  opts_.rate_limit_orders = on;
}

// The lock is held until the reply is written, so requests are handled one at a time and
// references into orders_ and authzs_ stay good within a branch. The two lambdas that touch
// guarded members opt out of the thread safety analysis but run only here, with the lock held.
void FakeACME::handle(http::ResponseWriter& w, http::Request& r) {
  const std::string path = r.url.path;
  const std::string base = server_.URL("");
  platform::MutexLock lock(mu_);
  // Sets a header, so it has to run before a status or body is written. The counter is raised
  // first: the first nonce is nonce-1.
  auto fresh_nonce = [&]() NO_THREAD_SAFETY_ANALYSIS {
    std::string n = "nonce-" + std::to_string(++next_nonce_);
    nonces_.insert(n);
    w.Header().Set("Replay-Nonce", n);
  };
  if (path == "/dir") {
    std::string ari = opts_.renewal_info ? R"(,"renewalInfo":")" + base + R"(/renewal-info")" : "";
    w.Header().Set("Content-Type", "application/json");
    w.Write(R"({"newNonce":")" + base + R"(/nonce","newAccount":")" + base + R"(/new-account","newOrder":")" + base +
            R"(/new-order")" + ari + "}");
    return;
  }
  if (path == "/nonce") {
    fresh_nonce();
    w.WriteHeader(r.method == "HEAD" ? 200 : 204);
    return;
  }
  if (path.starts_with("/renewal-info/")) {
    // Keeps what follows the prefix, as sent, for RenewalInfoAsked(); the window in the answer is
    // the same for every certificate.
    ari_asked_.push_back(path.substr(std::string("/renewal-info/").size()));
    w.Header().Set("Content-Type", "application/json");
    w.Write(R"({"suggestedWindow":{"start":")" + platform::FormatRFC3339(opts_.window_start) + R"(","end":")" +
            platform::FormatRFC3339(opts_.window_end) + R"("}})");
    return;
  }
  if (r.method != "POST") {
    faults_.push_back(r.method + " " + path);
    problem(w, 405, "malformed", "POST only");
    return;
  }
  // Every POST: a JWS with a fresh nonce of ours and its own URL.
  auto raw = http::ReadAll(*r.body, 1 << 20);
  JWSBody jws;
  Protected prot;
  // Issued before any check, so that a refusal also carries a nonce the client can retry with.
  fresh_nonce();
  // The order matters: the protected header can only be decoded once the outer object has been
  // parsed. Unmarshal returns an error, so a true value means failure.
  if (!raw || json::Unmarshal(*raw, jws) || json::Unmarshal(unb64(jws.Protected), prot) || prot.Alg != "ES256" ||
      jws.Signature.empty()) {
    faults_.push_back("malformed JWS at " + path);
    problem(w, 400, "malformed", "not a JWS");
    return;
  }
  // A wrong content type or URL is only recorded; the request still goes on.
  if (r.header.Get("Content-Type") != "application/jose+json") faults_.push_back("content type at " + path);
  if (prot.URL != base + path) faults_.push_back("url " + prot.URL + " at " + path);
  // Erasing is both the check and the use: a nonce sent a second time is no longer in the set and
  // is refused.
  if (!nonces_.erase(prot.Nonce)) {
    faults_.push_back("unknown nonce " + prot.Nonce);
    problem(w, 400, "badNonce", "unknown nonce");
    return;
  }
  // The nonce is already spent here, so the client has to take the new one from the reply. With
  // refuse_nonces at 2, the first two POSTs that get this far fail and the third passes.
  if (refused_ < opts_.refuse_nonces) {
    ++refused_;
    problem(w, 400, "badNonce", "refused for the test");
    return;
  }
  const std::string payload = unb64(jws.Payload);
  if (path == "/new-account") {
    if (!prot.Jwk || prot.Jwk->Crv != "P-256" || !prot.Kid.empty()) {
      faults_.push_back("new-account without jwk");
      problem(w, 400, "malformed", "jwk wanted");
      return;
    }
    NewAccount na;
    (void)json::Unmarshal(payload, na);
    // Accounts are looked up by the x coordinate of their key, so the same key finds the same
    // account URL again.
    auto it = accounts_.find(prot.Jwk->X);
    if (na.OnlyReturnExisting) {
      if (it == accounts_.end()) {
        problem(w, 400, "accountDoesNotExist", "no account for this key");
        return;
      }
      w.Header().Set("Location", it->second);
      w.Write(R"({"status":"valid"})");
      return;
    }
    if (!na.TermsOfServiceAgreed) faults_.push_back("terms not agreed");
    if (it == accounts_.end()) {
      it = accounts_.emplace(prot.Jwk->X, base + "/acct/" + std::to_string(accounts_.size() + 1)).first;
      ++registrations_;
      // With register_says_exists the account is stored and counted as usual, but the reply falls
      // through to the 200 below. said_exists_ is set there, also by a repeated registration, and
      // from then on new keys get 201.
      if (!(opts_.register_says_exists && !said_exists_)) {
        w.Header().Set("Location", it->second);
        w.WriteHeader(201);
        w.Write(R"({"status":"valid"})");
        return;
      }
    }
    said_exists_ = true;
    w.Header().Set("Location", it->second);
    w.Write(R"({"status":"valid"})");
    return;
  }
  // Everything else is signed by a known account.
  bool known = false;
  // The kid is the account URL, which is the map's value and not its key, hence the scan.
  for (const auto& [x, url] : accounts_) known = known || url == prot.Kid;
  if (!known || prot.Jwk) {
    faults_.push_back("kid " + prot.Kid + " at " + path);
    problem(w, 400, "accountDoesNotExist", "unknown kid");
    return;
  }
  // Also moves the order on: a pending order turns invalid if one of its authorizations is
  // invalid, or ready once all are valid. With one valid and one processing it stays pending.
  // Other statuses are left alone, so a finished order does not go back.
  auto order_json = [&](size_t i) NO_THREAD_SAFETY_ANALYSIS {
    OrderState& o = orders_[i];
    bool all_valid = true, any_invalid = false;
    for (int a : o.authzs) {
      all_valid = all_valid && authzs_[a].status == "valid";
      any_invalid = any_invalid || authzs_[a].status == "invalid";
    }
    if (o.status == "pending" && any_invalid) o.status = "invalid";
    if (o.status == "pending" && all_valid) o.status = "ready";
    std::string authz;
    for (int a : o.authzs) authz += (authz.empty() ? "\"" : ",\"") + base + "/authz/" + std::to_string(a) + "\"";
    std::string s = R"({"status":")" + o.status + R"(","authorizations":[)" + authz + R"(],"finalize":")" + base +
                    "/finalize/" + std::to_string(i) + "\"";
    if (o.status == "valid") s += R"(,"certificate":")" + base + "/cert/" + std::to_string(i) + "\"";
    return s + "}";
  };
  // Gives the index after prefix, or nothing if the path differs or the index is out of range; the
  // request then falls through to the 404 at the end. The leading "0" lets an empty tail parse
  // where stoul would throw, and does not change a number: "07" is 7.
  auto index_after = [&](std::string_view prefix, size_t limit) -> std::optional<size_t> {
    if (!path.starts_with(prefix)) return std::nullopt;
    size_t i = std::stoul("0" + path.substr(prefix.size()));
    if (i >= limit) return std::nullopt;
    return i;
  };
  if (path == "/new-order") {
    NewOrder no;
    if (json::Unmarshal(payload, no) || no.Identifiers.empty()) {
      problem(w, 400, "malformed", "identifiers wanted");
      return;
    }
    OrderState o;
    for (const Ident& id : no.Identifiers) o.seen.identifiers.push_back(id.Type + ":" + id.Value);
    o.seen.replaces = no.Replaces;
    if (opts_.rate_limit_orders) {
      // A refused order is stored too, without authorizations, and takes up an index: if the first
      // order is refused, the next one accepted is /order/1.
      orders_.push_back(o);
      if (!opts_.rate_limit_retry_after.empty()) w.Header().Set("Retry-After", opts_.rate_limit_retry_after);
      problem(w, 429, "rateLimited", "too many certificates issued for this name");
      return;
    }
    if (!no.Replaces.empty() && opts_.refuse_replaces_status != 0) {
      orders_.push_back(o);
      problem(w, opts_.refuse_replaces_status, opts_.refuse_replaces_status == 429 ? "rateLimited" : "malformed",
              "replaces refused for the test");
      return;
    }
    for (const Ident& id : no.Identifiers) {
      Authz a;
      // For "*.example.com" the authorization names "example.com" and sets the wildcard flag.
      a.wildcard = id.Value.starts_with("*.");
      a.identifier = a.wildcard ? id.Value.substr(2) : id.Value;
      for (const std::string& t : opts_.challenge_types) {
        a.challenges.emplace_back(t, "token-" + std::to_string(authzs_.size()) + "-" + t);
      }
      // Taken before the push, so it is the index the authorization is about to get, the same
      // number its tokens carry.
      o.authzs.push_back(static_cast<int>(authzs_.size()));
      authzs_.push_back(std::move(a));
    }
    orders_.push_back(std::move(o));
    w.Header().Set("Location", base + "/order/" + std::to_string(orders_.size() - 1));
    w.WriteHeader(201);
    w.Write(order_json(orders_.size() - 1));
    return;
  }
  if (auto i = index_after("/order/", orders_.size())) {
    w.Write(order_json(*i));
    return;
  }
  if (auto i = index_after("/authz/", authzs_.size())) {
    Authz& a = authzs_[*i];
    // Polling is what settles an answered authorization. With pending_polls at 2, two polls say
    // pending with Retry-After and the third says valid; a negative value makes the first poll say
    // invalid.
    if (a.status == "processing") {
      if (a.polls_left > 0) {
        --a.polls_left;
        w.Header().Set("Retry-After", "1");
      } else {
        a.status = opts_.pending_polls < 0 ? "invalid" : "valid";
      }
    }
    std::string chals;
    for (size_t c = 0; c < a.challenges.size(); ++c) {
      chals += (chals.empty() ? "" : ",") + std::string(R"({"type":")") + a.challenges[c].first + R"(","url":")" +
               base + "/chal/" + std::to_string(*i) + "/" + std::to_string(c) + R"(","token":")" +
               a.challenges[c].second + "\"";
      if (a.status == "invalid") chals += R"(,"error":{"type":"urn:ietf:params:acme:error:unauthorized","detail":"no answer"})";
      chals += "}";
    }
    // "processing" is kept for the challenge; the authorization itself shows as pending meanwhile.
    const std::string status = a.status == "processing" ? "pending" : a.status;
    w.Write(R"({"status":")" + status + R"(","identifier":{"type":"dns","value":")" + a.identifier + "\"}" +
            (a.wildcard ? R"(,"wildcard":true)" : "") + R"(,"challenges":[)" + chals + "]}");
    return;
  }
  if (path.starts_with("/chal/")) {
    // The path is /chal/<authorization>/<challenge>, and 6 is the length of "/chal/". For
    // "/chal/3/1" the slash is at 7 and the authorization is 3. The challenge number is not read:
    // answering one starts the whole authorization.
    size_t slash = path.find('/', 6);
    size_t ai = std::stoul("0" + path.substr(6, slash - 6));
    if (ai >= authzs_.size() || payload != "{}") {
      problem(w, 400, "malformed", "no such challenge or not {}");
      return;
    }
    Authz& a = authzs_[ai];
    // Only the first answer counts; a repeated one does not restart the polls or reopen a settled
    // authorization.
    if (a.status == "pending") {
      a.status = "processing";
      a.polls_left = opts_.pending_polls < 0 ? 0 : opts_.pending_polls;
    }
    w.Write(R"({"type":"dns-01","url":")" + base + path + R"(","status":"processing"})");
    return;
  }
  if (auto i = index_after("/finalize/", orders_.size())) {
    OrderState& o = orders_[*i];
    (void)order_json(*i);
    Finalize f;
    if (o.status != "ready" || json::Unmarshal(payload, f) || f.CSR.empty()) {
      problem(w, 403, "orderNotReady", "order is " + o.status);
      return;
    }
    std::vector<std::string> names;
    // Drops the type: "dns:example.com" becomes "example.com".
    for (const std::string& id : o.seen.identifiers) names.push_back(id.substr(id.find(':') + 1));
    // The certificate is stored before the status turns valid, and the reply below then includes
    // its URL. A second finalize is refused, as the order is no longer ready.
    o.cert_pem = ca_.IssueForRequest(unb64(f.CSR), names);
    o.status = "valid";
    w.Header().Set("Location", base + "/order/" + std::to_string(*i));
    w.Write(order_json(*i));
    return;
  }
  if (auto i = index_after("/cert/", orders_.size())) {
    w.Header().Set("Content-Type", "application/pem-certificate-chain");
    w.Write(orders_[*i].cert_pem);
    return;
  }
  // Also reached by order, authorization and certificate numbers that are out of range.
  faults_.push_back("unknown path " + path);
  problem(w, 404, "malformed", "no such resource");
}

}  // namespace vd::vdtest
