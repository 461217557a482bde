// The administration API client against the test API: URLs, the key
// creation request and its reply, and each kind of error reply.
#include "client/veldrosin/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/veldrosin/keys.h"
#include "platform/oauth2/oauth2.h"
#include "vdtest/adminapi/admin_api.h"

namespace vd::veldrosin {
namespace {

namespace http = platform::http;
using platform::Error;
using platform::Second;

TEST(BuildURL, Table) {
  Client c;
  c.BaseURL = "https://api.example";
  c.veldnet = "-";
  http::Values q;
  q.Set("z", "1");
  q.Set("a", "two words");
  struct Case {
    std::string got, want;
  };
  // A copy of c, so only the network name differs; the "/" in it must come out as %2F and not as a
  // further path level.
  Client slashed = c;
  slashed.veldnet = "corp/eng";
  // BaseURL stays empty here, so the URL must start with kDefaultBaseURL.
  Client defaulted;
  defaulted.veldnet = "example.com";
  // The calls run while the table is built, so the clients and q must be complete by now. Two
  // cases need tracing: "x", "..", "..", "y" starts as /api/v2/x/../../y, where the first ".."
  // removes x and the second removes v2, leaving /api/y. In the query a sorts before z although z
  // was set first, and its space becomes "+", while a space in the path becomes %20.
  const std::vector<Case> cases = {
      {c.BuildVeldnetURL("keys"), "https://api.example/api/v2/veldnet/-/keys"},
      // A "/" stays inside its segment: no extra path level.
      {slashed.BuildVeldnetURL("keys"), "https://api.example/api/v2/veldnet/corp%2Feng/keys"},
      {c.BuildURL("devices", 42, "routes", q), "https://api.example/api/v2/devices/42/routes?a=two+words&z=1"},
      {c.BuildURL("a b", "x?y"), "https://api.example/api/v2/a%20b/x%3Fy"},
      {c.BuildURL("", "keys", ""), "https://api.example/api/v2/keys"},
      {c.BuildURL("x", "..", "..", "y"), "https://api.example/api/y"},
      {c.BuildURL("keys", http::Values()), "https://api.example/api/v2/keys"},
      {defaulted.BuildVeldnetURL("keys"), "https://api.veldrosin.net/api/v2/veldnet/example.com/keys"},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want);
}

// A client of the test API with a token from its endpoint.
struct Harness {
  // Declared before c, so the server outlives the client that talks to it: members are destroyed
  // in reverse order.
  vdtest::AdminAPI api;
  Client c;
  Harness() {
    // A process-wide flag, not part of the fixture; it stays set after the harness is gone.
    I_Acknowledge_This_API_Is_Unstable = true;
    api.AddClientSecret("secret-1");
    api.Start();
    platform::oauth2::ClientCredentials cc;
    cc.client_id = "some-client-id";
    cc.client_secret = "secret-1";
    cc.token_url = api.URL() + "/api/v2/oauth/token";
    c.veldnet = "-";
    c.BaseURL = api.URL();
    c.UserAgent = "veldrosin-cli";
    // The token source is wrapped for reuse, so one token serves the requests of a harness until
    // it expires.
    c.HTTPClient = platform::oauth2::BearerClient(platform::oauth2::ReuseTokenSource(cc.NewTokenSource()));
  }
};

// One flag and one tag differ from the defaults. The expected body therefore shows that false
// flags are written out, and the reply can be checked for both values.
KeyCapabilities Caps() {
  KeyCapabilities caps;
  caps.Devices.Create.Ephemeral = true;
  caps.Devices.Create.Tags = platform::json::List<std::string>({"tag:server"});
  return caps;
}

// The expiry is cut to whole seconds toward zero before it is judged. 1900 ms is sent as 1; 500 ms
// and -500 ms both become 0 while not being zero, so they share an error; -2 s stays negative and
// gets the other one. A zero duration is valid and leaves expirySeconds out.
TEST(CreateKeyWithExpiry, TheRequestByExpiry) {
  // The outermost brace is left open: a case appends "}" alone or the expirySeconds member and
  // then the brace.
  const std::string caps =
      R"({"capabilities":{"devices":{"create":{"reusable":false,"ephemeral":true,"preauthorized":false,"tags":["tag:server"]}}})";
  struct Case {
    platform::Duration expiry;
    std::string body;   // sent; empty: nothing sent
    std::string error;
  };
  const std::vector<Case> cases = {
      {platform::Duration(), caps + "}", ""},
      {90 * Second, caps + R"(,"expirySeconds":90})", ""},
      {1900 * platform::Millisecond, caps + R"(,"expirySeconds":1})", ""},
      {500 * platform::Millisecond, "", "non-zero expiry must be at least one second"},
      {-500 * platform::Millisecond, "", "non-zero expiry must be at least one second"},
      {-2 * Second, "", "expiry must be positive"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.expiry.String());
    // A new server for each case restarts its numbering, which is why tok-1 and k2 can be expected
    // every time.
    Harness h;
    auto got = h.c.CreateKeyWithExpiry(platform::Background(), Caps(), k.expiry);
    EXPECT_EQ(got ? "" : got.error().Message(), k.error);
    const auto reqs = h.api.KeyRequests();
    ASSERT_EQ(reqs.size(), k.body.empty() ? 0u : 1u);
    // A refused expiry sends nothing, so there is no reqs[0] to look at.
    if (k.body.empty()) continue;
    EXPECT_EQ(reqs[0].body, k.body);
    EXPECT_EQ(reqs[0].raw_path, "/api/v2/veldnet/-/keys");
    EXPECT_EQ(reqs[0].user_agent, "veldrosin-cli");
    EXPECT_EQ(reqs[0].authorization, "Bearer tok-1");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->first, "vdkey-auth-k2-secret");
    EXPECT_EQ(got->second.ID, "k2");
    EXPECT_EQ(got->second.Created, platform::Time::Date(2026, 1, 1, 0, 0, 0));
    EXPECT_TRUE(got->second.Capabilities.Devices.Create.Ephemeral);
    EXPECT_EQ(got->second.Capabilities.Devices.Create.Tags, platform::json::List<std::string>({"tag:server"}));
  }
}

// The raw path keeps %2F while the server decodes the segment back to "corp/eng", so both ends
// agree on the name.
TEST(CreateKeyWithExpiry, ANetworkNameStaysOneSegment) {
  Harness h;
  h.c.veldnet = "corp/eng";
  ASSERT_TRUE(h.c.CreateKeyWithExpiry(platform::Background(), Caps(), platform::Duration()).ok());
  const auto reqs = h.api.KeyRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].raw_path, "/api/v2/veldnet/corp%2Feng/keys");
  EXPECT_EQ(reqs[0].veldnet, "corp/eng");
}

