/*
 * Fetches OAuth 2.0 access tokens, keeps one until shortly before it expires and puts it on
 * outgoing requests. A request through BearerClient first asks its TokenSource for a token; a
 * ReuseSource there answers from its stored token or asks the source it wraps, while a
 * CredentialsSource POSTs to the token endpoint each time it is asked. Only ReuseSource keeps
 * state between calls, under its mutex. Clocks and HTTP functions may be left unset, and NowOf and
 * DoWith then supply the defaults.
 */
#include "platform/oauth2/oauth2.h"

#include <cstdlib>
#include <optional>

#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/sync/mutex.h"

namespace vd::platform::oauth2 {

namespace {

constexpr Duration kExpiryDelta = 10 * Second;
constexpr size_t kMaxTokenResponse = 1 << 20;

// The token endpoint's answer (RFC 6749, sections 5.1 and 5.2).
struct TokenJSON {
  std::string access_token;
  std::string token_type;
  json::Value expires_in;  // a number, or a string holding one
  std::string error;
  std::string error_description;
  VD_JSON_RECORD(TokenJSON, (access_token), (token_type), (expires_in), (error), (error_description))
};

Time NowOf(const std::function<Time()>& now) { return now ? now() : Time::Now(); }

std::string JoinSpaces(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

Result<http::Response> DoWith(const http::DoFunc& f, const Context& ctx, http::Request& req) {
  if (f) return f(ctx, req);
  http::Client c;
  return c.Do(ctx, req);
}

class CredentialsSource final : public TokenSource {
 public:
  explicit CredentialsSource(ClientCredentials c) : c_(std::move(c)) {}
  Result<Token> GetToken(const Context& ctx) override {
    http::Values form;
    form.Set("grant_type", "client_credentials");
    if (!c_.scopes.empty()) form.Set("scope", JoinSpaces(c_.scopes));
    auto req = http::NewRequest("POST", c_.token_url, http::StringBody(form.Encode()));
    if (!req) return req.error();
    req->header.Set("Content-Type", "application/x-www-form-urlencoded");
    // Each half is escaped before the two are joined, so a colon inside one becomes %3A and the
    // only plain colon is the separator.
    const std::string creds = http::QueryEscape(c_.client_id) + ":" + http::QueryEscape(c_.client_secret);
    req->header.Set("Authorization",
                    "Basic " + encoding::Base64Encode(encoding::kStdEncoding,
                                                      {reinterpret_cast<const uint8_t*>(creds.data()), creds.size()}));
    // Read before the request goes out, so time spent waiting for the answer comes off the token's
    // life: with expires_in 3600 and an answer that takes 2 s, 3598 s remain on arrival.
    const Time asked = NowOf(c_.now);
    Result<http::Response> resp = DoWith(c_.http_client, ctx, *req);
    if (!resp) return Errorf("oauth2: cannot fetch token: %w", resp.error());
    // One byte over the cap is asked for, so that a body of exactly 1048576 bytes can be told from
    // a longer one.
    Result<std::string> body = http::ReadAll(*resp->body, kMaxTokenResponse + 1);
    (void)resp->body->Close();  // read as far as wanted
    if (!body) return Errorf("oauth2: cannot fetch token: %w", body.error());
    if (body->size() > kMaxTokenResponse) return NewError("oauth2: token response too large");
    TokenJSON tj;
    // Failure to parse is not an error yet: a refusal may carry plain text, and its RetrieveError
    // then holds the raw body with an empty error code.
    const bool decoded = !json::Unmarshal(*body, tj);
    if (resp->status_code < 200 || resp->status_code > 299) {
      return Error(std::make_shared<const RetrieveError>(resp->status_code, resp->status, *body,
                                                         decoded ? tj.error : "", decoded ? tj.error_description : ""));
    }
    if (!decoded) return NewError("oauth2: cannot parse token response");
    if (tj.access_token.empty()) return NewError("oauth2: server response missing access_token");
    Token t;
    t.access_token = tj.access_token;
    t.token_type = tj.token_type.empty() ? "Bearer" : tj.token_type;
    // A missing, unreadable or non-positive lifetime leaves expiry zero, which Valid takes as no
    // expiry. Text goes through strtoll, so "60" gives 60 and "abc" gives 0.
    int64_t secs = 0;
    if (tj.expires_in.IsNumber()) {
      secs = tj.expires_in.Int64().value_or(0);
    } else if (tj.expires_in.IsString()) {
      secs = std::strtoll(tj.expires_in.AsString().c_str(), nullptr, 10);
    }
    if (secs > 0) t.expiry = asked.Add(Second * secs);
    return t;
  }

 private:
  const ClientCredentials c_;
};

class ReuseSource final : public TokenSource {
 public:
  ReuseSource(std::shared_ptr<TokenSource> src, std::function<Time()> now)
      : src_(std::move(src)), now_(std::move(now)) {}
  Result<Token> GetToken(const Context& ctx) override {
    // Held across the fetch: concurrent callers wait for the one new token.
    MutexLock lock(mu_);
    if (token_ && token_->Valid(NowOf(now_))) return *token_;
    Result<Token> t = src_->GetToken(ctx);
    // token_ is left as it was: it has just been found missing or expired, so the next caller
    // fetches again.
    if (!t) return t.error();
    token_ = *t;
    return *t;
  }

 private:
  const std::shared_ptr<TokenSource> src_;
  const std::function<Time()> now_;
  Mutex mu_;
  std::optional<Token> token_ GUARDED_BY(mu_);
};

}  // namespace

bool Token::Valid(Time now) const {
  if (access_token.empty()) return false;
  // The comparison is strict: with 11 s left the token is valid, with exactly 10 s left it is not.
  return expiry.IsZero() || now.Add(kExpiryDelta).Before(expiry);
}

RetrieveError::RetrieveError(int status_code, std::string status, std::string body, std::string error_code,
                             std::string description)
    : status_code_(status_code),
      status_(std::move(status)),
      body_(std::move(body)),
      error_code_(std::move(error_code)),
      description_(std::move(description)) {}

std::string RetrieveError::Message() const {
  // A description alone is not enough for the short form; without an error code the text falls
  // back to the status and raw body.
  if (!error_code_.empty()) {
    std::string s = Sprintf("oauth2: %q", error_code_);
    if (!description_.empty()) s += Sprintf(" %q", description_);
    return s;
  }
  return Sprintf("oauth2: cannot fetch token: %v\nResponse: %s", status_, body_);
}

std::shared_ptr<TokenSource> ClientCredentials::NewTokenSource() const {
  // The source gets its own copy of the settings, so later changes to this object do not reach it.
  return std::make_shared<CredentialsSource>(*this);
}

std::shared_ptr<TokenSource> ReuseTokenSource(std::shared_ptr<TokenSource> src, std::function<Time()> now) {
  return std::make_shared<ReuseSource>(std::move(src), std::move(now));
}

http::DoFunc BearerClient(std::shared_ptr<TokenSource> tokens, http::DoFunc base) {
  return [tokens = std::move(tokens), base = std::move(base)](const Context& ctx,
                                                              http::Request& req) -> Result<http::Response> {
    Result<Token> t = tokens->GetToken(ctx);
    if (!t) {
      if (req.body) (void)req.body->Close();  // the request is over before it began
      return t.error();
    }
    req.header.Set("Authorization", t->token_type + " " + t->access_token);
    return DoWith(base, ctx, req);
  };
}

}  // namespace vd::platform::oauth2
