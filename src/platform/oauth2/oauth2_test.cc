// Client credentials against a token endpoint of the test's own: what the
// request carries, the token an answer gives, each refusal's error, reuse
// until expiry, and the bearer client.
#include "platform/oauth2/oauth2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/body.h"
#include "vdtest/httpserver/live_server.h"

namespace vd::platform::oauth2 {
namespace {

// A token endpoint answering what the test says, recording each request.
struct Endpoint {
  // Guards status, body and seen, which the handler uses while the test changes or reads them.
  std::mutex mu;
  int status = 200;
  std::string body = R"({"access_token":"tok-1","token_type":"Bearer","expires_in":3600})";
  std::vector<std::string> seen;  // method, content type, authorization, form
  // Declared last, so it is destroyed first, while the mutex and strings its handler refers to
  // still exist.
  vdtest::LiveServer srv;

  Endpoint() {
    srv.mux.HandleFunc("/token", [this](http::ResponseWriter& w, http::Request& r) {
      // The request body is read before the lock is taken, so a slow sender does not hold up
      // Answer or Seen.
      auto form = http::ReadAll(*r.body);
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(r.method + " " + r.header.Get("Content-Type") + " " + r.header.Get("Authorization") + " " +
                     form.value_or(""));
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(body);
    });
    srv.Start();
  }
  // An empty b keeps the previous body, so Answer(500) followed by Answer(200) serves the same
  // token JSON again.
  void Answer(int st, std::string b = "") {
    std::lock_guard<std::mutex> l(mu);
    status = st;
    if (!b.empty()) body = std::move(b);
  }
  size_t Seen() {
    std::lock_guard<std::mutex> l(mu);
    return seen.size();
  }
  ClientCredentials Config() {
    ClientCredentials c;
    c.client_id = "some-client-id";
    // The colon makes escaping visible: left plain, it would look like the separator between ID
    // and secret in the Basic credentials.
    c.client_secret = "s3cr:t";
    c.token_url = srv.URL("/token");
    return c;
  }
};

TEST(ClientCredentials, TheRequestAndTheToken) {
  Endpoint e;
  Time now = Time::FromUnix(1'800'000'000);
  ClientCredentials c = e.Config();
  c.scopes = {"auth_keys", "devices:core"};
  // Captured by reference, so the source follows later changes to now; the variable has to outlive
  // the source.
  c.now = [&] { return now; };
  auto t = c.NewTokenSource()->GetToken(Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->access_token, "tok-1");
  EXPECT_EQ(t->token_type, "Bearer");
  // Exact equality holds because the clock stands still during the fetch.
  EXPECT_EQ(t->expiry, now.Add(3600 * Second));
  ASSERT_EQ(e.Seen(), 1u);
  // The ID and secret are form-escaped inside the Basic credentials (RFC
  // 6749, 2.3.1): "some-client-id:s3cr%3At".
  EXPECT_EQ(e.seen[0], "POST application/x-www-form-urlencoded Basic c29tZS1jbGllbnQtaWQ6czNjciUzQXQ= "
                       "grant_type=client_credentials&scope=auth_keys+devices%3Acore");
}

TEST(ClientCredentials, Answers) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    // A token is written as type, access token and seconds until expiry, with 0 standing for no
    // expiry.
    std::string want;  // the token, or "error: ..."
    int retrieveStatus = 0;  // a RetrieveError of this status
  };
  const std::vector<Case> cases = {
      {"no type: Bearer, no expiry", 200, R"({"access_token":"tok-2"})", "Bearer tok-2 0"},
      {"expires_in as text", 200, R"({"access_token":"tok-3","token_type":"bearer","expires_in":"60"})",
       "bearer tok-3 60"},
      {"no access token", 200, R"({"token_type":"Bearer"})", "error: oauth2: server response missing access_token"},
      {"not JSON", 200, "hello", "error: oauth2: cannot parse token response"},
      {"a named refusal", 401, R"({"error":"invalid_client","error_description":"bad secret"})",
       "error: oauth2: \"invalid_client\" \"bad secret\"", 401},
      {"a refusal without a name", 503, "busy", "error: oauth2: cannot fetch token: 503 Service Unavailable\nResponse: busy",
       503},
  };
  const Time now = Time::FromUnix(1'800'000'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new endpoint for each case, so no answer or recorded request carries over.
    Endpoint e;
    e.Answer(c.status, c.body);
    ClientCredentials cc = e.Config();
    cc.now = [&] { return now; };
    auto t = cc.NewTokenSource()->GetToken(Background());
    // For expires_in "60" the expiry is now plus 60 s, and subtracting now and dividing by Second
    // gives back 60: "bearer tok-3 60".
    const std::string got =
        t ? t->token_type + " " + t->access_token + " " +
                std::to_string(t->expiry.IsZero() ? 0 : t->expiry.Sub(now) / Second)
          : "error: " + t.error().Message();
    EXPECT_EQ(got, c.want);
    // As gives null for an error that is not a RetrieveError, as with an unparsable 200 answer,
    // and the status then compares as 0.
    const auto* re = t ? nullptr : As<RetrieveError>(t.error());
    EXPECT_EQ(re ? re->status_code() : 0, c.retrieveStatus);
    if (re) {
      EXPECT_EQ(re->body(), c.body);
    }
  }
}

TEST(ReuseTokenSource, ReusesUntilTenSecondsBeforeExpiry) {
  Endpoint e;
  Time now = Time::FromUnix(1'800'000'000);
  ClientCredentials c = e.Config();
  c.now = [&] { return now; };
  // Both sources share one clock: the inner one sets the expiry from it and the outer one checks
  // validity against it.
  auto tokens = ReuseTokenSource(c.NewTokenSource(), [&] { return now; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tokens->GetToken(Background()).ok());
  EXPECT_EQ(e.Seen(), 1u);
  // 3600 - 3589 leaves 11 s, just over the 10 s margin, so the stored token is still handed out.
  now = now.Add(3589 * Second);
  ASSERT_TRUE(tokens->GetToken(Background()).ok());
  EXPECT_EQ(e.Seen(), 1u) << "11 s left";
  now = now.Add(Second);
  ASSERT_TRUE(tokens->GetToken(Background()).ok());
  EXPECT_EQ(e.Seen(), 2u) << "10 s left: a new one";
  // A failed fetch is not kept.
  e.Answer(500);
  // The second token was fetched at 3590 s and expires at 7190 s, which is the time now, so a
  // fetch is forced. The 500 answer still has a token in its body, but the status is checked
  // first. That failed request is the third and the retry the fourth.
  now = now.Add(3600 * Second);
  EXPECT_FALSE(tokens->GetToken(Background()).ok());
  e.Answer(200);
  EXPECT_TRUE(tokens->GetToken(Background()).ok());
  EXPECT_EQ(e.Seen(), 4u);
}

TEST(BearerClient, SendsTheTokenOrFailsTheRequest) {
  Endpoint e;
  std::mutex mu;
  std::vector<std::string> auths;
  e.srv.mux.HandleFunc("/api", [&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard<std::mutex> l(mu);
    auths.push_back(r.header.Get("Authorization"));
    (void)w.Write("ok");
  });
  // No clock is set here, so the real one is used; the token's 3600 s far outlast the test.
  http::DoFunc client = BearerClient(ReuseTokenSource(e.Config().NewTokenSource()));
  auto req = http::NewRequest("GET", e.srv.URL("/api"));
  auto resp = client(Background(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(http::ReadAll(*resp->body).value_or(""), "ok");
  EXPECT_EQ(auths, (std::vector<std::string>{"Bearer tok-1"}));

  e.Answer(401, R"({"error":"invalid_client"})");
  // No ReuseTokenSource around this one, so the request has to ask the endpoint and meets the
  // refusal.
  http::DoFunc refused = BearerClient(e.Config().NewTokenSource());
  auto post = http::NewRequest("POST", e.srv.URL("/api"), http::StringBody("body"));
  auto failed = refused(Background(), *post);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "oauth2: \"invalid_client\"");
  // Still the one entry from the GET above: the POST failed before reaching /api.
  EXPECT_EQ(auths.size(), 1u) << "nothing sent without a token";
}

}  // namespace
}  // namespace vd::platform::oauth2
