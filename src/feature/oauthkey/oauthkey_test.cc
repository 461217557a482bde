// The OAuth exchange against the test administration API: which keys pass
// unchanged, the attributes of a secret, the token and key requests, the
// retries of the token request, and an embedded node that logs in with a
// client secret.
//
// A binary of its own: the auth-key hook is set once per process, as the
// program's start sets it.
#include "feature/oauthkey/oauthkey.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/dial.h"
#include "vdnet/server.h"
#include "vdtest/adminapi/admin_api.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/testcontrol/control.h"
#include "vdtest/testderp/server.h"
#include "vdtest/wait/wait_until.h"

namespace vd::oauthkey {
namespace {

using platform::Second;

// OpenSSL registers its exit-time clean-up on first use; set up before the
// task pool is, the clean-up runs after the pool's threads have ended, which
// free their OpenSSL error state on the way out.
[[maybe_unused]] const int kOpenSSLFirst = OPENSSL_init_ssl(0, nullptr);

// As the program's start does: the hook set, use of the API acknowledged.
void RegisterOnce() {
  // Both the Harness and the NodeTest fixture come through here, many times in one process, while
  // the hook may be set just once.
  static std::once_flag registered;
  std::call_once(registered, [] { Register(); });
  ASSERT_TRUE(feature::HookResolveAuthKey().IsSet());
}

// With the default of 0 attempts the token request is still made once, without retries.
feature::ResolveAuthKeyArgs Args(std::string key, std::vector<std::string> tags = {"tag:server"}, int attempts = 0) {
  feature::ResolveAuthKeyArgs a;
  a.AuthKey = std::move(key);
  a.Tags = std::move(tags);
  a.AuthExchangeAttempts = attempts;
  return a;
}

// None of these cases gets as far as a request, so no test API is needed. "vdkey-clientx" passes
// unchanged because it lacks the prefix's final dash. The secret without tags fails on the tags,
// before its attributes are looked at.
TEST(ResolveAuthKey, OnlyClientSecretsAreExchanged) {
  struct Case {
    std::string key;
    std::vector<std::string> tags;
    std::string want;  // the key, or "error: ..."
  };
  const std::vector<Case> cases = {
      {"vdkey-auth-abc", {}, "vdkey-auth-abc"},  // even without tags
      {"", {}, ""},
      {"vdkey-clientx", {}, "vdkey-clientx"},
      {"vdkey-client-abc", {}, "error: oauth authkeys require --advertise-tags"},
      {"vdkey-client-abc?reusable=true", {"tag:a"}, "error: unknown attribute \"reusable\""},
  };
  for (const Case& c : cases) {
    auto got = ResolveAuthKey(platform::Background(), Args(c.key, c.tags));
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want) << c.key;
  }
}

// The booleans are printed as 1 and 0, so "1 0" stands for the defaults: ephemeral, not
// preauthorized. Empty values fall back to the defaults, and of two baseURL attributes the first
// is used.
TEST(ParseOptionalAttributes, Table) {
  struct Case {
    std::string key;
    std::string want;  // "secret base ephemeral preauthorized", or "error: ..."
  };
  const std::vector<Case> cases = {
      {"vdkey-client-abc", "vdkey-client-abc https://api.veldrosin.net 1 0"},
      {"vdkey-client-abc?ephemeral=false&preauthorized=true", "vdkey-client-abc https://api.veldrosin.net 0 1"},
      {"vdkey-client-abc?ephemeral=F&preauthorized=1", "vdkey-client-abc https://api.veldrosin.net 0 1"},
      {"vdkey-client-abc?ephemeral=&preauthorized=", "vdkey-client-abc https://api.veldrosin.net 1 0"},
      {"vdkey-client-abc?baseURL=", "vdkey-client-abc https://api.veldrosin.net 1 0"},
      {"vdkey-client-abc?baseURL=https://admin.example:8443&baseURL=https://second.example",
       "vdkey-client-abc https://admin.example:8443 1 0"},
      {"vdkey-client-abc?reusable=true", "error: unknown attribute \"reusable\""},
      {"vdkey-client-abc?ephemeral=maybe", "error: invalid attribute boolean attribute ephemeral value \"maybe\""},
      {"vdkey-client-abc?preauthorized=yes", "error: invalid attribute boolean attribute preauthorized value \"yes\""},
  };
  for (const Case& c : cases) {
    auto a = parseOptionalAttributes(c.key);
    const std::string got = a ? a->secret + " " + a->baseURL + " " + std::to_string(a->ephemeral) + " " +
                                    std::to_string(a->preauthorized)
                              : "error: " + a.error().Message();
    EXPECT_EQ(got, c.want) << c.key;
  }
  // A broken percent escape makes the query itself unparsable. Just the failure is checked, as the
  // message belongs to the query parser.
  EXPECT_FALSE(parseOptionalAttributes("vdkey-client-abc?%zz").ok());
}

// A running test API that knows one client secret, with a log and a fake clock for the retries.
// Each case makes a new one, so the counted requests and the numbered tokens and keys start
// afresh.
struct Harness {
  vdtest::AdminAPI api;
  vdtest::LogLines log;
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  Harness() {
    RegisterOnce();
    api.AddClientSecret("vdkey-client-abc");
    api.Start();
  }
  // baseURL comes first and points the exchange at the test API; further attributes are therefore
  // joined with "&", not "?".
  std::string Secret(const std::string& attrs = "") const {
    return "vdkey-client-abc?baseURL=" + api.URL() + (attrs.empty() ? "" : "&" + attrs);
  }
  // The exchange on a thread of its own, the fake clock moved on through
  // every wait of the retries.
  platform::Result<std::string> Run(const feature::ResolveAuthKeyArgs& args) {
    ExchangeOptions o;
    o.clock = vdtime::DefaultClock(clock);
    o.logf = log.Logf();
    std::atomic<bool> done{false};
    // Result needs some value before the thread assigns the real one. The assignment comes before
    // done is set, and out is read only after the join.
    platform::Result<std::string> out = platform::NewError("not run");
    std::thread t([&] {
      out = ResolveAuthKeyWith(platform::Background(), args, o);
      done = true;
    });
    // Each retry wait leaves a timer pending on the fake clock, and the exchange blocks until the
    // clock passes it. The loop releases one wait, then sleeps until the next timer appears or the
    // exchange ends. Without the advance a retried request would never be sent again.
    while (!done) {
      if (clock->PendingTimers() > 0) clock->Advance(45 * Second);  // beyond any one wait
      vdtest::WaitUntil([&] { return done || clock->PendingTimers() > 0; });
    }
    t.join();
    return out;
  }
};

// Follows a successful exchange through to the requests the API received: one for the token, one
// for the key. The attributes must show up in the key's capabilities and nowhere in the secret
// sent, and the tags must keep their order.
TEST(ResolveAuthKey, TheKeyCarriesTheAttributesAndTags) {
  struct Case {
    std::string attrs;
    std::string create;  // the "create" member the API got
  };
  const std::vector<Case> cases = {
      {"", R"({"reusable":false,"ephemeral":true,"preauthorized":false,"tags":["tag:server","tag:web"]})"},
      {"ephemeral=false&preauthorized=true",
       R"({"reusable":false,"ephemeral":false,"preauthorized":true,"tags":["tag:server","tag:web"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    Harness h;
    auto key = h.Run(Args(h.Secret(c.attrs), {"tag:server", "tag:web"}));
    ASSERT_TRUE(key.ok()) << key.error().Message();
    EXPECT_EQ(*key, "vdkey-auth-k2-secret") << "the key the API created";
    const auto tokens = h.api.TokenRequests();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].client_id, "some-client-id");
    EXPECT_EQ(tokens[0].client_secret, "vdkey-client-abc") << "the secret without its attributes";
    EXPECT_EQ(tokens[0].form, "grant_type=client_credentials");
    const auto keys = h.api.KeyRequests();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].raw_path, "/api/v2/veldnet/-/keys");
    // The token the API issued first is the one that authorises the key request.
    EXPECT_EQ(keys[0].authorization, "Bearer tok-1");
    EXPECT_EQ(keys[0].user_agent, "veldrosin-cli");
    EXPECT_EQ(keys[0].body, R"({"capabilities":{"devices":{"create":)" + c.create + "}}}")
        << "no expirySeconds: the key does not expire";
  }
}

