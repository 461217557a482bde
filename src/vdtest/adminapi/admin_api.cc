/*
 * Plays the OAuth token endpoint and the key-creation endpoint for a client under test, and
 * records each request it handles together with the status it answered. HandleToken checks the
 * client secret and puts a new bearer token into tokens_; HandleKeys demands a token found there
 * before it creates a key and reports it to on_key_. Injected answers, tokens and records are
 * shared under mu_, while secrets_ and on_key_ are written without it and so belong before Start.
 */
#include "vdtest/adminapi/admin_api.h"

#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/json/value.h"

namespace vd::vdtest {

namespace http = platform::http;
namespace json = platform::json;
using platform::MutexLock;

namespace {

// Gives -1 for a character that is no hex digit, which Unescape tests for before it combines two
// digits.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is kept as it stands, and '+' stays a plus sign: "a%2Fb"
// gives "a/b", while "50%" stays "50%".
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      // For "%2F" this is 2 << 4 | 15 = 47, the code of '/'.
      out += static_cast<char>(Hex(s[i + 1]) << 4 | Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void ReplyJSON(http::ResponseWriter& w, int status, const json::Value& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(json::Marshal(v));  // a cut answer is the client's to notice
}

}  // namespace

AdminAPI::AdminAPI() {
  srv_.mux.HandleFunc("/api/v2/oauth/token", [this](http::ResponseWriter& w, http::Request& r) { HandleToken(w, r); });
  srv_.mux.HandleFunc("/api/v2/veldnet/", [this](http::ResponseWriter& w, http::Request& r) { HandleKeys(w, r); });
}

void AdminAPI::AddClientSecret(const std::string& secret) { secrets_.insert(secret); }
void AdminAPI::OnKey(std::function<void(const std::string&, const std::string&)> fn) { on_key_ = std::move(fn); }
void AdminAPI::Start() { srv_.Start(); }
std::string AdminAPI::URL() const { return "http://" + srv_.HostPort(); }

// A new call replaces what is left of an earlier one, so n = 0 ends the refusals.
void AdminAPI::FailTokens(int n, int status) {
  MutexLock lock(mu_);
  fail_tokens_ = n;
  fail_status_ = status;
}

// Holds a single answer: a second call before a key request has used the first replaces it.
void AdminAPI::AnswerNextKey(int status, std::string body) {
  MutexLock lock(mu_);
  next_key_ = {status, std::move(body)};
}

std::vector<AdminAPI::TokenRequest> AdminAPI::TokenRequests() {
  MutexLock lock(mu_);
  return token_requests_;
}

std::vector<AdminAPI::KeyRequest> AdminAPI::KeyRequests() {
  MutexLock lock(mu_);
  return key_requests_;
}

void AdminAPI::HandleToken(http::ResponseWriter& w, http::Request& r) {
  TokenRequest t;
  t.form = http::ReadAll(*r.body).value_or("");
  const std::string auth = r.header.Get("Authorization");
  if (auth.starts_with("Basic ")) {
    auto creds = platform::encoding::Base64Decode(platform::encoding::kStdEncoding, auth.substr(6));
    // Credentials that do not decode leave the ID and secret empty; the request still goes through
    // the checks below and is recorded.
    if (creds) {
      const std::string text(creds->begin(), creds->end());
      // The first colon separates the two, and unescaping comes after the split, so an escaped
      // colon (%3A) in the ID does not end it. Without a colon the whole text is the ID.
      const size_t colon = text.find(':');
      t.client_id = Unescape(text.substr(0, colon));
      if (colon != std::string::npos) t.client_secret = Unescape(text.substr(colon + 1));
    }
  }
  auto form = http::ParseQuery(t.form);
  const bool grant = form && form->Get("grant_type") == "client_credentials";
  MutexLock lock(mu_);
  // Every path out of the handler goes through here, so the record is stored before the reply is
  // written, and a client that has its answer finds the request in TokenRequests().
  auto answer = [&](int status, const json::Value& v) REQUIRES(mu_) {
    t.status = status;
    token_requests_.push_back(t);
    ReplyJSON(w, status, v);
  };
  // Comes before the checks of grant and secret, so a request that would be refused anyway also
  // uses up one of the injected failures.
  if (fail_tokens_ > 0) {
    --fail_tokens_;
    return answer(fail_status_, json::Value::Object{{"error", fail_status_ >= 500 ? "temporarily_unavailable"
                                                                                  : "invalid_client"}});
  }
  if (!grant) return answer(400, json::Value::Object{{"error", "unsupported_grant_type"}});
  if (!secrets_.contains(t.client_secret)) return answer(401, json::Value::Object{{"error", "invalid_client"}});
  const std::string token = platform::Sprintf("tok-%d", ++issued_);
  tokens_.insert(token);
  answer(200, json::Value::Object{{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", 3600}});
}

void AdminAPI::HandleKeys(http::ResponseWriter& w, http::Request& r) {
  KeyRequest k;
  k.raw_path = r.url.EscapedPath();
  k.authorization = r.header.Get("Authorization");
  k.user_agent = r.header.Get("User-Agent");
  k.body = http::ReadAll(*r.body).value_or("");
  // "/api/v2/veldnet/<network>/keys", split as written.
  std::vector<std::string> segs;
  // Splits the escaped path, so a "%2F" inside the network name does not make another segment. The
  // leading slash yields an empty first segment: "/api/v2/veldnet/a%2Fb/keys" gives six, with
  // "a%2Fb" at index 4.
  for (std::string_view p = k.raw_path;;) {
    const size_t slash = p.find('/');
    segs.emplace_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  const bool keysPath = segs.size() == 6 && segs[4] != "" && segs[5] == "keys";
  if (keysPath) k.veldnet = Unescape(segs[4]);
  std::string created;
  std::string request;
  {
    // The lock covers this block only, so that on_key_ below may call back into this object
    // without blocking on mu_. Each refusal returns from the whole handler and so skips the
    // callback.
    MutexLock lock(mu_);
    auto answer = [&](int status, const std::string& text) REQUIRES(mu_) {
      k.status = status;
      key_requests_.push_back(k);
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(text);
    };
    if (!keysPath || r.method != "POST") {
      return answer(404, json::Marshal(json::Value::Object{{"message", "not found"}, {"status", 404}}));
    }
    if (!k.authorization.starts_with("Bearer ") || !tokens_.contains(k.authorization.substr(7))) {
      return answer(401, json::Marshal(json::Value::Object{{"message", "invalid or missing token"}, {"status", 401}}));
    }
    // Taken after the path and token checks, so a request refused by those leaves the injected
    // answer for the next one. on_key_ is not told of it, whatever its status.
    if (next_key_) {
      auto [status, body] = std::move(*next_key_);
      next_key_.reset();
      return answer(status, body);
    }
    json::Value caps;
    if (json::Unmarshal(k.body, caps) || !caps.IsObject()) {
      return answer(400, json::Marshal(json::Value::Object{{"message", "bad request"}, {"status", 400}}));
    }
    // Tokens and keys draw on the same counter: after a first token "tok-1" the first key is "k2".
    const int n = ++issued_;
    created = platform::Sprintf("vdkey-auth-k%d-secret", n);
    json::Value::Object out{{"id", platform::Sprintf("k%d", n)},
                            {"key", created},
                            {"created", "2026-01-01T00:00:00Z"},
                            {"expires", "2026-04-01T00:00:00Z"},
                            {"capabilities", caps.AsObject().count("capabilities") ? caps.AsObject().at("capabilities")
                                                                                   : json::Value()}};
    answer(200, json::Marshal(json::Value(std::move(out))));
    request = k.body;
  }
  if (on_key_) on_key_(created, request);
}

}  // namespace vd::vdtest
