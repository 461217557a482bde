/*
 * Runs the client side of ACME (RFC 8555), from the authority's directory and the account to the
 * finished certificate chain and its renewal window. Signed calls go through post, which combines
 * discover, kid and nonce and sends with exchange; plain reads go through get. The directory,
 * account URL, spare nonces and HTTP client are cached under mu_, which is not held during
 * requests. An order goes through AuthorizeOrder, Accept, WaitAuthorization and then
 * CreateOrderCert with the order's finalize URL.
 */
#include "platform/acme/acme.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/chan/select.h"
#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/strings/strings.h"
#include "platform/timer/timer.h"

namespace vd::platform::acme {

namespace enc = platform::encoding;

// GetReg and Register return these values themselves, not wrapped, in place of the authority's
// answer.
const Error ErrNoAccount = NewError("acme: account does not exist");
const Error ErrAccountAlreadyExists = NewError("acme: account already exists");

namespace {

// badNonce refusals retried per request; the authority may refuse any nonce.
constexpr int kNonceAttempts = 5;
// Answers are small documents and certificate chains.
constexpr size_t kMaxAnswer = 1 << 20;
// Polling without Retry-After starts at 1 s and doubles to 10 s; a
// Retry-After longer than a minute is held to one.
constexpr Duration kPollMin = Second;
constexpr Duration kPollMax = 10 * Second;
constexpr Duration kRetryAfterCap = 60 * Second;

// The record macro ties each field to its JSON name. RenewalInfo may be missing from a directory;
// discover insists on the other three.
struct DirectoryDoc {
  std::string NewNonce, NewAccount, NewOrder, RenewalInfo;
  VD_JSON_RECORD(DirectoryDoc, (NewNonce, "newNonce"), (NewAccount, "newAccount"), (NewOrder, "newOrder"),
                 (RenewalInfo, "renewalInfo", OmitEmpty))
};

// Serves both account calls. OmitEmpty drops false and empty fields, so a lookup sends
// onlyReturnExisting alone and a registration does not mention it.
struct NewAccountReq {
  std::vector<std::string> Contact;
  bool TermsOfServiceAgreed = false;
  bool OnlyReturnExisting = false;
  VD_JSON_RECORD(NewAccountReq, (Contact, "contact", OmitEmpty), (TermsOfServiceAgreed, "termsOfServiceAgreed", OmitEmpty),
                 (OnlyReturnExisting, "onlyReturnExisting", OmitEmpty))
};

struct NewOrderReq {
  std::vector<AuthzID> Identifiers;
  std::string Replaces;
  VD_JSON_RECORD(NewOrderReq, (Identifiers, "identifiers"), (Replaces, "replaces", OmitEmpty))
};

struct FinalizeReq {
  std::string CSR;
  VD_JSON_RECORD(FinalizeReq, (CSR, "csr"))
};

struct OrderDoc {
  std::string Status;
  std::vector<AuthzID> Identifiers;
  std::vector<std::string> Authorizations;
  std::string Finalize, Certificate, Replaces;
  std::optional<ProblemDoc> Error;
  VD_JSON_RECORD(OrderDoc, (Status, "status"), (Identifiers, "identifiers", OmitEmpty),
                 (Authorizations, "authorizations", OmitEmpty), (Finalize, "finalize", OmitEmpty),
                 (Certificate, "certificate", OmitEmpty), (Replaces, "replaces", OmitEmpty), (Error, "error", OmitEmpty))
};

struct WindowDoc {
  std::string Start, End;
  VD_JSON_RECORD(WindowDoc, (Start, "start"), (End, "end"))
};
struct RenewalInfoDoc {
  WindowDoc SuggestedWindow;
  std::string ExplanationURL;
  VD_JSON_RECORD(RenewalInfoDoc, (SuggestedWindow, "suggestedWindow"), (ExplanationURL, "explanationURL", OmitEmpty))
};

// The URL is passed in because OrderDoc has no field for it. The document's error is not carried
// over; WaitOrder reads it from the OrderDoc when the order has failed.
Order toOrder(OrderDoc d, std::string uri) {
  Order o;
  o.URI = std::move(uri);
  o.Status = std::move(d.Status);
  o.Identifiers = std::move(d.Identifiers);
  o.AuthzURLs = std::move(d.Authorizations);
  o.FinalizeURL = std::move(d.Finalize);
  o.CertURL = std::move(d.Certificate);
  o.Replaces = std::move(d.Replaces);
  return o;
}

// Retry-After as seconds or as an HTTP date; zero when absent or unreadable.
Duration parseRetryAfter(const http::Header& h, Time now) {
  const std::string v = h.Get("Retry-After");
  if (v.empty()) return Duration();
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // The number counts just when it fills the whole value: "120" gives two minutes, "0" and
  // negative numbers give zero, and anything else goes on to the date form.
  if (ec == std::errc() && end == v.data() + v.size()) return secs > 0 ? secs * Second : Duration();
  // The date form ("Wed, 21 Oct 2026 07:28:00 GMT").
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char mon[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  // The weekday is skipped unread, and %3s leaves room in mon for the terminating null. Six fields
  // must be read, so other date layouts give zero.
  if (sscanf(v.c_str(), "%*3s, %d %3s %d %d:%d:%d GMT", &day, mon, &year, &hh, &mm, &ss) != 6) return Duration();
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(mon) == kMonths[i]) month = i + 1;
  }
  if (month == 0) return Duration();
  Duration d = Time::Date(year, month, day, hh, mm, ss).Sub(now);
  // At 07:27:30 on that day the date above gives 30 s; a date already past gives zero, which poll
  // takes as no hint.
  return d > Duration() ? d : Duration();
}

// Turns a refusal into a Problem, whatever its body. Unmarshal returns an error, so ! means
// success; a body that is not JSON, such as an HTML page, leaves Type empty and puts its first 256
// bytes in Detail.
Error problemOf(int status, const http::Header& h, const std::string& body, Time now) {
  auto p = std::make_shared<Problem>();
  p->HTTPStatus = status;
  p->RetryAfter = parseRetryAfter(h, now);
  ProblemDoc doc;
  if (!body.empty() && !json::Unmarshal(body, doc)) {
    p->Type = doc.Type;
    p->Detail = doc.Detail;
  }
  if (p->Detail.empty()) p->Detail = body.substr(0, 256);
  return Error(std::move(p));
}

// The CERTIFICATE blocks of a PEM chain, as DER.
Result<std::vector<std::string>> pemChain(std::string_view pem) {
  std::vector<std::string> out;
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  // Text between blocks is skipped. Each pass cuts out one block with both markers for DecodePEM
  // and resumes the search behind it.
  for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    size_t end = pem.find(kEnd, at);
    if (end == std::string_view::npos) return NewError("acme: truncated certificate chain");
    end += kEnd.size();
    Result<crypto::PemBlock> b = crypto::DecodePEM(pem.substr(at, end - at));
    if (!b) return Errorf("acme: certificate chain: %w", b.error());
    out.emplace_back(b->bytes.begin(), b->bytes.end());
    at = end;
  }
  // A successful result therefore holds at least one certificate, which CreateOrderCert relies on
  // when it keeps the first.
  if (out.empty()) return NewError("acme: no certificate in the authority's answer");
  return out;
}

}  // namespace