// Two 503 answers with three attempts give three token requests and two retry lines. A 401 ends
// the exchange after one request although two attempts are left, since it is not a passing
// failure. Attempts of 1 and 0 behave alike.
TEST(ResolveAuthKey, TheTokenRequestIsRetriedOnlyWhileItFailsForAMoment) {
  struct Case {
    std::string name;
    int attempts;
    int failures;
    int status;
    std::string want;  // the key, or "error: ..."
    size_t tokenRequests;
    size_t retryLines;
  };
  const std::vector<Case> cases = {
      {"503 twice, then a token", 3, 2, 503, "vdkey-auth-k2-secret", 3, 2},
      {"401 fails at once", 3, 1, 401, "error: oauth2: \"invalid_client\"", 1, 0},
      {"one attempt: no retry", 1, 1, 503, "error: oauth2: \"temporarily_unavailable\"", 1, 0},
      {"no attempts: one try", 0, 1, 503, "error: oauth2: \"temporarily_unavailable\"", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.api.FailTokens(c.failures, c.status);
    auto key = h.Run(Args(h.Secret(), {"tag:server"}, c.attempts));
    EXPECT_EQ(key ? *key : "error: " + key.error().Message(), c.want);
    EXPECT_EQ(h.api.TokenRequests().size(), c.tokenRequests);
    size_t retries = 0;
    for (const std::string& l : h.log.Lines()) {
      // The start of the line is the name that retryTokenSource gives to the retry helper;
      // renaming it there would make this count zero.
      if (l.starts_with("oauth-token: transient error (attempt ")) ++retries;
    }
    EXPECT_EQ(retries, c.retryLines);
    // The key request needs a token, so a failed token fetch must leave the API without any key
    // request.
    EXPECT_EQ(h.api.KeyRequests().size(), key.ok() ? 1u : 0u);
  }
}

// The token is granted here and the key creation refused. The API's status and message must reach
// the caller without added text.
TEST(ResolveAuthKey, ARefusedKeyIsTheAPIsError) {
  Harness h;
  h.api.AnswerNextKey(403, R"({"message":"tags not permitted"})");
  auto key = h.Run(Args(h.Secret()));
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().Message(), "Status: 403, Message: \"tags not permitted\"");
}

