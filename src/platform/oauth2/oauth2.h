// OAuth 2.0 client credentials (RFC 6749, section 4.4): a token source that
// asks a token endpoint for access tokens with a client's ID and secret, a
// source that reuses a token until it expires, and an HTTP client that
// sends the current token as a bearer token (RFC 6750).
//
//   oauth2::ClientCredentials cc{.client_id = "id", .client_secret = s, .token_url = u};
//   auto tokens = oauth2::ReuseTokenSource(cc.TokenSource());
//   http::DoFunc api = oauth2::BearerClient(tokens, base);
//
// Token sources and the bearer client are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/time/time.h"

namespace vd::platform::oauth2 {

struct Token {
  std::string access_token;
  std::string token_type;  // "Bearer" when the endpoint names none
  Time expiry;             // zero: does not expire
  // Has an access token that does not expire within 10 s of now.
  bool Valid(Time now) const;
};

// The token endpoint refused: its status, its body and the error it names.
// Text: "oauth2: \"<error>\" \"<description>\"" when the body names an
// error, else "oauth2: cannot fetch token: <status>\nResponse: <body>".
class RetrieveError final : public ErrorNode {
 public:
  RetrieveError(int status_code, std::string status, std::string body, std::string error_code,
                std::string description);
  std::string Message() const override;
  int status_code() const { return status_code_; }
  const std::string& body() const { return body_; }
  const std::string& error_code() const { return error_code_; }

 private:
  int status_code_;
  std::string status_, body_, error_code_, description_;
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<Token> GetToken(const Context& ctx) = 0;
};

struct ClientCredentials {
  std::string client_id;
  std::string client_secret;
  std::string token_url;
  std::vector<std::string> scopes;
  // The HTTP client of the token requests; unset: the platform's default.
  http::DoFunc http_client;
  // The time the tokens' expiry counts from; unset: the real clock.
  std::function<Time()> now;

  // Each GetToken POSTs "grant_type=client_credentials" (and the scopes)
  // with the client's ID and secret as HTTP Basic credentials.
  std::shared_ptr<TokenSource> NewTokenSource() const;
};

// Hands out the last token while it is valid, else a new one from src.
std::shared_ptr<TokenSource> ReuseTokenSource(std::shared_ptr<TokenSource> src,
                                              std::function<Time()> now = nullptr);

// base (the platform's default when unset) with "Authorization: <type>
// <token>" on every request; a token that cannot be had fails the request
// (its body closed).
http::DoFunc BearerClient(std::shared_ptr<TokenSource> tokens, http::DoFunc base = nullptr);

}  // namespace vd::platform::oauth2