struct Client::Directory {
  DirectoryDoc doc;
};

std::string Problem::Message() const {
  std::string m = Sprintf("%d %s: %s", HTTPStatus, Type, Detail);
  return m;
}

std::string OrderError::Message() const {
  std::string m = Sprintf("acme: order %s status: %s", OrderURL, Status);
  if (!ProblemText.empty()) m += ": " + ProblemText;
  return m;
}

// Stops at the first rate-limit problem found. retry_after may be null and is written just on a
// match; it becomes zero when the authority sent no usable Retry-After.
bool IsRateLimited(const Error& err, Duration* retry_after) {
  // Walk the whole chain: a wrapper may hold several causes.
  std::vector<Error> todo{err};
  while (!todo.empty()) {
    Error e = std::move(todo.back());
    todo.pop_back();
    if (!e) continue;
    if (auto* p = dynamic_cast<const Problem*>(e.node()); p && strings::EqualFold(p->Type, kProblemRateLimited)) {
      if (retry_after) *retry_after = p->RetryAfter;
      return true;
    }
    for (Error& c : e.Unwrap()) todo.push_back(std::move(c));
  }
  return false;
}

Client::Client(crypto::SigningKey key) : Key(std::move(key)) {}
// Defined here, where Directory is complete, because destroying dir_ needs its full type.
Client::~Client() = default;