// ---- The embedded node

class NodeTest : public ::testing::Test {
 protected:
  // The parts start in the order they depend on each other: the relay first, since its map goes to
  // the control server, and the user before the callback that refers to it. The callback hands
  // each key the API creates to the control server; without it the node would present a key that
  // the control server does not know.
  void SetUp() override {
    RegisterOnce();
    ASSERT_FALSE(relay.Start());
    veldcfg::DERPMap dm = relay.DERPMap(900);
    // The map has to be changed before SetDERPMap passes it on.
    for (auto& [id, region] : dm.Regions) {
      for (auto& n : region->Nodes) n->InsecureForTests = true;  // the relay's throw-away authority
    }
    control.SetDERPMap(dm);
    alice = control.AddUser("alice");
    ASSERT_FALSE(control.Start());
    api.AddClientSecret("vdkey-client-node");
    api.OnKey([this](const std::string& key, const std::string&) { control.AddAuthKey(key, alice); });
    api.Start();
  }
  void TearDown() override {
    // The node closes first, while the control server and the relay are still running. The pointer
    // is null when a test ends before NewServer.
    if (server) (void)server->Close();
    control.Close();
    relay.Close();
  }
  // Sets up the node but neither starts it nor gives it a credential; the test sets ClientSecret
  // on the returned reference. The fixture keeps ownership, and a second call would destroy the
  // first node.
  vdnet::Server& NewServer() {
    server = std::make_unique<vdnet::Server>();
    server->Dir = dir.Path("node");
    server->Hostname = "node";
    server->ControlURL = control.URL();
    // Required for the exchange: a client secret without advertised tags is refused before any
    // request.
    server->AdvertiseTags = {"tag:server"};
    server->Logf = log.Logf();
    server->UserLogf = log.Logf();
    server->SystemDial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
      return platform::net::Dial(ctx, network, addr);
    };
    return *server;
  }
  static platform::Context Deadline() {
    static std::vector<platform::CancelFunc> cancels;  // released with the process
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 60 * Second);
    // The function is kept, not called, because calling it would cancel the context before the
    // caller could use it.
    cancels.push_back(cancel);
    return ctx;
  }

  vdtest::TempDir dir;
  vdtest::LogLines log;
  testderp::Server relay;
  testcontrol::Control control;
  veldcfg::UserID alice;
  vdtest::AdminAPI api;
  // Declared last and so destroyed first: the node uses the directory and the log above it, which
  // must outlive it.
  std::unique_ptr<vdnet::Server> server;
};

// Runs the whole path through the installed hook: the node's start exchanges the secret, the
// control server learns the new key from the API callback, and the node logs in with it.
TEST_F(NodeTest, AServerLogsInWithAClientSecret) {
  vdnet::Server& s = NewServer();
  s.ClientSecret = "vdkey-client-node?baseURL=" + api.URL();
  auto st = s.Up(Deadline());
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->BackendState, "Running");
  const auto keys = api.KeyRequests();
  ASSERT_EQ(keys.size(), 1u);
  // The node's AdvertiseTags must arrive as the tags of the key requested.
  EXPECT_NE(keys[0].body.find(R"("tags":["tag:server"])"), std::string::npos) << keys[0].body;
  // The node may register more than once, so one request with the created key is enough.
  bool registered = false;
  for (const auto& r : control.RegisterRequests()) {
    registered |= r.Auth && r.Auth->AuthKey == "vdkey-auth-k2-secret";
  }
  EXPECT_TRUE(registered) << "the node registered with the key the exchange created";
}

// The API was never told of this secret, so it refuses the token. Start itself must return that
// error with its own prefix, and the control server must see no registration.
TEST_F(NodeTest, AFailedExchangeFailsTheStart) {
  vdnet::Server& s = NewServer();
  s.ClientSecret = "vdkey-client-unknown?baseURL=" + api.URL();
  platform::Error err = s.Start();
  EXPECT_EQ(err.Message(), "vdnet: error resolving auth key: oauth2: \"invalid_client\"");
  EXPECT_TRUE(control.RegisterRequests().empty());
}

}  // namespace
}  // namespace vd::oauthkey