TEST(CreateKeyWithExpiry, ErrorReplies) {
  // The smallest reply these tests use for a created key; its secret sits beside the record's
  // members.
  const std::string key = R"({"id":"k9","key":"vdkey-auth-k9","created":"2026-01-01T00:00:00Z",)"
                          R"("expires":"2026-01-02T00:00:00Z","capabilities":{}})";
  // Trailing spaces change the length but not the JSON value. The size must be at least that of
  // key, as the unsigned subtraction would wrap below it.
  auto padded = [&](size_t size) { return key + std::string(size - key.size(), ' '); };
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // the whole text, or its start when prefix is set
    bool prefix = false;
    int errStatus = 0;  // an ErrResponse of this status
  };
  // The limit is 10 << 20 = 10485760 bytes: a body of that length still decodes, and one more byte
  // fails although the status is 200 and the JSON is valid.
  const std::vector<Case> cases = {
      {"the reply's status counts, not the body's", 403, R"({"message":"not yours","status":500})",
       "Status: 403, Message: \"not yours\"", false, 403},
      {"member names match without regard to case", 409, R"({"MESSAGE":"taken"})", "Status: 409, Message: \"taken\"",
       false, 409},
      {"a body that is not JSON", 502, "bad gateway", "json.Unmarshal \"bad gateway\": ", true},
      {"exactly 10 MiB is read", 200, padded(10 << 20), ""},
      {"one byte more is not", 200, padded((10 << 20) + 1), "API response too large"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Harness h;
    h.api.AnswerNextKey(k.status, k.body);
    auto got = h.c.CreateKeyWithExpiry(platform::Background(), Caps(), platform::Duration());
    const std::string text = got ? "" : got.error().Message();
    // The decoder's own wording is not pinned down; the test wants only the fixed start and some
    // text after it.
    if (k.prefix) {
      EXPECT_TRUE(text.starts_with(k.error)) << text;
      EXPECT_GT(text.size(), k.error.size()) << "the decoding error follows";
    } else {
      EXPECT_EQ(text, k.error);
    }
    // Status 0 in the table means that the error holds no ErrResponse. The 502 reply is such a
    // case: its body does not decode, so the caller gets the decoding error instead.
    const auto* er = got ? nullptr : platform::As<ErrResponseError>(got.error());
    EXPECT_EQ(er ? er->response().Status : 0, k.errStatus);
    if (got) {
      EXPECT_EQ(got->first, "vdkey-auth-k9");
    }
  }
}

TEST(Client, WithoutATokenTheAPIRefuses) {
  Harness h;
  // Dropping the bearer client removes the only source of credentials, since auth is null as well.
  h.c.HTTPClient = nullptr;  // the platform's client, no credentials
  auto got = h.c.CreateKeyWithExpiry(platform::Background(), Caps(), platform::Duration());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "Status: 401, Message: \"invalid or missing token\"");
}

class HeaderAuth final : public Authenticator {
 public:
  void ModifyRequest(http::Request& req) override { req.header.Set("Authorization", "Bearer tok-1"); }
};

TEST(Client, TheAuthenticatorAddsItsCredentials) {
  // The first creation makes the server issue tok-1, which HeaderAuth then sends by hand. Without
  // it the fixed header would name a token the server has not given out.
  Harness h;
  // A token the API issued, sent by an authenticator instead.
  auto warm = h.c.CreateKeyWithExpiry(platform::Background(), Caps(), platform::Duration());
  ASSERT_TRUE(warm.ok());
  h.c.HTTPClient = nullptr;
  h.c.auth = std::make_shared<HeaderAuth>();
  auto got = h.c.CreateKeyWithExpiry(platform::Background(), Caps(), platform::Duration());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(h.api.KeyRequests().back().authorization, "Bearer tok-1");
}

TEST(Client, NothingIsSentWithoutTheAcknowledgement) {
  Harness h;
  I_Acknowledge_This_API_Is_Unstable = false;
  auto got = h.c.CreateKeyWithExpiry(platform::Background(), Caps(), platform::Duration());
  // Set again before the first ASSERT, which would leave the test at once and keep the flag false.
  I_Acknowledge_This_API_Is_Unstable = true;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "use of Client without setting I_Acknowledge_This_API_Is_Unstable");
  EXPECT_TRUE(h.api.KeyRequests().empty());
  // The token list is empty too, so the refusal comes before the HTTP client is used at all.
  EXPECT_TRUE(h.api.TokenRequests().empty());
}

}  // namespace
}  // namespace vd::veldrosin