Time Client::now() const { return clock ? clock->Now() : Time::Now(); }

// Returns an empty error after d, or the context's error when ctx ends first. With clock set, the
// wait runs on that clock. The timer is stopped on the early way out, since nobody will receive
// from it.
Error Client::sleep(const Context& ctx, Duration d) {
  auto [timer, fired] = clock ? clock->NewTimer(d) : timer::NewTimer(d);
  bool ended = false;
  Select(OnRecv(fired), OnEvent(ctx.Done(), [&] { ended = true; }));
  if (!ended) return {};
  timer->Stop();
  return ctx.Err();
}

http::DoFunc Client::httpDo() {
  if (HTTPDo) return HTTPDo;
  MutexLock lock(mu_);
  // Built once, on the first request, so a later change to ExtraRootsPEM has no effect. The client
  // works through a plain pointer to transport_, which is why both are kept as members.
  if (!http_client_) {
    transport_ = std::make_unique<http::Transport>();
    if (!ExtraRootsPEM.empty()) {
      tls::CertPool roots = tls::CertPool::System();
      // A malformed extra root leaves the machine's roots alone in force.
      (void)roots.AppendPEM(ExtraRootsPEM);
      transport_->tls_config.root_cas = roots;
    }
    http_client_ = std::make_unique<http::Client>(transport_.get());
    http_client_->timeout = 60 * Second;
  }
  // The returned function holds a plain pointer and must not outlive this Client.
  http::Client* c = http_client_.get();
  return [c](const Context& ctx, http::Request& req) { return c->Do(ctx, req); };
}

// Sends one request and reads the answer whole. A refusal is a normal Answer here; get and post
// check the status.
Result<Client::Answer> Client::exchange(const Context& ctx, http::Request& req) {
  if (!UserAgent.empty()) req.header.Set("User-Agent", UserAgent);
  Result<http::Response> resp = httpDo()(ctx, req);
  if (!resp) return resp.error();
  // The body is closed before this result is checked, so a failed read closes it too.
  Result<std::string> body = http::ReadAll(*resp->body, kMaxAnswer);
  (void)resp->body->Close();
  if (!body) return body.error();
  return Answer{.status = resp->status_code, .header = std::move(resp->header), .body = std::move(*body)};
}

Result<Client::Answer> Client::get(const Context& ctx, const std::string& url) {
  Result<http::Request> req = http::NewRequest("GET", url);
  if (!req) return req.error();
  Result<Answer> a = exchange(ctx, *req);
  if (!a) return a.error();
  keepNonce(a->header);
  if (a->status < 200 || a->status > 299) return problemOf(a->status, a->header, a->body, now());
  return a;
}

// Returns a copy, so callers read it without the lock. Two first calls at once may both fetch, and
// the later one replaces the stored copy. Failures are not stored, so the next call tries again.
Result<Client::Directory> Client::discover(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (dir_) return *dir_;
  }
  const std::string url = DirectoryURL.empty() ? std::string(kProductionDirectoryURL) : DirectoryURL;
  Result<Answer> a = get(ctx, url);
  if (!a) return Errorf("acme: directory %s: %w", url, a.error());
  Directory d;
  if (Error err = json::Unmarshal(a->body, d.doc)) return Errorf("acme: directory %s: %w", url, err);
  if (d.doc.NewNonce.empty() || d.doc.NewAccount.empty() || d.doc.NewOrder.empty()) {
    return Errorf("acme: directory %s lacks newNonce, newAccount or newOrder", url);
  }
  MutexLock lock(mu_);
  dir_ = std::make_unique<Directory>(d);
  return d;
}

// Appends at the back and drops from the front when 16 are held, while nonce takes from the back:
// the newest is used first and the oldest is dropped first.
void Client::keepNonce(const http::Header& h) {
  std::string n = h.Get("Replay-Nonce");
  if (n.empty()) return;
  MutexLock lock(mu_);
  // A handful is plenty; an unbounded pile would only go stale.
  if (nonces_.size() >= 16) nonces_.erase(nonces_.begin());
  nonces_.push_back(std::move(n));
}

Result<std::string> Client::nonce(const Context& ctx, const std::string& new_nonce_url) {
  {
    MutexLock lock(mu_);
    if (!nonces_.empty()) {
      std::string n = std::move(nonces_.back());
      // Removed as it is handed out: the authority accepts a nonce once, so two requests must not
      // share one.
      nonces_.pop_back();
      return n;
    }
  }
  Result<http::Request> req = http::NewRequest("HEAD", new_nonce_url);
  if (!req) return req.error();
  Result<Answer> a = exchange(ctx, *req);
  if (!a) return Errorf("acme: new nonce: %w", a.error());
  std::string n = a->header.Get("Replay-Nonce");
  if (n.empty()) return NewError("acme: the authority gave no nonce");
  return n;
}

// Gives the account URL that names our key in signed requests. On first need GetReg looks it up
// and stores it; without an account the error is ErrNoAccount. The lock is released first because
// GetReg takes it as well.
Result<std::string> Client::kid(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (!kid_.empty()) return kid_;
  }
  Result<Account> a = GetReg(ctx);
  if (!a) return a.error();
  return a->URI;
}

// Sends a JWS-signed POST. A payload of nullopt is RFC 8555's POST-as-GET, used to read a
// resource. With use_jwk the key ID stays empty; GetReg needs that because it is what finds the
// ID, and asking kid for it would lead back into GetReg.
Result<Client::Answer> Client::post(const Context& ctx, const std::string& url,
                                    const std::optional<std::string>& payload, bool use_jwk, std::string_view accept) {
  Result<Directory> d = discover(ctx);
  if (!d) return d.error();
  std::string key_id;
  if (!use_jwk) {
    Result<std::string> k = kid(ctx);
    if (!k) return k.error();
    key_id = std::move(*k);
  }
  Error last;
  for (int attempt = 0; attempt < kNonceAttempts; ++attempt) {
    if (Error err = ctx.Err()) return err;
    Result<std::string> n = nonce(ctx, d->doc.NewNonce);
    if (!n) return n.error();
    // Signed anew on each attempt, since the nonce is part of what is signed.
    Result<std::string> body = SignJWS(Key, key_id, *n, url, payload);
    if (!body) return body.error();
    Result<http::Request> req = http::NewRequest("POST", url, http::StringBody(std::move(*body)));
    if (!req) return req.error();
    req->header.Set("Content-Type", "application/jose+json");
    if (!accept.empty()) req->header.Set("Accept", std::string(accept));
    Result<Answer> a = exchange(ctx, *req);
    if (!a) return a.error();
    keepNonce(a->header);
    if (a->status >= 200 && a->status <= 299) return a;
    last = problemOf(a->status, a->header, a->body, now());
    // The refusal carries a fresh nonce (kept above): the retry uses it at
    // once, as a refused nonce says nothing about the server's load.
    auto* p = As<Problem>(last);
    // A badNonce refusal alone is worth another attempt; other refusals go to the caller at once,
    // and after five badNonce answers the last one does.
    if (p == nullptr || p->Type != kProblemBadNonce) return last;
  }
  return last;
}

Result<Account> Client::GetReg(const Context& ctx) {
  Result<Directory> d = discover(ctx);
  if (!d) return d.error();
  NewAccountReq req;
  req.OnlyReturnExisting = true;
  Result<Answer> a = post(ctx, d->doc.NewAccount, json::Marshal(req), true);
  if (!a) {
    if (auto* p = As<Problem>(a.error()); p && p->Type == kProblemAccountDoesNotExist) return ErrNoAccount;
    return a.error();
  }
  Account acct;
  if (Error err = json::Unmarshal(a->body, acct)) return Errorf("acme: account: %w", err);
  acct.URI = a->header.Get("Location");
  if (acct.URI.empty()) return NewError("acme: the account answer has no Location");
  MutexLock lock(mu_);
  kid_ = acct.URI;
  return acct;
}

// kid_ is not set when the key already has an account; the next request that needs it finds it
// through GetReg.
Result<Account> Client::Register(const Context& ctx, const Account& want, bool accept_tos) {
  Result<Directory> d = discover(ctx);
  if (!d) return d.error();
  NewAccountReq req;
  req.Contact = want.Contact;
  req.TermsOfServiceAgreed = accept_tos;
  Result<Answer> a = post(ctx, d->doc.NewAccount, json::Marshal(req), true);
  if (!a) return a.error();
  // 200 instead of 201: the key already had an account (RFC 8555 7.3.1).
  if (a->status == 200) return ErrAccountAlreadyExists;
  Account acct;
  if (Error err = json::Unmarshal(a->body, acct)) return Errorf("acme: account: %w", err);
  acct.URI = a->header.Get("Location");
  if (acct.URI.empty()) return NewError("acme: the account answer has no Location");
  MutexLock lock(mu_);
  kid_ = acct.URI;
  return acct;
}

Result<Order> Client::AuthorizeOrder(const Context& ctx, const std::vector<AuthzID>& ids,
                                     const std::string* replaces_leaf_der) {
  Result<Directory> d = discover(ctx);
  if (!d) return d.error();
  NewOrderReq req;
  req.Identifiers = ids;
  // Null leaves "replaces" out of the request; otherwise the order names the certificate it
  // replaces by the ID that CertificateID derives from the leaf.
  if (replaces_leaf_der != nullptr) {
    Result<std::string> id = CertificateID(*replaces_leaf_der);
    if (!id) return id.error();
    req.Replaces = std::move(*id);
  }
  Result<Answer> a = post(ctx, d->doc.NewOrder, json::Marshal(req), false);
  if (!a) return a.error();
  OrderDoc doc;
  if (Error err = json::Unmarshal(a->body, doc)) return Errorf("acme: order: %w", err);
  std::string uri = a->header.Get("Location");
  if (uri.empty()) return NewError("acme: the order answer has no Location");
  return toOrder(std::move(doc), std::move(uri));
}

Result<Authorization> Client::GetAuthorization(const Context& ctx, const std::string& url) {
  Result<Answer> a = post(ctx, url, std::nullopt, false);
  if (!a) return a.error();
  Authorization az;
  if (Error err = json::Unmarshal(a->body, az)) return Errorf("acme: authorization: %w", err);
  az.URI = url;
  return az;
}

Result<Challenge> Client::Accept(const Context& ctx, const Challenge& chal) {
  // The empty object is what tells the authority to start checking; nullopt would just read the
  // challenge.
  Result<Answer> a = post(ctx, chal.URI, std::string("{}"), false);
  if (!a) return a.error();
  Challenge c;
  if (Error err = json::Unmarshal(a->body, c)) return Errorf("acme: challenge: %w", err);
  return c;
}

// Reads url until done is satisfied. done ends the loop by returning an error or by setting
// *finished; any other value is dropped and the URL is read again. There is no limit on rounds, so
// ctx must bound the wait.
template <class T, class Done>
Result<T> Client::poll(const Context& ctx, const std::string& url, Done done) {
  Duration wait = kPollMin;
  for (;;) {
    Result<Answer> a = post(ctx, url, std::nullopt, false);
    if (!a) return a.error();
    bool finished = false;
    Result<T> r = done(*a, &finished);
    if (!r || finished) return r;
    Duration d = parseRetryAfter(a->header, now());
    // Without a usable Retry-After the waits are 1, 2, 4, 8, 10, 10 s; an answer with one leaves
    // that series where it was. A Retry-After of 300 s is cut to 60.
    if (d <= Duration()) {
      d = wait;
      wait = std::min(wait * 2, kPollMax);
    }
    if (Error err = sleep(ctx, std::min(d, kRetryAfterCap))) return err;
  }
}

Result<Authorization> Client::WaitAuthorization(const Context& ctx, const std::string& url) {
  return poll<Authorization>(ctx, url, [&](const Answer& a, bool* finished) -> Result<Authorization> {
    Authorization az;
    if (Error err = json::Unmarshal(a.body, az)) return Errorf("acme: authorization: %w", err);
    az.URI = url;
    if (az.Status == "valid") {
      *finished = true;
      return az;
    }
    // Returned unfinished, so poll asks again. Any status not named so far is final, and the error
    // joins the details of the challenges that carry one.
    if (az.Status == "pending" || az.Status == "processing") return az;
    std::string why;
    for (const Challenge& c : az.Challenges) {
      if (c.Error) why += (why.empty() ? "" : "; ") + c.Type + ": " + c.Error->Detail;
    }
    return Errorf("acme: authorization for %s is %s%s", az.Identifier.Value, az.Status,
                  why.empty() ? std::string() : ": " + why);
  });
}

Result<Order> Client::WaitOrder(const Context& ctx, const std::string& url) {
  return poll<Order>(ctx, url, [&](const Answer& a, bool* finished) -> Result<Order> {
    OrderDoc doc;
    if (Error err = json::Unmarshal(a.body, doc)) return Errorf("acme: order: %w", err);
    // "ready" ends the wait as well: before finalizing it is the state to reach, and after
    // finalizing CreateOrderCert has to reject it itself.
    if (doc.Status == "ready" || doc.Status == "valid") {
      *finished = true;
      return toOrder(std::move(doc), url);
    }
    if (doc.Status == "pending" || doc.Status == "processing") return toOrder(std::move(doc), url);
    auto e = std::make_shared<OrderError>();
    e->OrderURL = url;
    e->Status = doc.Status;
    if (doc.Error) e->ProblemText = doc.Error->Detail;
    return Error(std::move(e));
  });
}

// Finalizes the order with the DER request, waits until it is valid and returns the chain as DER,
// leaf first; without bundle, the leaf alone.
Result<std::vector<std::string>> Client::CreateOrderCert(const Context& ctx, const std::string& finalize_url,
                                                         std::string_view csr_der, bool bundle) {
  FinalizeReq req;
  // RFC 8555 wants base64url without padding here.
  req.CSR = enc::Base64Encode(enc::kRawURLEncoding,
                              crypto::ByteView(reinterpret_cast<const uint8_t*>(csr_der.data()), csr_der.size()));
  Result<Answer> a = post(ctx, finalize_url, json::Marshal(req), false);
  if (!a) return a.error();
  OrderDoc doc;
  if (Error err = json::Unmarshal(a->body, doc)) return Errorf("acme: order: %w", err);
  std::string order_url = a->header.Get("Location");
  if (doc.Status != "valid") {
    // Location is the sole way to the order from here: the caller passes the finalize URL, not the
    // order's.
    if (order_url.empty()) return Errorf("acme: finalized order is %s and has no Location", doc.Status);
    Result<Order> o = WaitOrder(ctx, order_url);
    if (!o) return o.error();
    // "ready" again would mean the authority dropped the request.
    if (o->Status != "valid") return Errorf("acme: finalized order %s is %s again", order_url, o->Status);
    doc.Certificate = o->CertURL;
  }
  if (doc.Certificate.empty()) return NewError("acme: the valid order names no certificate");
  Result<Answer> cert = post(ctx, doc.Certificate, std::nullopt, false, "application/pem-certificate-chain");
  if (!cert) return cert.error();
  Result<std::vector<std::string>> chain = pemChain(cert->body);
  if (!chain) return chain.error();
  // pemChain does not succeed with an empty list, so this can only shorten.
  if (!bundle) chain->resize(1);
  return chain;
}

// Uses a plain GET, so no account is needed. Both ends of the window must parse, or the whole
// answer is an error.
Result<RenewalInfo> Client::FetchRenewalInfo(const Context& ctx, std::string_view leaf_der) {
  Result<Directory> d = discover(ctx);
  if (!d) return d.error();
  if (d->doc.RenewalInfo.empty()) return NewError("acme: the authority offers no renewal information");
  Result<std::string> id = CertificateID(leaf_der);
  if (!id) return id.error();
  std::string url = d->doc.RenewalInfo;
  if (!url.ends_with('/')) url += '/';
  Result<Answer> a = get(ctx, url + *id);
  if (!a) return a.error();
  RenewalInfoDoc doc;
  if (Error err = json::Unmarshal(a->body, doc)) return Errorf("acme: renewal information: %w", err);
  Result<Time> start = ParseRFC3339(doc.SuggestedWindow.Start);
  if (!start) return Errorf("acme: renewal window start: %w", start.error());
  Result<Time> end = ParseRFC3339(doc.SuggestedWindow.End);
  if (!end) return Errorf("acme: renewal window end: %w", end.error());
  return RenewalInfo{.SuggestedWindowStart = *start, .SuggestedWindowEnd = *end, .ExplanationURL = doc.ExplanationURL};
}

}  // namespace vd::platform::acme
